#ifndef ASYNCTASKSPECIFICATION_H
#define ASYNCTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QObject>
#include <QRunnable>

// The work of a thread-pool task. Created on the main thread, run and deleted
// on a pool thread; it reports only through (queued) signals.
class ASyncFunc : public QObject
{
    Q_OBJECT
public:
    ASyncFunc();

    virtual bool run() = 0;
    // Runs the work on the calling thread and reports the result.
    void runHere();

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
};

// The pool job; the pool deletes it after run(), and it deletes its worker.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc *func);
    ~ASyncRun() override;

    void run() override;

    ASyncFunc *func;
};

// A task whose work runs on Qt's global thread pool.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    virtual ASyncFunc *createFunc() = 0;
    virtual void connectFunc(ASyncFunc *func);
    virtual void runDone(bool result);

public slots:
    void onRunResult(bool res);
    void onProgress(qreal progress);
};

#endif
