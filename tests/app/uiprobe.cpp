// Preloaded into the real updater by the start-up tests (LD_PRELOAD). When HV3_UIPROBE_LOG
// names a file, it appends one line there for every window the process shows and answers every
// message box with its first button, as a user who reads it would:
//   window OBJECTNAME: TITLE
//   box TITLE: TEXT [BUTTON PRESSED]
// with each line end inside a text written as "\\n".
#include "messageboxanswerer.h"

#include <QFile>
#include <QWidget>

namespace {

void appendLine(const QString &line)
{
    QFile log(qEnvironmentVariable("HV3_UIPROBE_LOG"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QString(line).replace('\n', "\\n").toUtf8() + '\n');
}

void startProbe()
{
    if (qEnvironmentVariableIsEmpty("HV3_UIPROBE_LOG"))
        return;
    auto *answerer = new MessageBoxAnswerer();
    answerer->setParent(QCoreApplication::instance());
    answerer->onBox = [](const QString &line, const QString &pressed) {
        appendLine("box " + line + " [" + pressed + "]");
    };
    answerer->onWindow = [](QWidget *window) {
        appendLine("window " + window->objectName() + ": " + window->windowTitle());
    };
}

// Programs the updater starts (and the sanitizers' symbolizer) run without the probe.
void leaveChildrenAlone()
{
    qunsetenv("LD_PRELOAD");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(leaveChildrenAlone)
Q_COREAPP_STARTUP_FUNCTION(startProbe)
