#ifndef TESTTASKS_H
#define TESTTASKS_H

#include "composedtaskspecification.h"

// A leaf that stays running until the test ends it.
class ManualTask : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    static int live;     // running ManualTasks right now
    static int maxLive;  // the most that ever ran at once
    int starts = 0;
    void execute() override
    {
        ++starts;
        state = TASK_RUNNING;
        maxLive = qMax(maxLive, ++live);
    }
    void end(int endState)
    {
        --live;
        if (endState == TASK_FINISHED)
            setFinished();
        else if (endState == TASK_FAILED)
            setFailed();
        else
            setCanceled();
    }
};

// Ends inside its own execute, like a quick file operation.
class InstantTask : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    static int depth; // > 0 while an InstantTask's execute is on the stack
    static int nestedStarts;
    void execute() override
    {
        if (depth > 0)
            ++nestedStarts;
        ++depth;
        state = TASK_RUNNING;
        setFinished();
        --depth;
    }
};

// Reacts like a download: a cancel stops it as canceled, a sibling's failure fails it.
class DownloadLikeTask : public ManualTask
{
    Q_OBJECT
public:
    using ManualTask::ManualTask;
    void cancel() override
    {
        TaskSpecification::cancel();
        if (state == TASK_RUNNING)
            end(TASK_CANCELED);
    }
    void handleOtherTaskCancelled(TaskSpecification *) override
    {
        if (state == TASK_RUNNING)
            end(TASK_FAILED);
    }
};

// A composed task whose subtasks the test adds before calling execute.
class TestComposed : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    TestComposed(int maxParallel, qreal weight) : ComposedTaskSpecification(maxParallel, weight, nullptr) {}
    int doneCalls = 0;
    void execute() override { startSubTasks(); }
    void subtasksDone() override
    {
        ++doneCalls;
        ComposedTaskSpecification::subtasksDone();
    }
};

// Adds n subtasks of equal weights to parent, in start order.
template <typename Task>
QList<Task *> addSubTasks(ComposedTaskSpecification *parent, int n)
{
    QList<Task *> added;
    for (int i = 0; i < n; ++i) {
        added << new Task(parent, 1.0 / n);
        parent->addSubTask(added.last());
    }
    return added;
}

#endif
