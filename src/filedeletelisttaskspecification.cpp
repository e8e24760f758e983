/*
 * Builds one delete subtask for each entry of the list, with the path taken below the installation
 * folder, and runs them through the composed base with a concurrency of one.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes,
                                                                 Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent), deletes(deletes), config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message("Starting deleting files");
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::reset()
{
    deleteSubTasks();
    TaskSpecification::reset();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QString base = config->installDir;
    const int n = deletes->size();
    // Each subtask is built with mustSucceed false, so a missing or undeletable path never fails
    // the list, and a folder entry is deleted recursively. An empty list gives no subtasks, so the
    // 1/n weight is never computed.
    for (const DeleteEntry &entry : qAsConst(*deletes))
        addSubTask(new FileDeleteTaskSpecification(false, base + "/" + entry.path, entry.isDir,
                                                   this, 1.0 / n));
    state = TASK_RUNNING;
    startSubTasks();
}
