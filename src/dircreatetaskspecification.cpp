/*
 * Creates a folder and any missing parents, and records in the rollback list each folder it makes,
 * but no folder that already existed.
 */
#include "dircreatetaskspecification.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path,
                                                       RollbackDataList *rollbackList,
                                                       QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDirRecursive(path);
}

bool DirCreateTaskSpecification::createDirRecursive(const QString &dir)
{
    const QFileInfo info(dir);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QString("Could not create dir '%1' because it already exists and is not a dir")
                         .arg(dir));
        return false;
    }
    const QString parentPath = info.path();
    // A relative name of one part has no parent to create and is refused; the message names the
    // whole requested path.
    if (parentPath == QLatin1String(".")) {
        emit message(QString("Could not create dir %1").arg(path));
        return false;
    }
    if (!QFileInfo::exists(parentPath) && !createDirRecursive(parentPath))
        return false;
    if (!QDir(parentPath).mkdir(info.fileName())) {
        emit message(QString("unable to create dir %1").arg(dir));
        return false;
    }
    // Parents are recorded before their children: for /a/b/c under an existing /a, the entries are
    // /a/b and then /a/b/c.
    addRollbackData(RollbackData(DIR_CREATE, dir));
    return true;
}
