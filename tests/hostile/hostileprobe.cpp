// Preloaded into the real updater by the hostile-server tests (LD_PRELOAD). When
// HV3_HOSTILEPROBE_LOG names a file, it acts as a user who answers every message box with its
// first button and appends it there:
//   step1 box TITLE: TEXT     (or step2, for the updater started with "--clientupdate")
// with each line end inside a text written as "\\n". After a failed update's cancel box the user
// closes the window, which ends the updater. It stays preloaded into the step two that step one
// starts.
#include "messageboxanswerer.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

QString step;

void appendLine(const QString &line)
{
    QFile log(qEnvironmentVariable("HV3_HOSTILEPROBE_LOG"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QString(step + " " + line).replace('\n', "\\n").toUtf8() + '\n');
}

// Closes the window once no box is open any more, as the user would after reading the box.
void closeWhenNoBoxIsOpen()
{
    auto *closer = new QTimer(QCoreApplication::instance());
    QObject::connect(closer, &QTimer::timeout, closer, [closer] {
        if (QApplication::activeModalWidget())
            return;
        closer->stop();
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (window->objectName() == QLatin1String("MainWindow"))
                window->close();
        }
    });
    closer->start(50);
}

void startProbe()
{
    const bool stepTwo = QCoreApplication::arguments().value(1) == QLatin1String("--clientupdate");
    step = stepTwo ? QStringLiteral("step2") : QStringLiteral("step1");
    // Step one hands the probe on to the step two it starts; the sanitizers' symbolizer, which
    // a leak check starts once the updater exits, and the programs step two starts run without.
    if (stepTwo)
        qunsetenv("LD_PRELOAD");
    else
        std::atexit([] { ::unsetenv("LD_PRELOAD"); });
    if (qEnvironmentVariableIsEmpty("HV3_HOSTILEPROBE_LOG"))
        return;
    auto *answerer = new MessageBoxAnswerer();
    answerer->setParent(QCoreApplication::instance());
    answerer->onBox = [](const QString &line, const QString &) {
        appendLine("box " + line);
        if (line == QLatin1String("Update: Update cancelled. Push \"Details\" to check reasons."))
            closeWhenNoBoxIsOpen();
    };
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
