// Runs the run log as the updater does and logs what the arguments ask for:
//   runlog_probe lines THREADS COUNT   - COUNT debug lines from each of THREADS threads
//   runlog_probe fatal                 - one debug line, then a fatal message
//   runlog_probe late                  - creates the marker after start-up, then logs
//   runlog_probe afterclose            - one debug line, closes the log, then logs again
#include "updatelog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <vector>

int main(int argc, char **argv)
{
    UpdateLog::getInstance();
    qInstallMessageHandler(updateMessageHandler);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == "lines") {
        const int threads = args.value(1).toInt();
        const int count = args.value(2).toInt();
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            workers.push_back(QThread::create([t, count] {
                for (int i = 0; i < count; ++i)
                    qDebug("thread %d message %d with some padding to make the line longer", t, i);
            }));
            workers.back()->start();
        }
        for (QThread *worker : workers) {
            worker->wait();
            delete worker;
        }
    } else if (mode == "fatal") {
        qDebug("Removing old files done");
        qFatal("giving up");
    } else if (mode == "late") {
        QFile marker(QDir::tempPath() + "/hv3_update_log");
        marker.open(QIODevice::WriteOnly);
        marker.close();
        qWarning("after the marker appeared");
    } else if (mode == "afterclose") {
        qDebug("Removing old files done");
        UpdateLog::getInstance()->close();
        qWarning("after the end of the run");
    } else {
        qDebug("Removing old files done");
        qWarning("a warning");
        qCritical("a critical");
        qInfo("an info");
    }
    UpdateLog::getInstance()->close();
    return 0;
}
