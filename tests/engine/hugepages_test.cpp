#include "enginetest.h"
#include "patchengine/hugepages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace patchengine;
using enginetest::Bytes;

namespace {

struct Freed
{
    void operator()(uint8_t *p) const { std::free(p); }
};

// A length so close to the end of the address space that its last huge page
// taken whole would wrap around is refused, not served with a few bytes.
TEST(AllocateHugePageAligned, RefusesLengthsWhoseLastPageWouldWrap)
{
    const size_t lengths[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - (kHugePageThreshold / 4 - 1)};
    for (const size_t length : lengths) {
        const std::unique_ptr<uint8_t, Freed> data(
            static_cast<uint8_t *>(AllocateHugePageAligned(length, true)));
        EXPECT_EQ(nullptr, data.get()) << length;
    }
}

} // namespace
