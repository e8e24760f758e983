#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Creates a folder with its missing parents, recording each folder it creates.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString &path, RollbackDataList *rollbackList, QObject *parent,
                               qreal weight);

    bool doOp() override;
    bool createDirRecursive(const QString &dir);
};

#endif // DIRCREATETASKSPECIFICATION_H
