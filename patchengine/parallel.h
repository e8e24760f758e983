// The engine's one way to work on several threads: a parallel-for over
// shares with a thread count that the caller passes. Nothing else in the
// engine starts a thread.
#pragma once

#include <cstdint>
#include <functional>

namespace patchengine {

// How an apply may work; the defaults keep it on the calling thread.
struct ApplyOptions
{
    // The most threads an apply uses at once, the calling one included.
    int threads = 1;
};

// Runs work(0) to work(shares - 1) on at most threads threads, work(0) and
// any share that gets no thread of its own on the calling one; every share
// has ended on return. Work on another thread must not throw.
void ParallelFor(int threads, int shares, const std::function<void(int)> &work);

// How many shares of at least minShare units each a job of units is worth
// cutting into: at most one a thread and at most max.
int ShareCount(uint64_t units, uint64_t minShare, int threads, int max);

} // namespace patchengine
