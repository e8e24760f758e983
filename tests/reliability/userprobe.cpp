// Preloaded into the real updater by the reliability tests (LD_PRELOAD). When HV3_USERPROBE_LOG
// names a file, it acts as a user who reads what the updater shows and appends it there:
//   box TITLE: TEXT       every message box, answered with its first button
//   details LINE          the details log, line by line, when the event loop ends
// with each line end inside a text written as "\\n". After a failed run's cancel box the user
// closes the window, which ends the updater. A crash of the updater is reported on its standard
// error, which the tests keep: the signal, the thread and the stack, as module and offset for
// addr2line.
#include "messageboxanswerer.h"

#include <QApplication>
#include <QFile>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void appendLine(const QString &line)
{
    QFile log(qEnvironmentVariable("HV3_USERPROBE_LOG"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QString(line).replace('\n', "\\n").toUtf8() + '\n');
}

QWidget *mainWindow()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->objectName() == QLatin1String("MainWindow"))
            return window;
    }
    return nullptr;
}

void recordDetails()
{
    QWidget *window = mainWindow();
    auto *details = window ? window->findChild<QTextEdit *>("outputTextEdit") : nullptr;
    if (!details)
        return;
    const QStringList lines = details->toPlainText().split('\n');
    for (const QString &line : lines)
        appendLine("details " + line);
}

// Closes the window once no box is open any more, as the user would after reading the box.
void closeWhenNoBoxIsOpen()
{
    auto *closer = new QTimer(QCoreApplication::instance());
    QObject::connect(closer, &QTimer::timeout, closer, [closer] {
        if (QApplication::activeModalWidget())
            return;
        closer->stop();
        if (QWidget *window = mainWindow())
            window->close();
    });
    closer->start(50);
}

void startProbe()
{
    if (qEnvironmentVariableIsEmpty("HV3_USERPROBE_LOG"))
        return;
    auto *answerer = new MessageBoxAnswerer();
    answerer->setParent(QCoreApplication::instance());
    answerer->onBox = [](const QString &line, const QString &) {
        appendLine("box " + line);
        if (line == QLatin1String("Update: Update cancelled. Push \"Details\" to check reasons."))
            closeWhenNoBoxIsOpen();
    };
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, recordDetails);
}

void writeText(const char *text)
{
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Plain writes that allocate nothing (the unwinder is loaded ahead), then the signal again with its
// default action, so that the updater still ends by it.
void reportCrash(int signal)
{
    char number[4] = {char('0' + signal / 10 % 10), char('0' + signal % 10), '\n', '\0'};
    char thread[17] = {};
    ::prctl(PR_GET_NAME, thread, 0, 0, 0);
    writeText("\n*** updater crashed by signal ");
    writeText(signal < 10 ? number + 1 : number);
    writeText("thread ");
    writeText(thread);
    writeText("\n");
    void *frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    ::raise(signal);
}

// A sanitizer that reports crashes itself keeps its handlers.
void reportCrashes()
{
    // Loads the unwinder now rather than inside the handler.
    void *frame;
    ::backtrace(&frame, 1);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action = {};
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL)
            continue;
        action.sa_handler = reportCrash;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// Programs the updater starts (and the sanitizers' symbolizer) run without the probe.
void leaveChildrenAlone()
{
    qunsetenv("LD_PRELOAD");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(leaveChildrenAlone)
Q_CONSTRUCTOR_FUNCTION(reportCrashes)
Q_COREAPP_STARTUP_FUNCTION(startProbe)
