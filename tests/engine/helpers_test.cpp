#include "patchengine/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <thread>

using namespace patchengine;

namespace {

// Restricts the calling thread to cpus for the scope, then gives it back its
// own set.
class PinnedTo
{
public:
    explicit PinnedTo(const cpu_set_t &cpus)
    {
        m_pinned = ::sched_getaffinity(0, sizeof m_before, &m_before) == 0 &&
                   ::sched_setaffinity(0, sizeof cpus, &cpus) == 0;
    }
    ~PinnedTo()
    {
        if (m_pinned)
            ::sched_setaffinity(0, sizeof m_before, &m_before);
    }
    bool Pinned() const { return m_pinned; }

private:
    cpu_set_t m_before;
    bool m_pinned = false;
};

// The first count processors this thread may use, or fewer.
cpu_set_t FirstAllowed(int count)
{
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return chosen;
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &chosen);
    return chosen;
}

struct Started
{
    int creatorCpu = -1;
    int helperCpu = -1;
    cpu_set_t helperCpus;
};

// Records where the thread runs and may run before anything else.
void *Record(void *started)
{
    auto *record = static_cast<Started *>(started);
    record->helperCpu = ::sched_getcpu();
    ::sched_getaffinity(0, sizeof record->helperCpus, &record->helperCpus);
    return nullptr;
}

// Starts one thread as a helper begins and records where its creator ran;
// false when the creator moved while starting it.
bool StartOne(Started *started)
{
    const int before = ::sched_getcpu();
    const HelperStart start;
    pthread_t thread;
    if (!StartHelperThread(&Record, started, start, &thread))
        return false;
    const int after = ::sched_getcpu();
    ::pthread_join(thread, nullptr);
    started->creatorCpu = before;
    return before == after;
}

// What a helper's work may use.
cpu_set_t WorkCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    HelperThreads<1> helpers;
    helpers.Run([&cpus] { ::sched_getaffinity(0, sizeof cpus, &cpus); });
    helpers.Join();
    return cpus;
}

} // namespace

// A scheduler that packs threads onto few processors queues a new thread
// behind its busy creator; a helper begins elsewhere when it can, and its
// work may then use every processor its creator may.
TEST(HelperThreads, BeginOnAnotherProcessorThanTheirCreator)
{
    const cpu_set_t two = FirstAllowed(2);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "one processor only";
    PinnedTo pinned(two);
    ASSERT_TRUE(pinned.Pinned());
    Started started;
    bool settled = false;
    for (int attempt = 0; attempt < 20 && !settled; ++attempt)
        settled = StartOne(&started);
    ASSERT_TRUE(settled) << "the creator kept moving";
    cpu_set_t expected = two;
    CPU_CLR(started.creatorCpu, &expected);
    EXPECT_TRUE(CPU_EQUAL(&expected, &started.helperCpus));
    EXPECT_NE(started.creatorCpu, started.helperCpu);

    const cpu_set_t work = WorkCpus();
    EXPECT_TRUE(CPU_EQUAL(&two, &work));
}

TEST(HelperThreads, ShareTheOnlyProcessorTheyMayUse)
{
    const cpu_set_t one = FirstAllowed(1);
    ASSERT_EQ(1, CPU_COUNT(&one));
    PinnedTo pinned(one);
    ASSERT_TRUE(pinned.Pinned());
    Started started;
    ASSERT_TRUE(StartOne(&started));
    EXPECT_TRUE(CPU_EQUAL(&one, &started.helperCpus));
    const cpu_set_t work = WorkCpus();
    EXPECT_TRUE(CPU_EQUAL(&one, &work));
}

// Every job runs exactly once, on a thread while there are threads to be
// had and on the caller after that, and Join waits for all of them.
TEST(HelperThreads, RunEveryJobOnceAndJoinWaitsForThem)
{
    std::atomic<int> runs[6] = {};
    std::thread::id ranOn[6];
    const std::thread::id caller = std::this_thread::get_id();
    {
        HelperThreads<4> helpers;
        for (int k = 0; k < 6; ++k)
            helpers.Run([&, k] {
                ranOn[k] = std::this_thread::get_id();
                ++runs[k];
            });
        helpers.Join();
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(1, runs[k].load()) << k;
        EXPECT_EQ(caller, ranOn[4]);
        EXPECT_EQ(caller, ranOn[5]);
        for (int k = 0; k < 4; ++k)
            EXPECT_NE(caller, ranOn[k]) << k;
        // Joined helpers leave room for new ones.
        helpers.Run([&] { ranOn[0] = std::this_thread::get_id(); });
    }
    EXPECT_NE(caller, ranOn[0]);
}
