// Advice for large fresh buffers that are written from end to end, and for
// memory that large steps leave behind.
#pragma once

#include "patchengine/helpers.h"

#include <atomic>
#include <cstddef>

namespace patchengine {

// From this size on, a buffer is worth backing with huge pages.
constexpr size_t kHugePageThreshold = size_t{2} << 20;

// Touching a large fresh buffer page by page costs more than filling it;
// asking for transparent huge pages takes most of those faults away. Only a
// hint: the kernel may ignore it, and buffers below the threshold are left
// alone.
void AdviseHugePages(void *data, size_t length);

// A fresh buffer of length bytes at least the threshold, for free(). It
// starts on a huge page's boundary, so that its pages are backed as huge
// ones wherever the allocator puts it, and gets the advice. With
// wholeLastPage, for a buffer that is written from end to end, it gets the
// whole of a last huge page that it would mostly fill. None when out of
// memory.
void *AllocateHugePageAligned(size_t length, bool wholeLastPage);

// Faults in the pages of a buffer that is about to be written from its front,
// last page first, so that the writer finds them ready instead of waiting for
// each; stops once stop is set, and at the first refusal (kernels before 5.14
// do not know the advice). Only the buffer's own pages are touched, and their
// contents stay as they are.
void PrefaultFromTheEnd(void *data, size_t length, const std::atomic<bool> &stop);

// Faults in the pages of a buffer that a writer is about to fill from its
// front, from the front too, a quarter megabyte at a time: faulting them in
// costs a helper less than half of what the writer's own page faults would
// cost it, and the helper soon runs ahead. Stops once stop is set; false at
// the first refusal (kernels before 5.14 do not know the advice). Only the
// buffer's own pages are touched, and their contents stay as they are.
bool PrefaultFromTheFront(void *data, size_t length, const std::atomic<bool> &stop);

// Stretches of fresh memory that a writer is about to fill one after the
// other, for a helper to fault in ahead of it (PrefaultFromTheFront).
class PrefaultList
{
public:
    // False, leaving the stretch out, once the list is full.
    bool Add(void *data, size_t length);
    // Goes through the stretches in order until stop is set or the kernel
    // refuses.
    void Prefault(const std::atomic<bool> &stop) const;

private:
    static constexpr int kMaxStretches = 32;
    void *m_data[kMaxStretches] = {};
    size_t m_length[kMaxStretches] = {};
    int m_count = 0;
};

// A helper that faults memory in ahead of a writer, and the flag that stops
// it: when it goes, however the writer leaves, the flag is set and the
// helper joined, so that the helper never reads a flag that has gone.
struct PrefaultStop
{
    std::atomic<bool> stop{false};
    HelperThreads<1> helper;
    ~PrefaultStop()
    {
        stop = true;
        helper.Join();
    }
};

// The allocator keeps freed blocks below its mapping threshold for reuse, and
// the megabytes one step frees rarely fit what the next one allocates: this
// hands them back to the system. Nothing under AddressSanitizer, whose own
// allocator holds every block; trimming the C library's allocator from a pool
// thread there, before anything else used it, aborted a process at exit.
void HandBackFreedMemory();

} // namespace patchengine
