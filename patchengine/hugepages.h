// Advice for large fresh buffers that are written from end to end, and for
// memory that large steps leave behind.
#pragma once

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

// The allocator keeps freed blocks below its mapping threshold for reuse, and
// the megabytes one step frees rarely fit what the next one allocates: this
// hands them back to the system. Nothing under AddressSanitizer, whose own
// allocator holds every block; trimming the C library's allocator from a pool
// thread there, before anything else used it, aborted a process at exit.
void HandBackFreedMemory();

} // namespace patchengine
