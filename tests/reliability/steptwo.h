#ifndef STEPTWO_H
#define STEPTWO_H

// The real updater's step two on a scratch installation: the folders of one test, a session
// folder as step one leaves it, the updater started against a loopback server, and a description
// of a whole tree to compare installations with.

#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace hv3test {

// A child process that runs `beforeExec` in the child between fork and exec (resource limits,
// capabilities); it may only make async-signal-safe calls.
class ChildProcess : public QProcess
{
public:
    std::function<void()> beforeExec;

protected:
    void setupChildProcess() override
    {
        if (beforeExec)
            beforeExec();
    }
};

// A scratch folder below the build tree, kept and named when the test has failed, so that the
// updater's run logs and output can be read.
class ScratchDir : public QTemporaryDir
{
public:
    explicit ScratchDir(const QString &pattern) : QTemporaryDir(pattern) {}
    ~ScratchDir()
    {
        if (!::testing::Test::HasFailure())
            return;
        setAutoRemove(false);
        std::printf("Kept for a look: %s\n", qPrintable(path()));
    }
};

class StepTwo
{
public:
    // The installation, temporary, home and configuration folders below root.
    explicit StepTwo(const QString &root);

    // A folder `name` in the temporary folder as step one leaves it for `version`: the new
    // updater, its translations and the session record that names the installation. Its path,
    // or an empty text when it could not be made.
    QString makeSession(int version, const QString &name) const;
    // A killed run leaves its session to be continued only while its updater and record are there.
    static bool canContinue(const QString &session);

    // Starts the session's updater as step one starts it. With `probeLog` the user probe records
    // what the user sees there and answers the boxes. The run log is on.
    void start(ChildProcess &process, const QString &session, int version, const QString &baseUrl,
               const QString &probeLog = QString()) const;

    const QString root;
    const QString installDir;
    const QString tmpDir;
    const QString homeDir;
    const QString configDir;
};

// A file's SHA-256 in hexadecimal; empty when it cannot be read.
QByteArray fileHash(const QString &path);

// The SHA-256 of every regular file below root by its relative path, hidden ones included.
QMap<QString, QByteArray> fileHashes(const QString &root);

// Every entry below root by its path relative to root, hidden ones included: "file HASH",
// "folder" or "link TARGET", each followed by its permission bits when `withModes` is set.
QMap<QString, QString> describeTree(const QString &root, bool withModes);

// The lines by which two tree descriptions differ, "-" for `expected`, "+" for `actual`.
QStringList treeDifferences(const QMap<QString, QString> &expected,
                            const QMap<QString, QString> &actual);

// What the user probe recorded of a run: every box ("TITLE: TEXT") and the details log.
struct UserView
{
    QStringList boxes;
    QStringList details;
};
UserView readUserView(const QString &probeLog);

// The details log without its progress lines, with the run's folders written as "<install>"
// and "<session>".
QStringList reasonsIn(const QStringList &details, const QString &install, const QString &session);

// What the updaters started below root wrote to their output from byte `from` on, at most its last
// 16 KiB: where a crashed run has its report, the user probe's or a sanitizer's.
QString outputSince(const QString &root, qint64 from);

// Copies a tree with its permission bits; false when any entry could not be copied.
bool copyTree(const QString &from, const QString &to);

} // namespace hv3test

#endif
