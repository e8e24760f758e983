/*
 * Keeps the largest single allocation request seen by the process in one atomic maximum. The
 * global operator new and delete are replaced to go through malloc and free, and the
 * linker-wrapped realloc and posix_memalign are routed the same way, so every path notes its size
 * before allocating. A test calls Reset before the work it measures and reads Largest afterwards.
 */
#include "allocationprobe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_largest{0};

void record(size_t size)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen, so the loop retries until the stored value is
    // at least size; recording 64 and then 32 leaves 64.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void *allocate(size_t size)
{
    record(size);
    // A request of zero is still recorded as 0 but asks malloc for one byte, so operator new never
    // sees a null result for it and throws bad_alloc.
    return std::malloc(size ? size : 1);
}

} // namespace

namespace allocationprobe {

void Reset()
{
    g_largest.store(0, std::memory_order_relaxed);
}

size_t Largest()
{
    return g_largest.load(std::memory_order_relaxed);
}

} // namespace allocationprobe

// The __real_ names resolve, under the linker's wrap option, to the library's own functions that
// the __wrap_ versions below forward to.
extern "C" void *__real_realloc(void *pointer, size_t size);
extern "C" int __real_posix_memalign(void **pointer, size_t alignment, size_t size);

extern "C" void *__wrap_realloc(void *pointer, size_t size)
{
    record(size);
    return __real_realloc(pointer, size);
}

extern "C" int __wrap_posix_memalign(void **pointer, size_t alignment, size_t size)
{
    record(size);
    return __real_posix_memalign(pointer, alignment, size);
}

void *operator new(size_t size)
{
    if (void *p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

// Every pointer here came from malloc through allocate, so free is its matching release.
void operator delete(void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete(void *pointer, size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, size_t) noexcept
{
    std::free(pointer);
}
