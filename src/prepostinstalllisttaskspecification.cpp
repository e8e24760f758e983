/*
 * Turns a list of install commands into one weighted subtask each and starts them as a composed
 * task. An empty list emits no message but still sets the running state and starts the, then
 * empty, set of subtasks. Reset drops the subtasks so that a later execute builds them afresh.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    QList<InstallCommand> *commands, Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent), m_Commands(commands), m_Config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty())
        emit message("Starting install condition");
    for (InstallCommand &command : *m_Commands)
        addSubTask(new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1));
    state = TASK_RUNNING;
    startSubTasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    // The subtasks are removed before the base reset.
    deleteSubTasks();
    TaskSpecification::reset();
}
