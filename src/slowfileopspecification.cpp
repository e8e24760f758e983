#include "slowfileopspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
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

// A second name for the earlier file in its own folder: a hard link where the file system
// has them, else a copy. The earlier file stays at its place throughout.
static QString keepEarlierFile(const QString &path)
{
    const QFileInfo info(path);
    const QString base = info.path() + QLatin1String("/.") + info.fileName() + ".hv3old";
    const QByteArray from = QFile::encodeName(path);
    for (int n = 0; n < 1000; ++n) {
        const QString candidate = n ? base + QLatin1Char('.') + QString::number(n) : base;
        if (::link(from.constData(), QFile::encodeName(candidate).constData()) == 0)
            return candidate;
        if (errno == EEXIST)
            continue;
        if (QFileInfo::exists(candidate))
            continue;
        return QFile::copy(path, candidate) ? candidate : QString();
    }
    return QString();
}

bool SlowFileOpSpecification::installStagedFile(QString *backupPath)
{
    const QString staged = SlowFileOpFunc::stagingPath(dst);
    if (!QFileInfo(staged).isFile())
        return false;
    const QFileInfo earlier(dst);
    if (earlier.exists()) {
        if (rollbackList) {
            *backupPath = keepEarlierFile(dst);
            if (backupPath->isEmpty()) {
                qDebug() << "Could not keep the earlier file" << dst;
                return false;
            }
        }
        // Writing over the file would have kept its permissions; so does the replacement.
        QFile::setPermissions(staged, earlier.permissions());
    }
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
