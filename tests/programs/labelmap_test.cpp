#include "patchengine/labelmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

using namespace patchengine;

namespace {

std::vector<uint32_t> walk(const LabelMap &labels)
{
    std::vector<uint32_t> rvas;
    for (const auto &entry : labels) {
        EXPECT_EQ(entry.first, entry.second.rva);
        rvas.push_back(entry.first);
    }
    return rvas;
}

std::vector<uint32_t> keys(const std::map<uint32_t, Label *> &reference)
{
    std::vector<uint32_t> rvas;
    for (const auto &entry : reference)
        rvas.push_back(entry.first);
    return rvas;
}

// The RVA whose hash is h: the hash multiplies by an odd constant, which
// has an inverse modulo 2^32 (Newton's iteration, 3 more exact bits per
// step and then doubling).
uint32_t rvaWithHash(uint32_t h)
{
    const uint32_t a = LabelMap::Hash(1);
    uint32_t inverse = a;
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - a * inverse;
    return h * inverse;
}

TEST(LabelMap, FindsWhatItMadeAndWalksByRva)
{
    LabelMap labels;
    std::map<uint32_t, Label *> reference;
    std::mt19937 random(7);
    // Rounds of lookups with walks in between, so that a walk sorts labels
    // made after an earlier walk.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; ++i) {
            // A small range, so that many lookups find a label already made.
            const uint32_t rva = random() % 30000 * 5 + 0x400000;
            Label *label = labels.FindOrMake(rva);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->rva, rva);
            const auto known = reference.emplace(rva, label);
            if (known.second) {
                EXPECT_EQ(label->index, -1);
                EXPECT_EQ(label->count, 0);
            } else {
                ASSERT_EQ(label, known.first->second) << "label moved: " << rva;
            }
            ++label->count;
        }
        EXPECT_EQ(labels.size(), reference.size());
        EXPECT_EQ(walk(labels), keys(reference));
    }
    EXPECT_FALSE(labels.UsesOrderedIndex());

    std::vector<uint32_t> backward;
    for (auto entry = labels.rbegin(); entry != labels.rend(); ++entry)
        backward.push_back(entry->first);
    const std::vector<uint32_t> forward = keys(reference);
    EXPECT_EQ(backward, std::vector<uint32_t>(forward.rbegin(), forward.rend()));
}

TEST(LabelMap, CollidingRvasMoveToTheOrderedIndexAndKeepTheirLabels)
{
    LabelMap labels;
    std::map<uint32_t, Label *> reference;
    // The top 20 bits of every hash agree, so every RVA has the same home
    // slot in any index of up to 2^20 slots.
    for (uint32_t k = 0; k < 300; ++k) {
        const uint32_t rva = rvaWithHash(0xABCDE000u | k);
        Label *label = labels.FindOrMake(rva);
        ASSERT_NE(label, nullptr);
        reference.emplace(rva, label);
    }
    EXPECT_TRUE(labels.UsesOrderedIndex());
    for (const auto &entry : reference)
        EXPECT_EQ(labels.FindOrMake(entry.first), entry.second);
    EXPECT_EQ(labels.size(), 300u);
    EXPECT_EQ(walk(labels), keys(reference));
}

// Labels made in ascending order are indexed only when a lookup needs them:
// on both indexes, lookups, removals and labels not above the others must
// behave as with labels made one by one.
TEST(LabelMap, LabelsMadeAboveAreFoundRemovedAndWalked)
{
    for (int variant = 0; variant < 4; ++variant) {
        const bool colliding = (variant & 1) != 0, reserved = (variant & 2) != 0;
        SCOPED_TRACE(::testing::Message() << colliding << reserved);
        std::vector<uint32_t> rvas;
        for (uint32_t k = 0; k < 300; ++k)
            rvas.push_back(colliding ? rvaWithHash(0x12345000u | k) : 0x1000 + 4 * k);
        std::sort(rvas.begin(), rvas.end());
        LabelMap labels;
        std::map<uint32_t, Label *> reference;
        // One label made by a lookup first, below the others.
        reference.emplace(rvas[0], labels.FindOrMake(rvas[0]));
        // Room made at once changes nothing.
        if (reserved)
            labels.ReserveAbove(rvas.size());
        for (uint32_t k = 1; k < rvas.size(); ++k) {
            Label *label = labels.MakeAbove(rvas[k], static_cast<int32_t>(k % 3));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->rva, rvas[k]);
            reference.emplace(rvas[k], label);
        }
        // Not above the others: counted on the label there is.
        EXPECT_EQ(labels.MakeAbove(rvas[4], 5), reference[rvas[4]]);
        EXPECT_EQ(reference[rvas[4]]->count, 6);
        labels.RemoveIf([](const Label &label) { return label.count == 2; });
        for (uint32_t k = 1; k < rvas.size(); ++k) {
            if (k % 3 == 2)
                reference.erase(rvas[k]);
        }
        EXPECT_EQ(walk(labels), keys(reference));
        for (const auto &entry : reference)
            EXPECT_EQ(labels.FindOrMake(entry.first), entry.second);
        EXPECT_EQ(labels.UsesOrderedIndex(), colliding);
        Label *again = labels.FindOrMake(rvas[2]);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->count, 0);
        EXPECT_EQ(labels.size(), reference.size() + 1);
    }
}

TEST(SortByHighHalf, AgreesWithAStableSort)
{
    struct Range
    {
        uint32_t low;
        uint32_t bits;
    };
    const Range ranges[] = {{0, 32}, {0x400000, 24}, {0x1000, 11}, {0xFFFFF000u, 12}, {7, 1}};
    std::mt19937 random(11);
    for (const Range &range : ranges) {
        SCOPED_TRACE(range.bits);
        std::vector<uint64_t> keys(5000);
        for (uint32_t i = 0; i < keys.size(); ++i) {
            // Few distinct high halves at the small widths, so that ties are kept in order.
            const uint64_t span = range.bits == 32 ? uint64_t{1} << 32 : uint64_t{1} << range.bits;
            keys[i] = uint64_t{static_cast<uint32_t>(range.low + random() % span)} << 32 | i;
        }
        std::vector<uint64_t> expected = keys;
        std::stable_sort(expected.begin(), expected.end(),
                         [](uint64_t a, uint64_t b) { return (a >> 32) < (b >> 32); });
        std::vector<uint64_t> other(keys.size());
        const uint64_t *sorted =
            SortByHighHalf(keys.data(), other.data(), keys.size(), range.low, range.bits);
        EXPECT_EQ(std::vector<uint64_t>(sorted, sorted + keys.size()), expected);
    }
}

// Each case runs on both indexes: the hash index, and the ordered one that
// colliding RVAs bring in.
class LabelMapRemoveTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(LabelMapRemoveTest, RemovedLabelsLeaveTheWalkAndComeBackNew)
{
    const bool colliding = GetParam();
    LabelMap labels;
    std::vector<uint32_t> rvas;
    for (uint32_t k = 0; k < 200; ++k)
        rvas.push_back(colliding ? rvaWithHash(0x12345000u | k) : 0x1000 + 4 * k);
    for (uint32_t k = 0; k < rvas.size(); ++k) {
        Label *label = labels.FindOrMake(rvas[k]);
        ASSERT_NE(label, nullptr);
        label->count = static_cast<int32_t>(k % 3);
    }
    EXPECT_EQ(labels.UsesOrderedIndex(), colliding);
    const Label *kept = labels.FindOrMake(rvas[2]);
    labels.RemoveIf([](const Label &label) { return label.count == 0; });

    std::map<uint32_t, Label *> expected;
    for (uint32_t k = 0; k < rvas.size(); ++k) {
        if (k % 3 != 0)
            expected.emplace(rvas[k], nullptr);
    }
    EXPECT_EQ(walk(labels), keys(expected));
    EXPECT_EQ(labels.FindOrMake(rvas[2]), kept);
    // Every kept label is still found after the removals shifted the index.
    for (uint32_t k = 0; k < rvas.size(); ++k) {
        if (k % 3 != 0) {
            EXPECT_EQ(labels.FindOrMake(rvas[k])->count, static_cast<int32_t>(k % 3)) << k;
        }
    }
    Label *again = labels.FindOrMake(rvas[3]);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->count, 0);
    EXPECT_EQ(labels.size(), expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Indexes, LabelMapRemoveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Ordered" : "Hashed";
                         });

} // namespace
