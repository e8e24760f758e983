/*
 * Declares a fast file operation that renames sourcePath to path and, on success, records the move
 * with addRollbackData; the constructor sets sourcePath once.
 */
#ifndef FILERENAMETASKSPECIFICATION_H
#define FILERENAMETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Moves sourcePath to path (the new name).
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString &sourcePath, const QString &path,
                                RollbackDataList *rollbackList, QObject *parent, qreal weight);

    bool doOp() override;

    QString sourcePath;
};

#endif // FILERENAMETASKSPECIFICATION_H
