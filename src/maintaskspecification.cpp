/*
 * Builds one update run as a chain of subtasks and starts them. The `lists` member is shared: the
 * list compilation step fills it, and the download, pre/post install, replace and delete steps
 * read their parts of it. Step two replaces and deletes installed files, while step one unpacks
 * the updater itself instead. `reset` drops the subtasks and empties the lists, so the next
 * execute builds a fresh chain.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager,
                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent), networkManager(networkManager), config(config)
{
}

void MainTaskSpecification::execute()
{
    emit message(QString("Starting update process for ") +
                 (config->isClientUpdate ? "client" : "updater"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Every step exists from the start; each reads its list only when it starts, after the
    // list compilation has filled them.
    addSubTask(new IniDownloadTaskSpecification(networkManager, config, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(config, &lists, this, 0.05));
    addSubTask(
        new DownloadFileListTaskSpecification(&lists.downloads, networkManager, config, this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&lists.preinstall, config, this, 0.1));
    // In step two the replace step also gets the delete list, before the delete step reads that
    // list.
    if (config->isClientUpdate) {
        addSubTask(new FileReplaceListTaskSpecification(&lists.replaces, &lists.deletes, config,
                                                        this, 0.4));
        addSubTask(new FileDeleteListTaskSpecification(&lists.deletes, config, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&lists.replaces, config, this, 0.4));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&lists.postinstall, config, this, 0.1));
    state = TASK_RUNNING;
    startSubTasks();
}

void MainTaskSpecification::reset()
{
    deleteSubTasks();
    // The lists are emptied only after the subtasks pointing into them are gone, so a rerun keeps
    // nothing from the last one.
    lists.clear();
    TaskSpecification::reset();
}
