// Advice for large fresh buffers that are written from end to end.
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

} // namespace patchengine
