/*
 * Helpers shared by the benchmarks: writing a large repeatable test file, timing a child program
 * or an in-process call, reading this process's peak memory from /proc, and printing a throughput
 * comparison. Times are wall-clock seconds, with a negative value meaning failure, so callers can
 * fold rounds with std::min and test the sign once afterwards.
 */
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace bench {

// 2^30, that is 1,073,741,824 bytes.
const qint64 oneGiB = qint64(1) << 30;

// Peak resident memory of this process in KiB (VmHWM).
inline qint64 peakKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line reads like "VmHWM:   12345 kB": mid(6) drops the label, trimming and splitting leave
    // 12345 as the first field; -1 when the file cannot be read or has no such line.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Writes size bytes of varied content without holding them in memory.
inline bool writeBigFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, '\0');
    // Xorshift32 with a fixed seed fills the 1 MiB block anew on each pass, so the file is the
    // same on every run but does not repeat block by block.
    quint32 x = 2463534242u;
    for (qint64 written = 0; written < size; written += block.size()) {
        for (int i = 0; i < block.size(); i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            memcpy(block.data() + i, &x, 4);
        }
        // The last pass is cut short: for a size of 1.5 MiB the second pass writes only 0.5 MiB.
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return file.flush();
}

// Seconds taken by a peer program; negative when it failed.
inline double timeProgram(const QString &program, const QStringList &arguments,
                          QByteArray *output = nullptr)
{
    QProcess process;
    // The child's stderr goes straight to ours while its stdout stays buffered for the caller.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    // Waits without a time-out; a program that cannot start, crashes or exits non-zero all give
    // -1.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return -1;
    // Taken before stdout is copied, so the copy is not timed.
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (output)
        *output = process.readAllStandardOutput();
    return seconds;
}

inline double timeCall(const std::function<bool()> &call)
{
    QElapsedTimer timer;
    timer.start();
    // A call that reports false counts as failed and gives -1.
    if (!call())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

inline void report(const char *what, double oursSeconds, const char *peer, double peerSeconds,
                   qint64 bytes)
{
    // Ratio is peer time over ours, so above 1 means ours is faster; e.g. 1024 MiB in 2 s ours and
    // 3 s peer gives 512 MiB/s and a ratio of 1.50x.
    const double mib = bytes / double(1 << 20);
    std::printf("%-10s ours %8.1f MiB/s (%.3f s)   %-9s %8.1f MiB/s (%.3f s)   ratio %.2fx\n", what,
                mib / oursSeconds, oursSeconds, peer, mib / peerSeconds, peerSeconds,
                peerSeconds / oursSeconds);
}

} // namespace bench

#endif
