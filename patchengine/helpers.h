// Threads that work beside the calling one, for the steps that split their
// work into shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace patchengine {

// Where a helper thread begins: on another processor than the one its
// creator runs on, when the creator may use more than one. A scheduler that
// packs work onto few processors otherwise queues a new thread behind its
// busy creator until the next balancing, milliseconds later. Once running,
// the helper takes back every processor its creator may use, so that it
// does not stay off one that its creator leaves idle.
class HelperStart
{
public:
    // Reads where the calling thread runs and may run.
    HelperStart();

    // The processors the helper begins on, or none to begin anywhere its
    // creator may.
    const cpu_set_t *Beginning() const { return m_away ? &m_beginning : nullptr; }
    // Called on the helper once it runs.
    void TakeBackProcessors() const;

private:
    cpu_set_t m_creators;
    cpu_set_t m_beginning;
    bool m_away = false;
};

// Starts entry(job) on a thread of its own that begins where start says.
// False when no thread can be had.
bool StartHelperThread(void *(*entry)(void *), void *job, const HelperStart &start,
                       pthread_t *thread);

// Threads that work beside this one. Each is joined when the object goes, so
// none outlives the call that made it; work that gets no thread is done at
// once on this one.
template <int Max> class HelperThreads
{
public:
    static constexpr int kMax = Max;

    HelperThreads() = default;
    HelperThreads(const HelperThreads &) = delete;
    HelperThreads &operator=(const HelperThreads &) = delete;
    ~HelperThreads() { Join(); }

    template <typename Work> void Run(Work work)
    {
        if (m_count < kMax) {
            std::unique_ptr<Job<Work>> job;
            try {
                job.reset(new Job<Work>{work, HelperStart()});
            } catch (...) {
                // No copy of the work to hand over: it is done here below.
            }
            if (job &&
                StartHelperThread(&Job<Work>::Enter, job.get(), job->start, &m_threads[m_count])) {
                // The thread owns the job now.
                job.release();
                ++m_count;
                return;
            }
        }
        // No thread to be had: the work is done here instead.
        work();
    }

    // Waits for every thread started so far.
    void Join()
    {
        for (int i = 0; i < m_count; ++i)
            ::pthread_join(m_threads[i], nullptr);
        m_count = 0;
    }

private:
    template <typename Work> struct Job
    {
        Work work;
        HelperStart start;

        // As with a std::thread, work that throws ends the process.
        static void *Enter(void *job) noexcept
        {
            std::unique_ptr<Job> own(static_cast<Job *>(job));
            own->start.TakeBackProcessors();
            own->work();
            return nullptr;
        }
    };

    pthread_t m_threads[kMax] = {};
    int m_count = 0;
};

using Helpers = HelperThreads<4>;

// Runs work(0) to work(shares - 1) side by side, work(0) on this thread and
// the others on at most MaxHelpers threads; every share has ended on return.
template <int MaxHelpers = Helpers::kMax, typename Work>
void RunShares(int shares, const Work &work)
{
    HelperThreads<MaxHelpers> helpers;
    for (int k = 1; k < shares; ++k)
        helpers.Run([&work, k] { work(k); });
    work(0);
}

// How many shares of at least minShare units each a job of units is worth
// cutting into: at most one per core and at most max.
inline int ShareCount(uint64_t units, uint64_t minShare, int max)
{
    const uint64_t wanted = minShare ? units / minShare : units;
    if (wanted <= 1)
        return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min<uint64_t>({wanted, cores, static_cast<uint64_t>(max)}));
}

// The most shares, at most max, for a round that runs while another thread
// keeps one processor busy: one fewer than the processors, so that no share
// waits a whole time slice for one and holds up the round, but never fewer
// than 2 (ShareCount still keeps to one a core).
inline int SharesBesideOneBusy(int max)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(max, std::max(2, cores - 1));
}

} // namespace patchengine
