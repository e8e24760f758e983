#include "prepostinstalltaskspecification.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QObject *activeMainWindow = nullptr;

namespace {
const int waitMs = 30000;
const int exitRebootRequired = 1010;
// Linux hands a parent only the low eight bits of an exit code, so exit(1010) arrives as 242.
const int exitRebootRequiredDelivered = exitRebootRequired & 0xFF;

// An install command carries a shared lock on the session folder, and so does whatever it
// leaves running, whoever it runs as: the start-up's removal of abandoned session folders sees
// the folder in use through processes it cannot look into.
class SessionMarkedProcess : public QProcess
{
public:
    explicit SessionMarkedProcess(const QString &sessionDir)
        : m_marker(
              ::open(QFile::encodeName(sessionDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_marker >= 0)
            ::flock(m_marker, LOCK_SH | LOCK_NB);
    }
    ~SessionMarkedProcess() override
    {
        // The process has been waited for or killed by now.
        if (m_marker >= 0)
            ::close(m_marker);
    }

protected:
    // In the child, between fork and exec.
    void setupChildProcess() override
    {
        if (m_marker >= 0)
            ::fcntl(m_marker, F_SETFD, 0);
    }

private:
    const int m_marker;
};
} // namespace

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(InstallCommand *command,
                                                                 Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Command, m_Config);
    if (activeMainWindow)
        connect(func, SIGNAL(reboot_with_confirmation()), activeMainWindow,
                SLOT(onRebootWithConfirmation()), Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool result)
{
    if (result)
        setFinished();
    else
        setFailed();
}

PrePostInstallFunc::PrePostInstallFunc(InstallCommand *command, Configuration *config)
    : m_Command(*command), m_TempDir(config->tempDir)
{
}

bool PrePostInstallFunc::run()
{
    const QString &command = m_Command.command;
    QStringList args;
    for (const QString &arg : qAsConst(m_Command.args))
        args << QStringLiteral("--") + arg;
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QString("Starting %1").arg(command));

    const QString path = m_TempDir + QDir::separator() + command;
    // Downloads arrive without the execute permission, and the program has passed its
    // hash check by now; without this no install command could start.
    if (QFileInfo(path).isFile())
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther);
    SessionMarkedProcess process(m_TempDir);
    process.start(path, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();

    const auto reportWaitFailure = [&](const QString &verb) {
        qDebug() << qPrintable(QString("Failed to %1 process, state =").arg(verb))
                 << process.state() << ", error =" << process.errorString();
        emit message(QString("Failed to %1 %2: %3").arg(verb, command, process.errorString()));
    };

    bool success = false;
    if (!process.waitForStarted(waitMs)) {
        reportWaitFailure("start");
    } else {
        qDebug() << "Wait for started completed";
        if (!process.waitForFinished(waitMs)) {
            reportWaitFailure("run");
        } else {
            qDebug() << "Wait for finished completed";
            const int exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            qDebug() << "Process exit code:" << exit;
            if (exit == 0) {
                emit message(QString("%1 completed sucessfully").arg(command));
                success = true;
            } else if (exit == exitRebootRequired || exit == exitRebootRequiredDelivered) {
                emit message(QString("%1 completed sucessfully, reboot required").arg(command));
                emit reboot_with_confirmation();
                success = true;
            } else if (exit == 1) {
                emit message(QString("Failed to complete %1, exit code: %2")
                                 .arg(command, QString::number(exit)));
            }
        }
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    return success || !m_Command.required;
}
