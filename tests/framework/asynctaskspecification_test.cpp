/*
 * Tests how an ASyncTaskSpecification runs its job off the calling thread and turns the job's
 * progress and boolean result into task state. GatedFunc blocks on a QSemaphore owned by the test,
 * so each test decides when a job may return and can look at the task while the job is still
 * running. CountingFunc only bumps a shared atomic counter, so the last test can check that every
 * job ran. waitForState polls task state through waitUntil, because results arrive asynchronously.
 */
#include "asynctaskspecification.h"
#include "eventwait.h"
#include "testtasks.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Reports half its work, then waits for the test before returning its result.
class GatedFunc : public ASyncFunc
{
public:
    GatedFunc(QSemaphore *gate, bool result) : gate(gate), result(result) {}
    // Points at the test's semaphore, which must outlive the job because run blocks on it.
    QSemaphore *gate;
    bool result;
    bool run() override
    {
        emit progress(0.5);
        // Holds the worker until the test releases one permit; a semaphore created with one permit
        // lets the first job pass at once.
        gate->acquire();
        return result;
    }
};

// Each createFunc call builds a new GatedFunc sharing the same gate, so tasks built on one
// semaphore compete for its permits.
class GatedTask : public ASyncTaskSpecification
{
public:
    GatedTask(QObject *parent, qreal weight, QSemaphore *gate, bool result)
        : ASyncTaskSpecification(parent, weight), gate(gate), result(result)
    {
    }
    QSemaphore *gate;
    bool result;
    ASyncFunc *createFunc() override { return new GatedFunc(gate, result); }
};

class CountingFunc : public ASyncFunc
{
public:
    explicit CountingFunc(std::atomic<int> *ran) : ran(ran) {}
    // Atomic because the jobs may run on several pool threads at once.
    std::atomic<int> *ran;
    bool run() override
    {
        ++*ran;
        return true;
    }
};

class CountingTask : public ASyncTaskSpecification
{
public:
    CountingTask(QObject *parent, std::atomic<int> *ran) : ASyncTaskSpecification(parent, 1.0), ran(ran) {}
    std::atomic<int> *ran;
    ASyncFunc *createFunc() override { return new CountingFunc(ran); }
};

bool waitForState(TaskSpecification *task, int expected)
{
    return waitUntil([task, expected] { return task->state == expected; });
}

TEST(ASyncTaskSpecificationTest, ProgressThenResultFinishes)
{
    QSemaphore gate;
    GatedTask task(nullptr, 0.6, &gate, true);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    // The job is blocked on the gate, so execute must return with the task still running.
    task.execute();
    EXPECT_EQ(task.state, TASK_RUNNING);
    ASSERT_TRUE(progress.wait(5000));
    // The test expects reported progress scaled by the task's weight: 0.6 × 0.5 = 0.3.
    EXPECT_DOUBLE_EQ(task.doneFrac, 0.3);
    EXPECT_EQ(task.state, TASK_RUNNING);
    gate.release();
    ASSERT_TRUE(waitForState(&task, TASK_FINISHED));
    // Once the job returns true, the full weight is expected as progress.
    EXPECT_DOUBLE_EQ(task.doneFrac, 0.6);
}

TEST(ASyncTaskSpecificationTest, FalseWithoutMessageFailsTheParentSilently)
{
    // The one permit lets the job return false without the test releasing anything.
    QSemaphore gate(1);
    TestComposed parent(1, 1.0);
    auto *task = new GatedTask(&parent, 1.0, &gate, false);
    parent.addSubTask(task);
    QSignalSpy messages(&parent, &TaskSpecification::message);
    QSignalSpy errors(&parent, &TaskSpecification::error);
    parent.execute();
    ASSERT_TRUE(waitForState(&parent, TASK_FAILED));
    EXPECT_EQ(task->state, TASK_FAILED);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
}

TEST(ASyncTaskSpecificationTest, CancelDoesNotStopARunningJob)
{
    QSemaphore gate;
    TestComposed parent(1, 1.0);
    auto *task = new GatedTask(&parent, 0.5, &gate, true);
    auto *next = new GatedTask(&parent, 0.5, &gate, true);
    parent.addSubTask(task);
    parent.addSubTask(next);
    parent.execute();
    // Wait until the first job is really running, so the cancel meets a job in progress.
    ASSERT_TRUE(waitForState(task, TASK_RUNNING));
    parent.cancel();
    // One permit frees only the first job; the second task must never start, or it would block on
    // the empty gate.
    gate.release();
    ASSERT_TRUE(waitForState(&parent, TASK_CANCELED));
    EXPECT_EQ(task->state, TASK_FINISHED); // the job ran to its end
    EXPECT_EQ(next->state, TASK_IDLE);     // nothing starts after the cancel
}

TEST(ASyncTaskSpecificationTest, LateResultIsIgnored)
{
    QSemaphore gate;
    GatedTask task(nullptr, 1.0, &gate, true);
    task.execute();
    // The task is failed before the job is allowed to return its result.
    task.setFailed();
    gate.release();
    // waitForDone makes sure the job has returned, and processEvents delivers whatever it queued;
    // the earlier failure must still stand.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(task.state, TASK_FAILED);
}

TEST(ASyncTaskSpecificationTest, MoreJobsThanPoolThreadsAllComplete)
{
    std::atomic<int> ran{0};
    // Three times the pool size plus one, for example 4 threads give 13 jobs, so most jobs have to
    // queue for a free thread.
    const int jobs = QThreadPool::globalInstance()->maxThreadCount() * 3 + 1;
    TestComposed parent(jobs, 1.0);
    for (int i = 0; i < jobs; ++i)
        parent.addSubTask(new CountingTask(&parent, &ran));
    parent.execute();
    ASSERT_TRUE(waitForState(&parent, TASK_FINISHED));
    EXPECT_EQ(ran.load(), jobs);
}

} // namespace
