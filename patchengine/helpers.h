// Threads that work beside the calling one, for the steps that split their
// work into shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>

namespace patchengine {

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
            try {
                m_threads[m_count] = std::thread(work);
                ++m_count;
                return;
            } catch (...) {
                // No thread to be had: the work is done here instead.
            }
        }
        work();
    }

    // Waits for every thread started so far.
    void Join()
    {
        for (int i = 0; i < m_count; ++i)
            m_threads[i].join();
        m_count = 0;
    }

private:
    std::thread m_threads[kMax];
    int m_count = 0;
};

using Helpers = HelperThreads<4>;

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

} // namespace patchengine
