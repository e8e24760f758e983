#include "processtools.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

#include "configuration.h"
#include "installationlock.h"

// Both programs are detached: they outlive the updater, which closes right after.

void ProcessTools::startHv3Client(const QString &dir)
{
    qDebug() << "startHv3Client";
    const QString program = dir + QLatin1Char('/') + clientStartScriptName();
    qDebug() << "starting " << program;
    QProcess::startDetached(program, QStringList(), dir);
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &args)
{
    qDebug() << "startClientUpdater" << dir << args;
    const QString program = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        return;
    }
    qDebug() << "starting" << program;
    // The new updater goes on with this update: it holds the installation from its first
    // moment, before this one ends.
    QProcess next;
    next.setProgram(program);
    next.setArguments(args);
    next.setWorkingDirectory(dir);
    InstallationLock::handOver(next);
}
