/*
 * Moves sourcePath onto path, making the target folder first when it is missing. A failed rename
 * emits a message naming both paths and returns false with no record; only a success adds a
 * FILE_RENAME rollback entry.
 */
#include "filerenametaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &sourcePath,
                                                         const QString &path,
                                                         RollbackDataList *rollbackList,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight), sourcePath(sourcePath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString folder = QFileInfo(path).path();
    // QDir::mkdir makes one level only; if it fails, the rename below fails and reports it.
    if (!QFileInfo::exists(folder))
        QDir().mkdir(folder);
    if (!QFile::rename(sourcePath, path)) {
        emit message(QString("Could not rename '%1' to '%2'").arg(sourcePath, path));
        return false;
    }
    addRollbackData(RollbackData(FILE_RENAME, sourcePath, path));
    return true;
}
