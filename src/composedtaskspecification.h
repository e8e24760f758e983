/*
 * Declares the composed task. Its four lists track the subtasks: tasks holds all of them in the
 * order they were added, and during a run each one moves from pending to running, then to done
 * when it finishes or is cancelled; reset refills pending from tasks.
 */
#ifndef COMPOSEDTASKSPECIFICATION_H
#define COMPOSEDTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QList>

// A task made of subtasks, started in list order with at most maxParallel
// running at once; its result follows from theirs (subTaskResultState).
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent);
    ~ComposedTaskSpecification() override;

    QList<TaskSpecification *> tasks;
    QList<TaskSpecification *> pending;
    QList<TaskSpecification *> running;
    QList<TaskSpecification *> done;
    int maxParallel;
    // Set by the first cancelled subtask; blocks further starts until reset.
    bool aborted;
    // Makes sure the result is reported only once per run.
    bool subtasksDoneCalled;

    void reset() override;
    void getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                             bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;
    virtual void subtasksDone();
    virtual void connectSubTask(TaskSpecification *task);

    void addSubTask(TaskSpecification *task);
    void startSubTasks();
    int subTaskResultState();
    void deleteSubTasks();

signals:
    void startNextTask();

public slots:
    void onStartNextTask();
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification *task);
    void onSubTaskCanceled(TaskSpecification *task);
};

#endif
