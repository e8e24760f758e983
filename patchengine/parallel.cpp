#include "patchengine/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace patchengine {

void ParallelFor(int threads, int shares, const std::function<void(int)> &work)
{
    if (shares <= 0)
        return;
    const int helpers = std::min(threads, shares) - 1;
    if (helpers <= 0) {
        for (int k = 0; k < shares; ++k)
            work(k);
        return;
    }
    // Share 0 is the calling thread's; each thread then takes the next
    // share not yet taken, so that shares left by a thread that could not
    // start are still done.
    std::atomic<int> next{1};
    const auto take = [&next, shares, &work] {
        for (int k; (k = next.fetch_add(1)) < shares;)
            work(k);
    };
    std::vector<std::thread> started;
    try {
        started.reserve(static_cast<size_t>(helpers));
        for (int i = 0; i < helpers; ++i)
            started.emplace_back(take);
    } catch (const std::system_error &) {
        // Fewer threads: the calling one does the rest.
    } catch (const std::bad_alloc &) {
    }
    try {
        work(0);
        take();
    } catch (...) {
        for (std::thread &thread : started)
            thread.join();
        throw;
    }
    for (std::thread &thread : started)
        thread.join();
}

int ShareCount(uint64_t units, uint64_t minShare, int threads, int max)
{
    const uint64_t wanted = minShare ? units / minShare : units;
    if (wanted <= 1 || threads <= 1 || max <= 1)
        return 1;
    return static_cast<int>(
        std::min<uint64_t>({wanted, static_cast<uint64_t>(threads), static_cast<uint64_t>(max)}));
}

} // namespace patchengine
