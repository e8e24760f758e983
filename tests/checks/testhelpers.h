#ifndef TESTHELPERS_H
#define TESTHELPERS_H

#include "eventwait.h"
#include "taskspecification.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

// A fresh folder per test below the build tree; TMPDIR and HV3_CONFIG_DIR point
// into it so that nothing touches the system temporary folder.
class ScratchDir
{
public:
    explicit ScratchDir(const char *base)
    {
        QByteArray pattern = QByteArray(base) + "/scratchXXXXXX";
        QDir().mkpath(base);
        if (mkdtemp(pattern.data()))
            m_Path = QString::fromLocal8Bit(pattern);
        QDir(m_Path).mkpath("tmp");
        QDir(m_Path).mkpath("config");
        qputenv("TMPDIR", QFile::encodeName(m_Path + "/tmp"));
        qputenv("HV3_CONFIG_DIR", QFile::encodeName(m_Path + "/config"));
    }
    ~ScratchDir()
    {
        if (!m_Path.isEmpty())
            QDir(m_Path).removeRecursively();
    }
    bool isValid() const { return !m_Path.isEmpty(); }
    QString path() const { return m_Path; }
    QString file(const QString &name) const { return m_Path + "/" + name; }
    QString write(const QString &name, const QByteArray &content) const
    {
        QFile out(file(name));
        if (out.open(QIODevice::WriteOnly))
            out.write(content);
        return out.fileName();
    }

private:
    QString m_Path;
};

// One progress poll of a task, as the engine makes it once a second.
struct Poll
{
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
};

inline Poll poll(TaskSpecification *task)
{
    Poll result;
    task->getDownloadProgress(result.done, result.total, result.speed, result.downloading);
    return result;
}

#endif
