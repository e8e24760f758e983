// Preloaded into the real updater by the reliability tests (LD_PRELOAD). When HV3_USERPROBE_LOG
// names a file, it acts as a user who reads what the updater shows and appends it there:
//   box TITLE: TEXT       every message box, answered with its first button
//   details LINE          the details log, line by line, when the event loop ends
// with each line end inside a text written as "\\n". After a failed run's cancel box the user
// closes the window, which ends the updater.
#include "messageboxanswerer.h"

#include <QApplication>
#include <QFile>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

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

// Programs the updater starts (and the sanitizers' symbolizer) run without the probe.
void leaveChildrenAlone()
{
    qunsetenv("LD_PRELOAD");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(leaveChildrenAlone)
Q_COREAPP_STARTUP_FUNCTION(startProbe)
