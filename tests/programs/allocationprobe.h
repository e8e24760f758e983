// Records the largest single allocation request made while a test runs:
// operator new (tables, programs), realloc and posix_memalign (byte
// buffers; the suite is linked with both wrapped).
#pragma once

#include <cstddef>

namespace allocationprobe {

void Reset();
size_t Largest();

} // namespace allocationprobe
