/*
 * Deletes one path as a fast file operation, choosing the method by what the path is at run time.
 * A real folder is removed whole, or, when the task is not recursive, only if it is empty,
 * together with any parents that become empty. Anything else, links and missing paths included,
 * goes through QFile::remove.
 */
#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path,
                                                         bool recursive, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), mustSucceed(mustSucceed),
      recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    bool ok;
    // A link to a folder is removed as the link: going through it would delete what it points
    // to, outside the installation.
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        if (recursive) {
            ok = QDir(path).removeRecursively();
            qDebug() << "Recursively deleted directory" << path << ok;
            if (ok)
                emit message(QString("Recursively deleted directory '%1'").arg(path));
        } else {
            // rmpath fails on a folder that still has entries.
            ok = QDir().rmpath(path);
            qDebug() << "Deleted directory" << path << ok;
            if (ok)
                emit message(QString("Deleted directory '%1'").arg(path));
        }
    } else {
        ok = QFile::remove(path);
        qDebug() << "Deleted file" << path << ok;
        if (ok)
            emit message(QString("Deleted file '%1'").arg(path));
    }
    // A failure fails the task only when mustSucceed is set; otherwise it leaves nothing but the
    // debug line.
    if (!ok && mustSucceed) {
        emit message(QString("Could not delete '%1'").arg(path));
        return false;
    }
    return true;
}
