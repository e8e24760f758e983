/*
 * Runs a task's work on Qt's global thread pool. execute creates the worker with createFunc,
 * connects its signals to this task through queued connections, and hands it to the pool inside an
 * auto-deleting ASyncRun. The result returns through onRunResult to runDone, which finishes or
 * fails the task only while it is still running.
 */
#include "asynctaskspecification.h"

#include <QThreadPool>

ASyncFunc::ASyncFunc() : QObject(nullptr) {}

void ASyncFunc::runHere()
{
    const bool result = run();
    emit runResult(result);
}

ASyncRun::ASyncRun(ASyncFunc *func) : func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete func;
}

void ASyncRun::run()
{
    const bool result = func->run();
    emit func->runResult(result);
}

ASyncTaskSpecification::ASyncTaskSpecification(QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

void ASyncTaskSpecification::execute()
{
    ASyncFunc *func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    // Results arrive through the event loop, so none can precede this.
    state = TASK_RUNNING;
}

void ASyncTaskSpecification::connectFunc(ASyncFunc *func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult,
            Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress,
            Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool result)
{
    if (state != TASK_RUNNING)
        return;
    if (result)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal progress)
{
    setDoneFraction(progress);
}

void ASyncTaskSpecification::reset()
{
    // Blocks until the global pool has no jobs left, including other tasks' jobs, before the base
    // reset runs.
    QThreadPool::globalInstance()->waitForDone();
    TaskSpecification::reset();
}
