/*
 * Implements the base task's state changes and weighted progress. Each setter updates state or
 * doneFrac and then emits the matching signal. setFailed and setCanceled both emit canceled, and
 * only state tells them apart. onOtherTaskCancelled passes the news on only to a task that is
 * running and is not the one canceled.
 */
#include "taskspecification.h"

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent), cancelRequested(false), weight(weight), doneFrac(0), state(TASK_IDLE)
{
}

void TaskSpecification::reset()
{
    cancelRequested = false;
    state = TASK_IDLE;
    doneFrac = weight * 0;
    // Announced so that a listener summing progress drops this task's share back to zero.
    emit updateProgress(doneFrac);
}

void TaskSpecification::getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                                            bool &downloading)
{
    done = 0;
    total = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    cancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *)
{
}

void TaskSpecification::setDoneFraction(qreal fraction)
{
    // Scaled to the parent's range: weight 0.5 with fraction 0.4 gives 0.2.
    doneFrac = weight * fraction;
    emit updateProgress(doneFrac);
}

void TaskSpecification::setWeight(qreal newWeight)
{
    weight = newWeight;
}

void TaskSpecification::setFinished()
{
    state = TASK_FINISHED;
    // The full weight is reported at the end, whatever fraction was last set.
    doneFrac = weight;
    emit updateProgress(weight);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    state = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    state = TASK_CANCELED;
    emit canceled(this);
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *task)
{
    if (task != this && state == TASK_RUNNING)
        handleOtherTaskCancelled(task);
}
