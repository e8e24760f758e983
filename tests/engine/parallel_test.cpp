/*
 * Checks ParallelFor and ShareCount against tables of cases run as parameterized tests. Each
 * ParallelFor case records, per share index, how often it ran and on which thread, then checks
 * those records once the call returns. Each ShareCount case compares the returned count with the
 * expected one. Every instance is named after its case's name, which PrintTo also prints.
 */
#include "patchengine/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

using namespace patchengine;

namespace {

struct ForCase
{
    const char *name;
    int threads;
    // Number of share indices passed to ParallelFor; must not exceed 16, the size of the test's
    // record arrays.
    int shares;
    // The most distinct threads the shares may run on.
    size_t mostThreads;
};

void PrintTo(const ForCase &c, std::ostream *out)
{
    *out << c.name;
}

class ParallelForTest : public ::testing::TestWithParam<ForCase>
{
};

// Every share runs exactly once, share 0 on the caller, on no more threads
// than the count allows, and all have ended when the call returns.
TEST_P(ParallelForTest, RunsEveryShareOnceWithinTheThreadCount)
{
    const ForCase &c = GetParam();
    // Atomic counters because shares may run at the same time on different threads; slots at or
    // past shares must stay zero.
    std::atomic<int> runs[16] = {};
    // Each slot is written only by its own share and read after ParallelFor returns, which relies
    // on every share having ended by then.
    std::thread::id ranOn[16];
    const std::thread::id caller = std::this_thread::get_id();
    ParallelFor(c.threads, c.shares, [&](int k) {
        ranOn[k] = std::this_thread::get_id();
        ++runs[k];
    });
    std::set<std::thread::id> used;
    for (int k = 0; k < c.shares; ++k) {
        EXPECT_EQ(1, runs[k].load()) << k;
        used.insert(ranOn[k]);
    }
    for (int k = c.shares; k < 16; ++k)
        EXPECT_EQ(0, runs[k].load()) << k;
    if (c.shares > 0) {
        EXPECT_EQ(caller, ranOn[0]);
    }
    // For example, FewerThreadsThanShares runs 16 shares with a count of 3, so at most 3 distinct
    // thread ids may appear.
    EXPECT_LE(used.size(), c.mostThreads);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelForTest,
                         ::testing::Values(ForCase{"NoShares", 4, 0, 0},
                                           ForCase{"OneThreadManyShares", 1, 16, 1},
                                           ForCase{"ZeroThreadsActAsOne", 0, 5, 1},
                                           ForCase{"MoreThreadsThanShares", 8, 3, 3},
                                           ForCase{"FewerThreadsThanShares", 3, 16, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

struct CountCase
{
    const char *name;
    uint64_t units;
    uint64_t minShare;
    int threads;
    // Upper bound on the returned count, applied on top of the thread and size limits.
    int max;
    int shares;
};

void PrintTo(const CountCase &c, std::ostream *out)
{
    *out << c.name;
}

class ShareCountTest : public ::testing::TestWithParam<CountCase>
{
};

// One share a thread at most, each of at least minShare units, at most max.
TEST_P(ShareCountTest, CutsTheJobByThreadsAndSize)
{
    const CountCase &c = GetParam();
    EXPECT_EQ(c.shares, ShareCount(c.units, c.minShare, c.threads, c.max));
}

// In LimitedBySize, 35 units at 10 a share fit three shares, since four would need 40;
// TooSmallForTwo's 19 units fall short of the 20 that two need.
INSTANTIATE_TEST_SUITE_P(Cases, ShareCountTest,
                         ::testing::Values(CountCase{"OneThread", 1000, 10, 1, 8, 1},
                                           CountCase{"TooSmallForTwo", 19, 10, 8, 8, 1},
                                           CountCase{"LimitedBySize", 35, 10, 8, 8, 3},
                                           CountCase{"LimitedByThreads", 1000, 10, 4, 8, 4},
                                           CountCase{"LimitedByMax", 1000, 10, 16, 5, 5},
                                           CountCase{"NoMinimum", 3, 0, 8, 8, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
