// Download of a 1 GiB file by DownloadTaskSpecification against `curl -o`, both
// from the same loopback server (on its own thread) in the same run; prints
// throughputs, the ratio and the peak memory of this process.
#include "benchutil.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "loopbackhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// Serves the folder below "/1/" from an event loop of its own.
class ServerThread : public QThread
{
public:
    // Only stores the folder; the server itself is built inside run() so that it belongs to the
    // new thread and is served by that thread's event loop.
    explicit ServerThread(const QString &dir) : m_Dir(dir) {}
    // Written by run() before ready is released, so main reads it only after acquire() returns.
    quint16 port = 0;
    QSemaphore ready;

protected:
    void run() override
    {
        // Lives on the stack of run(), so it is destroyed only after exec() returns, that is after
        // main calls quit().
        hv3test::LoopbackHttpServer server;
        server.serveDirectory("/1/", m_Dir);
        port = server.port();
        // Released after port is set; main's acquire() then orders its read of port after this
        // write.
        ready.release();
        exec();
    }

private:
    QString m_Dir;
};

bool runTask(QNetworkAccessManager *manager, const QString &local)
{
    DownloadTaskSpecification task(manager, "big.bin", 1, local, -1, nullptr, 1.0);
    QEventLoop loop;
    // Either a finished or a canceled signal ends the nested loop, so a failed task does not leave
    // it waiting.
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // The engine's once-a-second poll, which also drives the idle time-out.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&task] {
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadProgress(done, total, speed, downloading);
    });
    // The lambda discards the values it gets; the call itself is what matters.
    poll.start(1000);
    task.execute();
    // execute() may end the task before returning; entering the loop then would wait for a signal
    // already emitted.
    if (task.state == TASK_RUNNING)
        loop.exec();
    // Success needs both the finished state and a file of exactly oneGiB bytes on disk.
    return task.state == TASK_FINISHED && QFileInfo(local).size() == bench::oneGiB;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QTemporaryDir dir(base + "/hv3-bench-download-XXXXXX");
    QDir(dir.path()).mkpath("served");
    if (!dir.isValid() || !bench::writeBigFile(dir.path() + "/served/big.bin", bench::oneGiB)) {
        std::fprintf(stderr, "cannot write the served file below %s\n", qPrintable(base));
        return 1;
    }
    ServerThread server(dir.path() + "/served");
    server.start();
    // Blocks until the server thread has bound its port.
    server.ready.acquire();
    // Set before any task is built, so the task's relative name "big.bin" is combined with this
    // loopback base.
    imageBaseUrl = QString("http://127.0.0.1:%1/").arg(server.port);
    const QString url = imageBaseUrl + "1/big.bin";
    const QString curlOut = dir.path() + "/curl.bin", oursOut = dir.path() + "/ours.bin";
    QNetworkAccessManager manager;
    const qint64 peakBefore = bench::peakKiB();

    // Start at 1e9 so the first std::min takes the measured time; a negative failure value also
    // wins the min and then ends the loop.
    double peer = 1e9, ours = 1e9;
    for (int round = 0; round < 3 && peer > 0 && ours > 0; ++round) {
        // Outputs are removed so that each round starts without a leftover file.
        QFile::remove(curlOut);
        peer = std::min(peer, bench::timeProgram("curl", {"-sS", "--fail", "-o", curlOut, url}));
        QFile::remove(oursOut);
        ours = std::min(ours, bench::timeCall([&] { return runTask(&manager, oursOut); }));
    }
    server.quit();
    // Waits for the server thread to end before the temporary folder is removed on return.
    server.wait();
    if (peer < 0 || ours < 0) {
        std::fprintf(stderr, "a download failed (curl %.3f, ours %.3f)\n", peer, ours);
        return 1;
    }
    bench::report("download", ours, "curl", peer, bench::oneGiB);
    std::printf("peak memory %lld KiB (before the downloads %lld KiB), best of 3 each\n",
                bench::peakKiB(), peakBefore);
    return 0;
}
