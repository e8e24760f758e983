#include "slowfileopspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorText,
                                                 RollbackDataList *rollbackList, const QString &src,
                                                 const QString &dst, QObject *parent, qreal weight)
    : SlowFileOpSpecification(errorText, rollbackList, src, QString(), dst, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorText,
                                                 RollbackDataList *rollbackList, const QString &src,
                                                 const QString &src2, const QString &dst,
                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), rollbackList(rollbackList), src(src), src2(src2),
      dst(dst), errorText(errorText)
{
}

void SlowFileOpSpecification::connectFunc(ASyncFunc *func)
{
    ASyncTaskSpecification::connectFunc(func);
    m_BackupPath.clear();
    if (rollbackList) {
        // A free name now; should all be taken, the worker finds the last one taken and fails.
        int n = 0;
        for (; n < 999; ++n) {
            const QFileInfo candidate(SlowFileOpFunc::backupPath(dst, n));
            if (!candidate.exists() && !candidate.isSymLink())
                break;
        }
        m_BackupPath = SlowFileOpFunc::backupPath(dst, n);
    }
    if (auto *worker = qobject_cast<SlowFileOpFunc *>(func))
        worker->keepPath = m_BackupPath;
}

bool SlowFileOpSpecification::installStagedFile(QString *backupPath)
{
    const QString staged = SlowFileOpFunc::stagingPath(dst);
    if (!QFileInfo(staged).isFile())
        return false;
    // The worker kept the earlier file under the name it was given, if there was one.
    const QFileInfo kept(m_BackupPath);
    if (!m_BackupPath.isEmpty() && (kept.exists() || kept.isSymLink()))
        *backupPath = m_BackupPath;
    const QFileInfo earlier(dst);
    // Writing over the file would have kept its permissions; so does the replacement.
    if (earlier.exists())
        QFile::setPermissions(staged, earlier.permissions());
    if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(dst).constData())) {
        qDebug() << "Could not move" << staged << "to" << dst;
        if (!backupPath->isEmpty())
            QFile::remove(*backupPath);
        backupPath->clear();
        return false;
    }
    return true;
}

void SlowFileOpSpecification::runDone(bool result)
{
    QString backupPath;
    if (result)
        result = installStagedFile(&backupPath);
    if (result && rollbackList) {
        RollbackData record(FILE_CREATE, dst);
        record.backupPath = backupPath;
        rollbackList->append(record);
    }
    if (!result) {
        QFile::remove(SlowFileOpFunc::stagingPath(dst));
        emit message(errorText);
    }
    ASyncTaskSpecification::runDone(result);
}

void SlowFileOpSpecification::removeLeftovers(const QString &folder, const QSet<QString> &fileNames)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        {".*.hv3new", ".*.hv3old", ".*.hv3old.*"}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        const QRegularExpressionMatch match =
            SlowFileOpFunc::leftoverPattern().match(entry.fileName());
        if (match.hasMatch() && fileNames.contains(match.captured(1)) &&
            !QFile::remove(entry.filePath()))
            qDebug() << "Could not remove" << entry.filePath();
    }
}

SlowFileOpFunc::SlowFileOpFunc(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, QString(), dst)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString &src, const QString &src2, const QString &dst)
    : src(src), src2(src2), dst(dst)
{
}

QString SlowFileOpFunc::stagingPath(const QString &dst)
{
    const QFileInfo info(dst);
    return info.path() + QLatin1String("/.") + info.fileName() + ".hv3new";
}

QString SlowFileOpFunc::backupPath(const QString &dst, int n)
{
    const QFileInfo info(dst);
    const QString base = info.path() + QLatin1String("/.") + info.fileName() + ".hv3old";
    return n ? base + QLatin1Char('.') + QString::number(n) : base;
}

bool SlowFileOpFunc::beginStaging()
{
    // What is there is a leftover of an interrupted run or was put there by someone else; a link
    // would carry the write out of the installation. It goes unfollowed, and the new file is made
    // where nothing is.
    const QByteArray staged = QFile::encodeName(stagingPath(dst));
    if (::unlink(staged.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd =
        ::open(staged.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

const QRegularExpression &SlowFileOpFunc::leftoverPattern()
{
    // The names stagingPath and backupPath give.
    static const QRegularExpression pattern("^\\.(.+)\\.(hv3new|hv3old(\\.[0-9]+)?)$");
    return pattern;
}

bool SlowFileOpFunc::copyContents(QFile &in, QFile &out)
{
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0 || out.write(buffer.constData(), n) != n)
            return false;
    }
}

// Written straight under keepPath: a copy cut short by a kill is then a leftover that the sweep
// knows, where a copy through a temporary name of its own would stay in the folder for good.
static bool copyEarlierFile(const QString &path, const QString &keepPath)
{
    QFile in(path);
    QFile out(keepPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    bool ok = SlowFileOpFunc::copyContents(in, out);
    ok = out.setPermissions(in.permissions()) && ok;
    out.close();
    ok = out.error() == QFileDevice::NoError && ok;
    if (!ok)
        out.remove();
    return ok;
}

// A second name for the earlier file in its own folder: a hard link where the file system has
// them, else a full copy, which is why the worker makes it. The earlier file stays in place.
static bool keepEarlierFile(const QString &path, const QString &keepPath)
{
    const QByteArray from = QFile::encodeName(path);
    struct stat info;
    if (::lstat(from.constData(), &info) != 0)
        return errno == ENOENT; // a new file: nothing to keep
    if (::link(from.constData(), QFile::encodeName(keepPath).constData()) == 0)
        return true;
    // The name was free when the job started; one taken since is left alone.
    if (errno == EEXIST)
        return false;
    return copyEarlierFile(path, keepPath);
}

bool SlowFileOpFunc::finishStaging(bool written)
{
    const QString staged = stagingPath(dst);
    bool ok = written;
    if (ok) {
        // The content must be on disk before the rename makes it the installed file.
        const int fd = ::open(QFile::encodeName(staged).constData(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (ok && !keepPath.isEmpty()) {
        ok = keepEarlierFile(dst, keepPath);
        if (!ok)
            qDebug() << "Could not keep the earlier file" << dst;
    }
    if (!ok)
        QFile::remove(staged);
    return ok;
}
