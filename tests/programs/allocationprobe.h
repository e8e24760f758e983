// Records the largest single allocation request made while a test runs:
// operator new (tables, programs), realloc and posix_memalign (byte
// buffers; the suite is linked with both wrapped). Can also make operator new fail on the
// threads that a step starts, to see that their work never lets an
// exception out.
#pragma once

#include <cstddef>

namespace allocationprobe {

void Reset();
size_t Largest();
// While set, operator new throws std::bad_alloc on every thread but the one
// that set it.
void FailOnOtherThreads(bool fail);

} // namespace allocationprobe
