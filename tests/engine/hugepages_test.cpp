#include "enginetest.h"
#include "patchengine/hugepages.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Faulting pages in ahead of a writer changes none of the bytes already
// there, fresh or written, at either end of the buffer.
TEST(PrefaultFromTheEnd, LeavesTheContentsAlone)
{
    const size_t size = (9u << 20) + 123;
    std::unique_ptr<uint8_t[], Freed> buffer(static_cast<uint8_t *>(std::malloc(size)));
    ASSERT_TRUE(buffer);
    AdviseHugePages(buffer.get(), size);
    for (size_t i = 0; i < size; i += 4096 * 3)
        buffer[i] = static_cast<uint8_t>(i / 4096);
    buffer[size - 1] = 0xAB;
    const std::atomic<bool> stop{false};
    PrefaultFromTheEnd(buffer.get() + 1, size - 1, stop);
    for (size_t i = 0; i < size - 1; i += 4096 * 3)
        ASSERT_EQ(static_cast<uint8_t>(i / 4096), buffer[i]) << i;
    EXPECT_EQ(0xAB, buffer[size - 1]);
}

// A buffer smaller than one step, or a stop set before the start, is left
// alone without any call that could fail.
TEST(PrefaultFromTheEnd, SmallBuffersAndStopsDoNothing)
{
    Bytes small(100, 7);
    const std::atomic<bool> stop{false}, stopped{true};
    PrefaultFromTheEnd(small.data(), small.size(), stop);
    PrefaultFromTheEnd(nullptr, 0, stop);
    Bytes large(3u << 20, 9);
    PrefaultFromTheEnd(large.data(), large.size(), stopped);
    EXPECT_EQ(Bytes(100, 7), small);
    EXPECT_EQ(Bytes(3u << 20, 9), large);
}

// Stretches faulted in from their fronts keep their bytes, wherever they
// start and end; a stop set before the start, or an empty stretch, touches
// nothing; a full list leaves further stretches out.
TEST(PrefaultList, LeavesTheContentsAlone)
{
    const size_t size = (3u << 20) + 4321;
    Bytes first(size), second(5000);
    for (size_t i = 0; i < size; ++i)
        first[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<uint8_t>(i);
    const Bytes firstBefore = first, secondBefore = second;
    PrefaultList fresh;
    EXPECT_TRUE(fresh.Add(first.data() + 3, size - 5));
    EXPECT_TRUE(fresh.Add(nullptr, 0));
    EXPECT_TRUE(fresh.Add(second.data(), second.size()));
    fresh.Prefault(std::atomic<bool>{true});
    fresh.Prefault(std::atomic<bool>{false});
    EXPECT_TRUE(PrefaultFromTheFront(first.data() + 1, size - 1, std::atomic<bool>{false}));
    EXPECT_EQ(firstBefore, first);
    EXPECT_EQ(secondBefore, second);

    PrefaultList full;
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(full.Add(second.data(), second.size()));
    EXPECT_FALSE(full.Add(second.data(), second.size()));
    full.Prefault(std::atomic<bool>{false});
    EXPECT_EQ(secondBefore, second);
}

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

// A writer that leaves while its helper is still faulting memory in, at any
// step, stops the helper and waits for it before the flag it reads goes.
TEST(PrefaultStop, JoinsItsHelperBeforeTheFlagGoes)
{
    const size_t size = size_t{64} << 20;
    const std::unique_ptr<uint8_t, Freed> fresh(static_cast<uint8_t *>(std::malloc(size)));
    ASSERT_TRUE(fresh);
    PrefaultList stretches;
    ASSERT_TRUE(stretches.Add(fresh.get(), size));
    bool finished = false;
    {
        PrefaultStop written;
        written.helper.Run([stretches, &written, &finished] {
            stretches.Prefault(written.stop);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

} // namespace
