/*
 * Tests ComposedTaskSpecification through TestComposed and the leaf tasks from testtasks.h: how
 * the end states of children combine into the parent's result, how many children run at once, and
 * that starts are posted to the event loop instead of running inside execute. It also covers
 * cancel and failure spreading to siblings and ancestors, progress weighting, summed download
 * progress and the deletion of subtasks. The static counters of ManualTask and InstantTask are
 * shared across all tests, so the fixture resets them before each one.
 */
#include "testtasks.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

// The statics are only declared in testtasks.h and get their single definition here.
int ManualTask::live = 0;
int ManualTask::maxLive = 0;
int InstantTask::depth = 0;
int InstantTask::nestedStarts = 0;

namespace {

// Several rounds let events posted while earlier ones are handled, such as the next subtask start,
// be delivered as well.
void drainEvents()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

class ComposedTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ManualTask::live = 0;
        ManualTask::maxLive = 0;
        InstantTask::depth = 0;
        InstantTask::nestedStarts = 0;
    }
};

struct ResultCase
{
    const char *name;
    QList<int> childEnds; // in the order the children end
    int expected;
};

class ComposedResultTest : public ComposedTaskTest,
                           public ::testing::WithParamInterface<ResultCase>
{
};

// The parent runs every child at once, then the children end in the listed order and the parent's
// single result is checked.
TEST_P(ComposedResultTest, ResultFollowsPrecedence)
{
    const ResultCase &c = GetParam();
    TestComposed parent(c.childEnds.size(), 1.0);
    const QList<ManualTask *> children = addSubTasks<ManualTask>(&parent, c.childEnds.size());
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);
    parent.execute();
    // Starts are posted, so the event loop must run before any child is running.
    drainEvents();
    for (ManualTask *child : children)
        ASSERT_EQ(child->state, TASK_RUNNING);
    for (int i = 0; i < children.size(); ++i)
        children[i]->end(c.childEnds[i]);
    drainEvents();
    EXPECT_EQ(parent.state, c.expected);
    EXPECT_EQ(parent.doneCalls, 1);
    // The parent must end exactly once, and a failed parent signals canceled, not finished.
    EXPECT_EQ(finished.size() + canceled.size(), 1);
    EXPECT_EQ(finished.size(), c.expected == TASK_FINISHED ? 1 : 0);
}

// Failed outranks canceled and canceled outranks finished, whatever order the children end in.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposedResultTest,
    ::testing::Values(ResultCase{"AllFinished", {TASK_FINISHED, TASK_FINISHED}, TASK_FINISHED},
                      ResultCase{"FailedBeatsCanceled", {TASK_CANCELED, TASK_FAILED}, TASK_FAILED},
                      ResultCase{"FailedThenCanceled", {TASK_FAILED, TASK_CANCELED}, TASK_FAILED},
                      ResultCase{"CanceledBeatsFinished", {TASK_FINISHED, TASK_CANCELED}, TASK_CANCELED},
                      ResultCase{"OneFailed", {TASK_FINISHED, TASK_FAILED, TASK_FINISHED}, TASK_FAILED}),
    [](const ::testing::TestParamInfo<ResultCase> &info) { return std::string(info.param.name); });

// With no subtasks the parent finishes inside execute and takes its whole weight as progress,
// despite the earlier cancel.
TEST_F(ComposedTaskTest, NoSubtasksFinishesInsideExecuteEvenAfterCancel)
{
    TestComposed parent(3, 0.25);
    parent.cancel();
    parent.execute();
    EXPECT_EQ(parent.state, TASK_FINISHED);
    EXPECT_DOUBLE_EQ(parent.doneFrac, 0.25);
}

// A limit of zero parallel subtasks makes the parent fail inside execute without starting the
// child.
TEST_F(ComposedTaskTest, MaxParallelZeroFailsAtOnce)
{
    TestComposed parent(0, 1.0);
    auto *child = new ManualTask(&parent, 1.0);
    parent.addSubTask(child);
    parent.execute();
    EXPECT_EQ(parent.state, TASK_FAILED);
    EXPECT_EQ(child->starts, 0);
}

TEST_F(ComposedTaskTest, CancelOfIdleTaskStartsNothingAndEndsCanceled)
{
    TestComposed parent(2, 1.0);
    auto *a = new ManualTask(&parent, 0.5);
    auto *b = new ManualTask(&parent, 0.5);
    parent.addSubTask(a);
    parent.addSubTask(b);
    parent.cancel();
    EXPECT_TRUE(parent.cancelRequested);
    // Cancel on an idle parent sets its own flag only.
    EXPECT_FALSE(a->cancelRequested); // only the flag of the idle parent is set
    parent.execute();
    drainEvents();
    EXPECT_EQ(a->starts + b->starts, 0);
    EXPECT_EQ(parent.state, TASK_CANCELED);
    EXPECT_EQ(parent.doneCalls, 1);
}

TEST_F(ComposedTaskTest, ProgressIsWeightTimesSumOfChildren)
{
    TestComposed parent(1, 0.4);
    auto *first = new ManualTask(&parent, 0.8);
    auto *second = new ManualTask(&parent, 0.2);
    parent.addSubTask(first);
    parent.addSubTask(second);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    first->setDoneFraction(0.5);
    // A child of weight 0.8 at half done gives 0.4, and the parent's weight 0.4 turns that into
    // 0.16.
    EXPECT_DOUBLE_EQ(parent.doneFrac, 0.16);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), 0.16);
}

TEST_F(ComposedTaskTest, StartsOnePerDeliveryAndNeverMoreThanMaxParallel)
{
    TestComposed parent(2, 1.0);
    const QList<ManualTask *> children = addSubTasks<ManualTask>(&parent, 4);
    parent.execute();
    // execute only posts the start, so nothing runs until the posted MetaCall events are
    // delivered.
    EXPECT_EQ(ManualTask::live, 0); // nothing starts inside execute
    QCoreApplication::sendPostedEvents(&parent, QEvent::MetaCall);
    EXPECT_EQ(ManualTask::live, 2);

    // Each end frees one place; the next start waits for the event loop.
    for (int i = 0; i < 4; ++i) {
        children[i]->end(TASK_FINISHED);
        // Before draining, only the start that was already running counts: for i = 0..3 the
        // expected counts are 2, 3, 4 and 4, since four children cap the last one.
        const int startedBefore = std::count_if(children.begin(), children.end(),
                                                [](ManualTask *t) { return t->starts > 0; });
        EXPECT_EQ(startedBefore, qMin(4, 2 + i));
        drainEvents();
    }
    // At no point did more than two children run together.
    EXPECT_EQ(ManualTask::maxLive, 2);
    EXPECT_EQ(parent.state, TASK_FINISHED);
}

TEST_F(ComposedTaskTest, SubtasksEndingInsideExecuteAreStartedFromTheEventLoop)
{
    // A limit of one parallel subtask and children that finish inside their own execute: a start
    // made directly from a child's end would nest execute calls and raise nestedStarts.
    TestComposed parent(1, 1.0);
    const QList<InstantTask *> children = addSubTasks<InstantTask>(&parent, 3);
    parent.execute();
    drainEvents();
    EXPECT_EQ(InstantTask::nestedStarts, 0);
    for (InstantTask *child : children)
        EXPECT_EQ(child->state, TASK_FINISHED);
    EXPECT_EQ(parent.state, TASK_FINISHED);
    EXPECT_EQ(parent.doneCalls, 1);
}

TEST_F(ComposedTaskTest, FailureStopsPendingAndWaitsForRunningSiblings)
{
    // Two may run at once, so the third child stays pending while the first two run.
    TestComposed parent(2, 1.0);
    const QList<ManualTask *> children = addSubTasks<ManualTask>(&parent, 3);
    QSignalSpy notices(&parent, &TaskSpecification::otherTaskCancelled);
    parent.execute();
    drainEvents();
    children[0]->end(TASK_FAILED);
    drainEvents();
    // After a failure the parent waits for the still running sibling instead of ending at once.
    EXPECT_EQ(parent.state, TASK_RUNNING); // the second is still running
    // The pending third child is dropped, not started.
    EXPECT_EQ(children[2]->starts, 0);
    ASSERT_EQ(notices.size(), 1);
    // Siblings are told once, with the failed child as the argument.
    EXPECT_EQ(notices[0].at(0).value<TaskSpecification *>(), children[0]);
    children[1]->end(TASK_FINISHED);
    drainEvents();
    EXPECT_EQ(children[2]->starts, 0);
    EXPECT_EQ(parent.state, TASK_FAILED);
    EXPECT_EQ(parent.doneCalls, 1);
}

TEST_F(ComposedTaskTest, SecondEndOfASubtaskChangesNothing)
{
    TestComposed parent(1, 1.0);
    auto *child = new ManualTask(&parent, 1.0);
    parent.addSubTask(child);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);
    parent.execute();
    drainEvents();
    child->setFailed();
    // Ending the same child a second time must not end the parent again.
    child->setFailed();
    drainEvents();
    EXPECT_EQ(parent.state, TASK_FAILED);
    EXPECT_EQ(parent.doneCalls, 1);
    EXPECT_EQ(canceled.size(), 1);
    EXPECT_EQ(parent.done.size(), 2);
}

TEST_F(ComposedTaskTest, CancelWhileDownloadsRunMakesEveryAncestorFail)
{
    TestComposed root(1, 1.0);
    auto *list = new TestComposed(3, 1.0);
    // TestComposed passes no QObject parent, so the list is attached to the root here.
    list->setParent(&root);
    const QList<DownloadLikeTask *> downloads = addSubTasks<DownloadLikeTask>(list, 3);
    root.addSubTask(list);
    root.execute();
    drainEvents();
    for (DownloadLikeTask *d : downloads)
        ASSERT_EQ(d->state, TASK_RUNNING);

    root.cancel();
    drainEvents();
    // The first download ends canceled; the other two, told of a sibling's end, fail as
    // DownloadLikeTask does, and since failure outranks cancel, both the list and the root fail.
    EXPECT_EQ(downloads[0]->state, TASK_CANCELED);
    EXPECT_EQ(downloads[1]->state, TASK_FAILED);
    EXPECT_EQ(downloads[2]->state, TASK_FAILED);
    EXPECT_EQ(list->state, TASK_FAILED);
    EXPECT_EQ(list->doneCalls, 1);
    EXPECT_EQ(root.state, TASK_FAILED);
}

TEST_F(ComposedTaskTest, DownloadProgressSumsOnlyChildrenWithATotal)
{
    class Reporting : public TaskSpecification
    {
    public:
        // Reports fixed values in getDownloadProgress.
        Reporting(QObject *parent, qulonglong d, qulonglong t, qulonglong s, bool dl)
            : TaskSpecification(parent, 0.5), d(d), t(t), s(s), dl(dl)
        {
        }
        qulonglong d, t, s;
        bool dl;
        void execute() override {}
        void getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                                 bool &downloading) override
        {
            done = d;
            total = t;
            speed = s;
            downloading = dl;
        }
    };
    TestComposed parent(1, 1.0);
    parent.addSubTask(new Reporting(&parent, 10, 100, 5, false));
    parent.addSubTask(new Reporting(&parent, 7, 0, 3, true)); // no total: done not counted
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    parent.getDownloadProgress(done, total, speed, downloading);
    // Done counts only from children with a nonzero total, so the 7 of the second child is left
    // out; speeds add up to 5 + 3 = 8, and one downloading child is enough.
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(speed, 8u);
    EXPECT_TRUE(downloading);
}

TEST_F(ComposedTaskTest, DeleteSubTasksDisconnectsAndEmptiesTheLists)
{
    TestComposed parent(1, 1.0);
    QPointer<ManualTask> child = new ManualTask(&parent, 1.0);
    parent.addSubTask(child);
    // Empties the lists and cuts the child's signals, but the child stays alive until its deferred
    // delete runs.
    parent.deleteSubTasks();
    EXPECT_TRUE(parent.tasks.isEmpty());
    EXPECT_TRUE(parent.pending.isEmpty());
    ASSERT_FALSE(child.isNull());
    // Progress of the detached child must not reach the parent any more.
    child->setDoneFraction(1.0); // no longer reaches the parent
    EXPECT_DOUBLE_EQ(parent.doneFrac, 0.0);
    // Delivering the DeferredDelete events is what finally deletes the child.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(child.isNull());
}

} // namespace
