/*
 * Runs a file operation to completion inside execute: the subclass's doOp result maps straight to
 * finished or failed. Records for undoing the operation go to a shared list, when one is given.
 */
#include "fastfileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path,
                                                         RollbackDataList *rollbackList,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), rollbackList(rollbackList), path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    state = TASK_RUNNING;
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollbackData(const RollbackData &record)
{
    // A task built without a list, as the delete task is, records nothing.
    if (rollbackList)
        rollbackList->append(record);
}
