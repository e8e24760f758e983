// Preloaded into the real updater by the hostile-server tests (LD_PRELOAD). When
// HV3_HOSTILEPROBE_LOG names a file, it acts as a user who answers every message box with its
// first button and appends it there:
//   step1 box TITLE: TEXT     (or step2, for the updater started with "--clientupdate")
// with each line end inside a text written as "\\n". After a failed update's cancel box the user
// closes the window, which ends the updater. It stays preloaded into the step two that step one
// starts.
//
// When HV3_HOSTILEPROBE_HOLD names the step ("step1" or "step2"), the updater waits at the gate
// before any code of its own runs: it appends "STEP waits at the gate" to the log and opens the
// FIFO that HV3_HOSTILEPROBE_GATE names for reading, which returns once the test opens it for
// writing, so that every copy held at one gate goes on at the same moment. With
// HV3_HOSTILEPROBE_TAKEOVER_GATE it also waits at that second gate, "STEP waits to take over the
// socket", right before it binds its single-instance socket a second time: its first bind found
// the name taken, and this one takes over a socket file it found abandoned. Copies held there
// race for the name at the same instant.
#include "messageboxanswerer.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// Waits until the test opens the FIFO that the environment variable `gateVariable` names.
void waitAtGate(const char *line, const char *gateVariable)
{
    appendLine(line);
    const QByteArray gate = QFile::encodeName(qEnvironmentVariable(gateVariable));
    int fd = -1;
    do {
        fd = ::open(gate.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        ::close(fd);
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
    if (qEnvironmentVariable("HV3_HOSTILEPROBE_HOLD") == step)
        waitAtGate("waits at the gate", "HV3_HOSTILEPROBE_GATE");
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

bool isSingleInstanceSocket(const struct sockaddr *address)
{
    if (!address || address->sa_family != AF_UNIX)
        return false;
    const char *path = reinterpret_cast<const struct sockaddr_un *>(address)->sun_path;
    const char *name = std::strrchr(path, '/');
    return std::strncmp(name ? name + 1 : path, "HV3ClientUpdate", 15) == 0;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)

// Every bind of the process comes here first; only the held step's second bind of its
// single-instance socket waits.
extern "C" int bind(int fd, const struct sockaddr *address, socklen_t length)
{
    using Bind = int (*)(int, const struct sockaddr *, socklen_t);
    static const Bind next = reinterpret_cast<Bind>(::dlsym(RTLD_NEXT, "bind"));
    static int singleInstanceBinds = 0;
    if (!step.isEmpty() && isSingleInstanceSocket(address) && ++singleInstanceBinds == 2 &&
        qEnvironmentVariable("HV3_HOSTILEPROBE_HOLD") == step &&
        !qEnvironmentVariableIsEmpty("HV3_HOSTILEPROBE_TAKEOVER_GATE"))
        waitAtGate("waits to take over the socket", "HV3_HOSTILEPROBE_TAKEOVER_GATE");
    return next(fd, address, length);
}
