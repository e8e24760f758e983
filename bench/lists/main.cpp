// The list compilation (MakeDownloadReplaceListTaskSpecification, run through the task
// framework as the updater runs it) on a synthetic installation of 20,000 files, about
// 3 GiB in nested folders, against `find | xargs -P<cores> sha512sum` over the same
// folder, page cache warm for both. Prints both times, the ratio (peer time / ours), our
// time with a pool of one thread, the number of cores and our peak memory.
//
//   bench_lists [FOLDER]     (default: the system temporary folder)
#include "benchutil.h"
#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

const int fileCount = 20000;

QString relativeName(int i)
{
    return QString("d%1/s%2/f%3.bin")
        .arg(i % 20, 2, 10, QLatin1Char('0'))
        .arg(i / 20 % 25, 2, 10, QLatin1Char('0'))
        .arg(i, 5, 10, QLatin1Char('0'));
}

// Sizes from a few bytes to 1 MiB, spread evenly on a log scale, and one file in 500
// between 16 and 64 MiB: about 3.2 GiB in all.
qint64 sizeOf(int i, std::mt19937_64 &random)
{
    if (i % 500 == 0)
        return std::uniform_int_distribution<qint64>(16 << 20, 64 << 20)(random);
    const double exponent =
        std::uniform_real_distribution<double>(std::log(8.0), std::log(double(1 << 20)))(random);
    return qint64(std::exp(exponent));
}

bool writeFile(const QString &path, qint64 size, quint64 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 random(seed);
    QByteArray block(int(qMin<qint64>(size, 1 << 20)), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        for (int at = 0; at + 8 <= block.size(); at += 8) {
            const quint64 word = random();
            memcpy(block.data() + at, &word, 8);
        }
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// The peer: every file of the installation through sha512sum on every core.
double timePeer(const QString &installDir, QByteArray *output = nullptr)
{
    return bench::timeProgram(
        "sh",
        {"-c", "find \"$0\" -type f -print0 | xargs -0 -P\"$(nproc)\" -n 64 sha512sum", installDir},
        output);
}

// One compilation through the task framework; its time, or a negative value when it did
// not finish with the expected lists.
double timeOurs(Configuration *config, int expectedDownloads, int expectedReplaces)
{
    DownloadReplaceLists lists;
    MakeDownloadReplaceListTaskSpecification task(config, &lists, nullptr, 0.05);
    QElapsedTimer timer;
    timer.start();
    task.execute();
    while (task.state == TASK_RUNNING)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (task.state != TASK_FINISHED || lists.downloads.size() != expectedDownloads ||
        lists.replaces.size() != expectedReplaces) {
        std::fprintf(stderr, "compilation ended in state %d with %d downloads, %d replacements\n",
                     task.state, int(lists.downloads.size()), int(lists.replaces.size()));
        return -1;
    }
    return seconds;
}

// Forgets the peak memory so far, so that the next reading covers what follows only.
void resetPeakMemory()
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As in the updater without its run-log marker: the compilation's debug lines are dropped.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    QTemporaryDir dir(base + "/hv3-bench-lists-XXXXXX");
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    Configuration config;
    config.isClientUpdate = true;
    config.installDir = dir.path() + "/install";
    config.tempDir = dir.path() + "/session";
    QDir().mkpath(config.tempDir);

    std::printf("writing %d files into %s ...\n", fileCount, qPrintable(config.installDir));
    std::fflush(stdout);
    std::mt19937_64 random(20261214);
    QVector<qint64> sizes;
    qint64 total = 0;
    for (int i = 0; i < fileCount; ++i) {
        sizes << sizeOf(i, random);
        total += sizes.last();
        if (!writeFile(config.installDir + "/" + relativeName(i), sizes.last(), quint64(i))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(relativeName(i)));
            return 1;
        }
    }

    // The peer's first run warms the page cache and gives the true hashes.
    QByteArray sums;
    double peer = timePeer(config.installDir, &sums);
    QHash<QString, QString> hashOf;
    for (const QByteArray &line : sums.split('\n')) {
        if (line.size() > 130)
            hashOf.insert(QString::fromLocal8Bit(line.mid(130)),
                          QString::fromLatin1(line.left(128)));
    }
    if (peer < 0 || hashOf.size() != fileCount) {
        std::fprintf(stderr, "sha512sum failed (%d hashes)\n", int(hashOf.size()));
        return 1;
    }

    // Every file named with its true hash and size, 5% of them changed: half with a new
    // hash, half packed with a patch whose base is the installed file.
    QString ini = "[client]\n";
    int changed = 0;
    for (int i = 0; i < fileCount; ++i) {
        const QString name = relativeName(i);
        const QString hash = hashOf.value(config.installDir + "/" + name);
        const QString size = QString::number(sizes[i]);
        if (i % 20 != 7) {
            ini += name + "=" + hash + "::" + size + "\n";
            continue;
        }
        ++changed;
        const QString newHash = QString(hash).replace(0, 8, "00000000");
        if (i % 40 == 7) {
            ini += name + "=" + newHash + "::" + size + "\n";
            continue;
        }
        ini += name + "._lzma2_=" + newHash + "::" + size + "::" + newHash + "::" + size +
               "::" + name + "\n" + name + "_patch_=" + newHash + "::100::" + hash + "::" + size +
               "::" + name + "\n";
    }
    ini += "[delete]\n";
    for (int i = 0; i < 100; ++i)
        ini += QString("old/f%1=%2\n").arg(i).arg(i % 3 == 0 ? 2 : 1);
    ini += "[postinstall]\nfix.sh=linux32,__HV3_DIR__\n[preinstall]\nprep.sh=linux32::win32\n";
    QFile iniFile(config.tempDir + "/hv3_client_linux_x86.ini");
    if (!iniFile.open(QIODevice::WriteOnly) || iniFile.write(ini.toUtf8()) != ini.toUtf8().size()) {
        std::fprintf(stderr, "cannot write the product ini\n");
        return 1;
    }
    iniFile.close();

    const int cores = QThread::idealThreadCount();
    const qint64 peakBefore = bench::peakKiB();
    resetPeakMemory();
    double ours = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, timeOurs(&config, changed, changed));
        peer = std::min(peer, timePeer(config.installDir));
    }
    const qint64 peakOurs = bench::peakKiB();
    resetPeakMemory();
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    const double oneThread = timeOurs(&config, changed, changed);
    const qint64 peakOneThread = bench::peakKiB();
    if (ours < 0 || peer < 0 || oneThread < 0)
        return 1;

    std::printf("%d files, %.2f GiB, %d changed, %d cores, warm cache, best of 3\n", fileCount,
                total / double(bench::oneGiB), changed, cores);
    bench::report("lists", ours, "sha512sum", peer, total);
    std::printf("ours with a pool of one thread: %.3f s (%.2fx our time on %d cores)\n", oneThread,
                oneThread / ours, cores);
    std::printf("peak memory over our runs %lld KiB, over the run on one thread %lld KiB (before "
                "them %lld KiB)\n",
                peakOurs, peakOneThread, peakBefore);
    return 0;
}
