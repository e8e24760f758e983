#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

#include <QHash>
#include <QSet>

class Configuration;

// The installation step: creates the missing folders, then replaces the files two at a time;
// if anything fails, every change of the step is undone.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces, QList<DeleteEntry> *deletes,
                                     Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    int makeDirCreateTasks();
    void makeFileReplaceTasks(bool foldersCreated);

    QList<ReplaceEntry> *replaces;
    QList<DeleteEntry> *deletes;
    RollbackDataList rollbackList;
    Configuration *config;

private:
    // The refusal text when two installed files would collide, else an empty text.
    QString collision() const;
    // The installed files the product ini names, by folder.
    QHash<QString, QSet<QString>> productIniNames() const;
    void removeLeftovers();
};

// The updater step: completes the new updater in the temporary folder (unpacking or patching
// its packed files there), makes it executable, hands the session over to it through the
// temporary update.ini and copies the translations.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config,
                                     QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    QList<ReplaceEntry> *replaces;
    Configuration *config;
};

#endif // FILEREPLACELISTTASKSPECIFICATION_H
