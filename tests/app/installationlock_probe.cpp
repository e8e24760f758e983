// Takes the installation lock as the updater does at its start, for the lock's tests:
//   installationlock_probe DIR REPORT UNTIL [--hand-over|--start PROGRAM ARGS...]
// appends "taken", "held by HOLDER'S EXECUTABLE", "held by other" or "unavailable" to REPORT, then
// starts PROGRAM detached, handing the lock over to it or not, and holds on until the file UNTIL
// exists or its folder is gone.
#include "installationlock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    QString holder;
    const InstallationLock::Outcome outcome = InstallationLock::take(args[1], &holder);
    QFile report(args[2]);
    if (!report.open(QIODevice::WriteOnly | QIODevice::Append))
        return 2;
    report.write(outcome == InstallationLock::Taken ? QByteArray("taken\n")
                 : outcome == InstallationLock::HeldByThisUser
                     ? "held by " + QFile::encodeName(holder) + '\n'
                 : outcome == InstallationLock::HeldByOther ? QByteArray("held by other\n")
                                                            : QByteArray("unavailable\n"));
    report.close();
    if (args.size() > 5) {
        QProcess next;
        next.setProgram(args[5]);
        next.setArguments(args.mid(6));
        if (args[4] == QLatin1String("--hand-over"))
            InstallationLock::handOver(next);
        else
            next.startDetached();
    }
    // A test that has ended removes its folder, stop file and all.
    while (!QFile::exists(args[3]) && QFileInfo::exists(QFileInfo(args[3]).path()))
        QThread::msleep(5);
    return 0;
}
