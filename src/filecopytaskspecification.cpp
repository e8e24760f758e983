/*
 * Copies one file as a slow operation handed to an ASyncFunc. The task makes a FileCopyFunc, whose
 * run writes the source's contents and permissions to the staging path of the destination and
 * passes the outcome to finishStaging.
 */
#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList,
                                                     const QString &src, const QString &dst,
                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not copy '%1' to '%2'").arg(src, dst), rollbackList,
                              src, dst, parent, weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(src, dst);
}

FileCopyFunc::FileCopyFunc(const QString &src, const QString &dst) : SlowFileOpFunc(src, dst) {}

bool FileCopyFunc::run()
{
    qDebug() << "run" << src << dst;
    QFile in(src);
    // An unreadable source fails before any staging begins.
    if (!in.open(QIODevice::ReadOnly))
        return false;
    if (!beginStaging())
        return finishStaging(false);
    QFile out(stagingPath(dst));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = copyContents(in, out);
    out.setPermissions(in.permissions());
    out.close();
    // The copy succeeds only if both the copy and the close are clean, so an error that shows only
    // on flushing still fails it.
    return finishStaging(ok && out.error() == QFileDevice::NoError);
}
