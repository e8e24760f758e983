#include "patchengine/hugepages.h"

#include <cstdint>
#include <sys/mman.h>

namespace patchengine {

void AdviseHugePages(void *data, size_t length)
{
    if (length < kHugePageThreshold)
        return;
    // The advice covers whole pages only.
    const uintptr_t pageSize = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + length;
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace patchengine
