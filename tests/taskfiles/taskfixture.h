#ifndef TASKFIXTURE_H
#define TASKFIXTURE_H

// Shared by the suites of the update tasks: a scratch folder of the test's own (TMPDIR and
// HV3_CONFIG_DIR point into it), file helpers and a way to run a task to its end.

#include "configuration.h"
#include "eventwait.h"
#include "qtprinters.h"
#include "taskspecification.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hv3test {

inline void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

inline QString sha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Every entry below dir, hidden ones included: relative path -> content hash ("dir" for folders).
inline QMap<QString, QString> folderDigest(const QString &dir)
{
    QMap<QString, QString> digest;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(dir).relativeFilePath(path);
        digest[rel] = it.fileInfo().isDir() ? QStringLiteral("dir") : sha512(readFile(path));
    }
    return digest;
}

// Runs the event loop until the task has ended (a broken task fails the test instead of
// hanging it).
inline void waitForEnd(TaskSpecification *task, int guardMs = 120000)
{
    waitUntil([task] { return task->state != TASK_RUNNING && task->state != TASK_IDLE; }, guardMs);
}

inline void runTask(TaskSpecification *task)
{
    task->execute();
    waitForEnd(task);
}

// Collects a task's message lines.
struct MessageLog
{
    QStringList lines;
    explicit MessageLog(TaskSpecification *task)
    {
        QObject::connect(task, &TaskSpecification::message,
                         [this](const QString &line) { lines << line; });
    }
};

// Collects the text of every Qt message while it exists, from whatever thread logs it.
class DebugCapture
{
public:
    DebugCapture() : previous(qInstallMessageHandler(&DebugCapture::collect)) { take(); }
    ~DebugCapture() { qInstallMessageHandler(previous); }

    // The lines so far, leaving none behind.
    static QStringList take()
    {
        QMutexLocker locker(&lock());
        QStringList taken;
        taken.swap(lines());
        return taken;
    }

private:
    static QMutex &lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker locker(&lock());
        lines().append(text);
    }

    QtMessageHandler previous;
};

class ScratchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        root = scratch.path();
        installDir = root + "/install";
        tempDir = root + "/session";
        QDir().mkpath(installDir);
        QDir().mkpath(tempDir);
        QDir().mkpath(root + "/tmp");
        QDir().mkpath(root + "/config");
        qputenv("TMPDIR", QFile::encodeName(root + "/tmp"));
        qputenv("HV3_CONFIG_DIR", QFile::encodeName(root + "/config"));
        config.installDir = installDir;
        config.tempDir = tempDir;
        config.isClientUpdate = true;
    }

public:
    QString inst(const QString &rel) const { return installDir + "/" + rel; }
    QString temp(const QString &rel) const { return tempDir + "/" + rel; }

    QTemporaryDir scratch{QStringLiteral(HV3_SCRATCH_DIR "/scratch-XXXXXX")};
    QString root;
    QString installDir;
    QString tempDir;
    Configuration config;
};

} // namespace hv3test

#endif // TASKFIXTURE_H
