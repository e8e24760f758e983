#include "patchengine/labelmap.h"

#include <gtest/gtest.h>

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
