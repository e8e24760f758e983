// SHA-512 check of a 1 GiB file by CheckSigFunc against sha512sum, same file,
// same run, page cache warm for both; prints throughputs, the ratio and the
// peak memory of this process.
#include "benchutil.h"
#include "checksignaturetaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QTemporaryDir dir(base + "/hv3-bench-hash-XXXXXX");
    const QString path = dir.path() + "/big.bin";
    if (!dir.isValid() || !bench::writeBigFile(path, bench::oneGiB)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    const qint64 peakBefore = bench::peakKiB();

    QByteArray output;
    double peer = bench::timeProgram("sha512sum", {path}, &output); // also warms the cache
    const QString expected = QString::fromLatin1(output.left(128));
    double ours = 1e9;
    for (int round = 0; round < 3; ++round) {
        peer = std::min(peer, bench::timeProgram("sha512sum", {path}));
        ours = std::min(ours, bench::timeCall([&] { return CheckSigFunc(path, expected).run(); }));
    }
    if (peer < 0 || ours < 0) {
        std::fprintf(stderr, "a hash run failed (sha512sum %.3f, ours %.3f)\n", peer, ours);
        return 1;
    }
    bench::report("sha512", ours, "sha512sum", peer, bench::oneGiB);
    std::printf("peak memory %lld KiB (before the checks %lld KiB), best of 3 each\n",
                bench::peakKiB(), peakBefore);
    return 0;
}
