/*
 * Runs a list of subtasks as one task. startSubTasks queues up to maxParallel start requests, and
 * onStartNextTask handles each one from the event loop by moving the first pending subtask to
 * running and executing it. Each finished subtask moves to done and queues another start, so the
 * window refills until pending is empty. The first cancelled subtask sets aborted, which stops
 * further starts, and is broadcast to its siblings. Once nothing runs, subtasksDone is called a
 * single time and turns the subtasks' states into this task's result.
 */
#include "composedtaskspecification.h"

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, qreal weight,
                                                     QObject *parent)
    : TaskSpecification(parent, weight), maxParallel(maxParallel), aborted(false),
      subtasksDoneCalled(false)
{
    // Queued, so that every subtask starts from the event loop and never
    // inside the call of the subtask that just ended.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // The destructor also uses this, so no subtask signal reaches this object once it is gone; the
    // subtasks themselves are deleted later, from the event loop.
    deleteSubTasks();
}

void ComposedTaskSpecification::addSubTask(TaskSpecification *task)
{
    tasks.append(task);
    pending.append(task);
    connectSubTask(task);
    // The argument is ignored; the sum is recomputed so that the new subtask's share counts at
    // once.
    onUpdateProgress(0);
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification *task)
{
    connect(task, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(task, &TaskSpecification::updateProgress, this,
            &ComposedTaskSpecification::onUpdateProgress);
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, task,
            &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubTasks()
{
    state = TASK_RUNNING;
    // Example: maxParallel 3 with 5 pending queues three starts, and the 4th and 5th start only as
    // earlier ones finish; an empty list reports its result at once.
    const int n = qMin(maxParallel, pending.size());
    if (n <= 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    // Several queued starts can arrive after the last subtask was taken; only one that finds
    // nothing running reports, and subtasksDoneCalled keeps that to a single report.
    if (pending.isEmpty() || aborted || cancelRequested) {
        if (running.isEmpty() && !subtasksDoneCalled) {
            subtasksDoneCalled = true;
            subtasksDone();
        }
        return;
    }
    TaskSpecification *task = pending.takeFirst();
    running.append(task);
    task->execute();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    qreal sum = 0;
    // Iterates a copy, so the loop is unaffected if tasks changes while subtasks are called.
    const QList<TaskSpecification *> snapshot = tasks;
    for (TaskSpecification *task : snapshot)
        sum += task->doneFrac;
    setDoneFraction(sum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *task)
{
    running.removeOne(task);
    done.append(task);
    // The queued start either begins the next pending subtask or, when none is left and none runs,
    // reports the result.
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *task)
{
    running.removeOne(task);
    done.append(task);
    // Only the first cancel sets aborted, which also keeps onStartNextTask from starting any more
    // pending subtasks.
    if (!aborted) {
        aborted = true;
        // Delivered at once: a sibling that ends in reaction re-enters here.
        emit otherTaskCancelled(task);
    }
    // Reported directly rather than through a queued start; the flag keeps a later start from
    // reporting again.
    if (running.isEmpty() && !subtasksDoneCalled) {
        subtasksDoneCalled = true;
        subtasksDone();
    }
}

int ComposedTaskSpecification::subTaskResultState()
{
    const QList<TaskSpecification *> snapshot = tasks;
    bool anyCanceled = false;
    bool allFinished = true;
    // Precedence: any failure wins, then any cancel, then all finished, so {FINISHED, CANCELED,
    // FAILED} gives TASK_FAILED. With unfinished subtasks the result is TASK_CANCELED after a
    // cancel request, TASK_FAILED after a sibling's cancel, else TASK_RUNNING.
    for (TaskSpecification *task : snapshot) {
        if (task->state == TASK_FAILED)
            return TASK_FAILED;
        if (task->state == TASK_CANCELED)
            anyCanceled = true;
        if (task->state != TASK_FINISHED)
            allFinished = false;
    }
    if (anyCanceled)
        return TASK_CANCELED;
    if (allFinished)
        return TASK_FINISHED;
    if (cancelRequested)
        return TASK_CANCELED;
    if (aborted)
        return TASK_FAILED;
    return TASK_RUNNING;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (subTaskResultState()) {
    case TASK_CANCELED:
        setCanceled();
        break;
    case TASK_FINISHED:
        setFinished();
        break;
    // TASK_FAILED and TASK_RUNNING both end here as a failure.
    default:
        setFailed();
        break;
    }
}

void ComposedTaskSpecification::getDownloadProgress(qulonglong &done, qulonglong &total,
                                                    qulonglong &speed, bool &downloading)
{
    // Only downloading is reset; the counts are added onto what the caller passes, so the caller
    // must start them at zero.
    downloading = false;
    const QList<TaskSpecification *> snapshot = tasks;
    for (TaskSpecification *task : snapshot) {
        qulonglong taskDone = 0, taskTotal = 0, taskSpeed = 0;
        bool taskDownloading = false;
        task->getDownloadProgress(taskDone, taskTotal, taskSpeed, taskDownloading);
        if (taskDownloading)
            downloading = true;
        speed += taskSpeed;
        // A subtask with no known total adds nothing to done: A at 5 of 10 and B at 3 of 0 give 5
        // of 10, while speed is summed from all of them.
        if (taskTotal != 0) {
            done += taskDone;
            total += taskTotal;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // Subtasks are cancelled only if this task is still running after the base cancel, and then
    // every subtask gets the call, pending and done ones included.
    if (state != TASK_RUNNING)
        return;
    const QList<TaskSpecification *> snapshot = tasks;
    for (TaskSpecification *task : snapshot)
        task->cancel();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    // Passes the notice on to every subtask through the connection made in connectSubTask.
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::reset()
{
    const QList<TaskSpecification *> snapshot = tasks;
    for (TaskSpecification *task : snapshot)
        task->reset();
    // Pending is refilled in the original order, so the next run starts again from the first
    // subtask.
    pending = tasks;
    running.clear();
    done.clear();
    aborted = false;
    subtasksDoneCalled = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::deleteSubTasks()
{
    const QList<TaskSpecification *> snapshot = tasks;
    for (TaskSpecification *task : snapshot) {
        // Both directions are cut before the deferred deletion, so no late signal passes between
        // this object and the subtask.
        disconnect(task, nullptr, this, nullptr);
        disconnect(this, nullptr, task, nullptr);
        task->deleteLater();
    }
    tasks.clear();
    pending.clear();
    running.clear();
    done.clear();
}
