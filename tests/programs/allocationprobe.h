// Records the largest single allocation request made while a test runs:
// operator new (tables, programs) and realloc (byte buffers; the suite is
// linked with realloc wrapped).
#pragma once

#include <cstddef>

namespace allocationprobe {

void Reset();
size_t Largest();

} // namespace allocationprobe
