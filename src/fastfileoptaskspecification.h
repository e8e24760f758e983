#ifndef FASTFILEOPTASKSPECIFICATION_H
#define FASTFILEOPTASKSPECIFICATION_H

#include "rollback.h"
#include "taskspecification.h"

// A file operation quick enough to run inside its own execute on the main thread.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList,
                                QObject *parent, qreal weight);

    void execute() override;
    virtual bool doOp() = 0;

    void addRollbackData(const RollbackData &record);

    RollbackDataList *rollbackList;
    QString path;
};

#endif // FASTFILEOPTASKSPECIFICATION_H
