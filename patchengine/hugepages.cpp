#include "patchengine/hugepages.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>

namespace patchengine {

namespace {

constexpr uintptr_t kPageSize = 4096;

uintptr_t PageAfter(const void *at)
{
    return (reinterpret_cast<uintptr_t>(at) + kPageSize - 1) & ~(kPageSize - 1);
}

} // namespace

void AdviseHugePages(void *data, size_t length)
{
    if (length < kHugePageThreshold)
        return;
    // The advice covers whole pages only.
    const uintptr_t begin = PageAfter(data);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + length;
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

void *AllocateHugePageAligned(size_t length, bool wholeLastPage)
{
    // A last huge page that the buffer would mostly fill is taken whole:
    // its few unused bytes cost less than faulting in the rest page by page.
    const size_t tail = length % kHugePageThreshold;
    const bool whole = wholeLastPage && tail >= kHugePageThreshold / 4 * 3;
    // A length within a huge page of the address space would wrap to a few
    // bytes once rounded up; no memory holds it anyway.
    if (whole && length - tail > SIZE_MAX - kHugePageThreshold)
        return nullptr;
    const size_t taken = whole ? length - tail + kHugePageThreshold : length;
    void *data = nullptr;
    if (::posix_memalign(&data, kHugePageThreshold, taken) != 0)
        return nullptr;
    AdviseHugePages(data, taken);
    return data;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV3_ALLOCATOR_IS_ASAN 1
#endif
#endif

void HandBackFreedMemory()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(HV3_ALLOCATOR_IS_ASAN)
    ::malloc_trim(0);
#endif
}

} // namespace patchengine
