/*
 * Tests the bounds-checked little-endian reads of RegionReader, the bulk skip of the rel32 operand
 * scanner, the header verdict and length handling of the Disassembler base class, and RangeIndex
 * lookups. Each test either checks exact values on a small fixed region or table, or compares the
 * code under test with a plain reference walk over seeded random inputs. The random inputs use
 * fixed seeds, so a failure repeats, and the streamed round and position locate it. The
 * parameterized suites name each case through caseName from the NamedCase part of its parameter.
 */
#include "programfixtures.h"

#include "patchengine/disassembler.h"
#include "patchengine/rangeindex.h"
#include "patchengine/regionreader.h"
#include "patchengine/rel32operand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace patchengine;
using programfixtures::NamedCase;

namespace {

// Each byte equals its offset plus one, so a little-endian result shows which bytes it came from:
// ReadU32 at 1 takes bytes 0x02..0x05 and gives 0x05040302.
const uint8_t kRegion[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                             0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

TEST(RegionReader, ReadsLittleEndianValuesUpToTheLastByte)
{
    const RegionReader reader(kRegion, sizeof kRegion);
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    // Offset 15 is the last byte, and the U16 at 14 ends exactly at the end, so the end bound is
    // inclusive of a read that just fits.
    ASSERT_TRUE(reader.ReadU8(15, &u8));
    EXPECT_EQ(u8, 0x10);
    ASSERT_TRUE(reader.ReadU16(14, &u16));
    EXPECT_EQ(u16, 0x100F);
    ASSERT_TRUE(reader.ReadU32(1, &u32));
    EXPECT_EQ(u32, 0x05040302u);
    ASSERT_TRUE(reader.ReadU64(8, &u64));
    EXPECT_EQ(u64, 0x100F0E0D0C0B0A09u);

    struct Pair
    {
        uint16_t a;
        uint16_t b;
    } pair;
    // The struct is filled from bytes 12..15; the expected halves assume the host lays out each
    // uint16_t little-endian, as on the usual test machines.
    ASSERT_TRUE(reader.ReadStruct(12, &pair));
    EXPECT_EQ(pair.a, 0x0E0D);
    EXPECT_EQ(pair.b, 0x100F);
    EXPECT_EQ(reader.PointerTo(4, 12), kRegion + 4);
    // A zero-length span at offset 16 is inside, and the pointer returned is the one-past-end
    // pointer of the region.
    EXPECT_EQ(reader.PointerTo(16, 0), kRegion + 16);
}

struct OutsideCase : NamedCase
{
    uint64_t offset;
    // The test switches on this width; any value other than 1, 2 or 4 goes to the 8-byte read.
    unsigned size; // 1, 2, 4 or 8
};

// Each case is out of bounds only when 64-bit offsets are neither truncated nor allowed to wrap:
// 0x100000000 truncates to 0, 0xFFFFFFFFFFFFFFFC plus 4 wraps to 0, 0xFFFFFFFFFFFFFFFE plus 8
// wraps to 6, and 0xFFFFFFFE plus 4 wraps to 2 in 32 bits.
const OutsideCase kOutside[] = {
    {{"U8AtEnd"}, 16, 1},
    {{"U16OverEnd"}, 15, 2},
    {{"U32OverEnd"}, 13, 4},
    {{"U64OverEnd"}, 9, 8},
    {{"HighHalfSet"}, 0x100000000, 4},
    {{"HighHalfSetLowHalfInside"}, 0x100000004, 1},
    {{"WrapsToZero"}, 0xFFFFFFFFFFFFFFFC, 4},
    {{"WrapsIntoRegion"}, 0xFFFFFFFFFFFFFFFE, 8},
    {{"LastOffset"}, 0xFFFFFFFFFFFFFFFF, 1},
    {{"ThirtyTwoBitWrap"}, 0xFFFFFFFE, 4},
};

class RegionReaderOutsideTest : public ::testing::TestWithParam<OutsideCase>
{
};

TEST_P(RegionReaderOutsideTest, FailsAndLeavesTheOutputAlone)
{
    const OutsideCase &c = GetParam();
    const RegionReader reader(kRegion, sizeof kRegion);
    EXPECT_FALSE(reader.Contains(c.offset, c.size));
    EXPECT_EQ(reader.PointerTo(c.offset, c.size), nullptr);
    // Outputs are preset to a pattern so the test can see that a failed read wrote nothing.
    uint64_t value = 0xAAAA;
    bool read = false;
    switch (c.size) {
    case 1: {
        uint8_t v = 0xAA;
        read = reader.ReadU8(c.offset, &v);
        EXPECT_EQ(v, 0xAA);
        break;
    }
    case 2: {
        uint16_t v = 0xAAAA;
        read = reader.ReadU16(c.offset, &v);
        EXPECT_EQ(v, 0xAAAA);
        break;
    }
    case 4: {
        uint32_t v = 0xAAAA;
        read = reader.ReadU32(c.offset, &v);
        EXPECT_EQ(v, 0xAAAAu);
        break;
    }
    default:
        read = reader.ReadU64(c.offset, &value);
        EXPECT_EQ(value, 0xAAAAu);
    }
    EXPECT_FALSE(read);
}

INSTANTIATE_TEST_SUITE_P(Offsets, RegionReaderOutsideTest, ::testing::ValuesIn(kOutside),
                         enginetest::caseName<::testing::TestParamInfo<OutsideCase>>);

struct TableCase : NamedCase
{
    uint64_t offset;
    uint64_t count;
    uint64_t entrySize;
    // The expected answer of ContainsTable for count entries of entrySize bytes starting at
    // offset.
    bool inside;
};

// Zero bytes of table are inside at offset 16 but not at 17, and a zero entry size makes any count
// empty. 0x8000000000000000 times 2 wraps to 0, and 0x100000001 times 0x100000000 wraps to
// 0x100000000, so the product must not be computed naively in 64 bits.
const TableCase kTables[] = {
    {{"FillsTheRegion"}, 0, 2, 8, true},
    {{"OneEntryTooMany"}, 0, 3, 8, false},
    {{"EndsAtTheEnd"}, 12, 2, 2, true},
    {{"EmptyAtTheEnd"}, 16, 0, 40, true},
    {{"EmptyPastTheEnd"}, 17, 0, 40, false},
    {{"EmptyEntries"}, 3, 0xFFFFFFFF, 0, true},
    {{"ProductWrapsTo0"}, 0, 0x8000000000000000, 2, false},
    {{"ProductWrapsSmall"}, 0, 0x100000001, 0x100000000, false},
    {{"OffsetWraps"}, 0xFFFFFFFFFFFFFFF0, 1, 0x20, false},
    {{"CountOfSixteenBits"}, 8, 0xFFFF, 40, false},
};

class RegionReaderTableTest : public ::testing::TestWithParam<TableCase>
{
};

TEST_P(RegionReaderTableTest, ChecksWithoutOverflow)
{
    const TableCase &c = GetParam();
    const RegionReader reader(kRegion, sizeof kRegion);
    EXPECT_EQ(reader.ContainsTable(c.offset, c.count, c.entrySize), c.inside);
}

INSTANTIATE_TEST_SUITE_P(Tables, RegionReaderTableTest, ::testing::ValuesIn(kTables),
                         enginetest::caseName<::testing::TestParamInfo<TableCase>>);

// The bulk skip stops exactly where the form test first finds a form: in
// regions made of the bytes the forms are built from, of every length up to
// a few blocks, so that forms straddle blocks and the short tail.
TEST(Rel32Operand, NextStartIsTheFirstPositionWithAForm)
{
    const uint8_t alphabet[] = {0xE8, 0xE9, 0xFF, 0x15, 0x25, 0x0F, 0x80, 0x84, 0x8A,
                                0x8B, 0x8D, 0x8F, 0x48, 0x49, 0x05, 0x04, 0x35, 0x00};
    // Lengths run from 0 to 79.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> region(random() % 80);
        // Sparse rounds leave long stretches without a form.
        const bool sparse = round % 2 == 0;
        for (uint8_t &byte : region)
            byte = sparse && random() % 8 != 0 ? 0x90 : alphabet[random() % sizeof alphabet];
        const RegionReader reader(region.data(), static_cast<uint32_t>(region.size()));
        // from also takes the value region.size(), where the expected start is the end itself.
        for (uint32_t from = 0; from <= region.size(); ++from) {
            uint32_t expected = from;
            Rel32Operand operand;
            // Reference answer: try the form test at each position in turn until it matches or the
            // region ends.
            while (expected < region.size() && !FindRel32Operand(reader, expected, &operand))
                ++expected;
            ASSERT_EQ(NextRel32OperandStart(reader, from), expected) << round << " " << from;
        }
    }
}

// Accepts a region that starts with "OK" and claims the first four bytes.
class TestDisassembler : public Disassembler
{
public:
    TestDisassembler(const uint8_t *start, uint32_t length) : Disassembler(start, length) {}
    using Disassembler::PointerAt;
    using Disassembler::Region;
    using Disassembler::ShrinkLength;

    bool ReadHeader() override
    {
        uint16_t magic;
        // ReadU16 reads little-endian, so the bytes 'O','K' give 'K' << 8 | 'O'.
        if (!Region().ReadU16(0, &magic) || magic != ('K' << 8 | 'O'))
            return Reject("No magic");
        ShrinkLength(4);
        return Accept();
    }
    // Disassembly succeeds only after an accepted header has cleared the failure text.
    bool DisassembleInto(DisassembledProgram &) override { return !failureText; }
    const uint8_t *End() const { return end; }
};

TEST(Disassembler, HeaderVerdictAndLength)
{
    const uint8_t bytes[8] = {'O', 'K', 0, 0, 0, 0, 0, 0};
    TestDisassembler accepted(bytes, sizeof bytes);
    // Before ReadHeader the verdict is the "uninitialized" text and the kind is UNKNOWN.
    EXPECT_STREQ(accepted.FailureText(), "uninitialized");
    EXPECT_EQ(accepted.GetExecutableKind(), UNKNOWN);
    EXPECT_EQ(accepted.Length(), 8u);
    ASSERT_TRUE(accepted.ReadHeader());
    EXPECT_EQ(accepted.FailureText(), nullptr);
    EXPECT_EQ(accepted.Length(), 4u);
    accepted.ShrinkLength(6);
    // ShrinkLength never grows the length: 6 after 4 leaves 4.
    EXPECT_EQ(accepted.Length(), 4u);
    // The region stays the one given at construction.
    EXPECT_EQ(accepted.End(), bytes + 8);
    EXPECT_EQ(accepted.Region().Size(), 8u);
    EXPECT_EQ(accepted.PointerAt(5), bytes + 5);

    // Starting one byte in, the first two bytes are 'K', 0, so the magic fails; Reject leaves the
    // length at 7.
    TestDisassembler refused(bytes + 1, 7);
    EXPECT_FALSE(refused.ReadHeader());
    EXPECT_STREQ(refused.FailureText(), "No magic");
    EXPECT_EQ(refused.Length(), 7u);
    TestDisassembler empty(bytes, 0);
    // An empty region fails the 2-byte read, so it is rejected as well.
    EXPECT_FALSE(empty.ReadHeader());
}

// ---------------------------------------------------------------- range index

struct TableRange
{
    uint64_t begin;
    // Both fields are 64-bit so ranges can begin or end above 2^32.
    uint64_t size;
};

// The answer of a walk over the table in order.
bool firstHolder(const std::vector<TableRange> &table, uint32_t value, uint32_t *position)
{
    for (uint32_t i = 0; i < table.size(); ++i) {
        // Comparing value - begin with size avoids computing begin + size, which can wrap; a size
        // of 0 holds nothing.
        if (value >= table[i].begin && value - table[i].begin < table[i].size) {
            *position = i;
            return true;
        }
    }
    return false;
}

RangeIndex indexOf(const std::vector<TableRange> &table)
{
    // Every range is added before Build, and the index is queried only afterwards.
    RangeIndex index;
    for (const TableRange &range : table)
        EXPECT_TRUE(index.Add(range.begin, range.size));
    EXPECT_TRUE(index.Build());
    return index;
}

TEST(RangeIndex, FindsTheFirstRangeInTableOrder)
{
    // Overlaps are settled by table order: 0x1080 lies in ranges 1 and 2 and gives 1, 0x1180 is
    // past the end of range 2 and falls to 3, and from 0xFFFFFF00 range 4 takes over from range 6.
    // No 32-bit value reaches range 5.
    const std::vector<TableRange> table = {
        {0x2000, 0},              // 0: empty, holds nothing
        {0x1000, 0x100},          // 1
        {0x1080, 0x100},          // 2: its first half lies in range 1
        {0x0F00, 0x1000},         // 3: under both
        {0xFFFFFF00, 0x1000},     // 4: runs past 2^32
        {0x100000000, 0x10},      // 5: above every 32-bit number
        {0x80000000, UINT64_MAX}, // 6: its end would wrap
    };
    const RangeIndex index = indexOf(table);
    const struct
    {
        uint32_t value;
        int position; // -1: none
    } kQueries[] = {
        {0x0EFF, -1},    {0x0F00, 3},     {0x0FFF, 3},     {0x1000, 1},      {0x107F, 1},
        {0x1080, 1},     {0x10FF, 1},     {0x1100, 2},     {0x117F, 2},      {0x1180, 3},
        {0x1EFF, 3},     {0x1F00, -1},    {0x2000, -1},    {0x7FFFFFFF, -1}, {0x80000000, 6},
        {0xFFFFFEFF, 6}, {0xFFFFFF00, 4}, {0xFFFFFFFF, 4},
    };
    for (const auto &query : kQueries) {
        // The position must stay 0xDEAD when nothing holds the value.
        uint32_t position = 0xDEAD;
        EXPECT_EQ(index.FindFirst(query.value, &position), query.position >= 0)
            << std::hex << query.value;
        EXPECT_EQ(index.Holds(query.value), query.position >= 0) << std::hex << query.value;
        const uint32_t expected = query.position >= 0 ? uint32_t(query.position) : 0xDEADu;
        EXPECT_EQ(position, expected) << std::hex << query.value;
    }
}

TEST(RangeIndex, EmptyTableHoldsNothing)
{
    const RangeIndex index = indexOf({});
    EXPECT_FALSE(index.Holds(0));
    EXPECT_FALSE(index.Holds(0xFFFFFFFF));
}

TEST(RangeIndex, AgreesWithAWalkOverRandomTables)
{
    std::mt19937 random(12);
    for (int round = 0; round < 200; ++round) {
        // Up to 39 ranges start below 0x400 and end by 0x4FE; about a quarter are empty, and
        // values up to 0x5FF also probe past every end.
        std::vector<TableRange> table(random() % 40);
        for (TableRange &range : table) {
            range.begin = random() % 0x400;
            range.size = random() % 4 == 0 ? 0 : random() % 0x100;
        }
        const RangeIndex index = indexOf(table);
        for (uint32_t value = 0; value < 0x600; ++value) {
            uint32_t expected = 0, found = 0;
            const bool held = firstHolder(table, value, &expected);
            ASSERT_EQ(index.FindFirst(value, &found), held) << round << " " << value;
            ASSERT_EQ(index.Holds(value), held) << round << " " << value;
            if (held) {
                ASSERT_EQ(found, expected) << round << " " << value;
                // Every value of the piece around it has the same answer.
                uint64_t low = 0, high = 0;
                // This form also returns the piece [low, high) around the value. The first holder
                // found by the reference walk must be the same at both ends of the piece.
                ASSERT_TRUE(index.FindFirst(value, &found, &low, &high));
                ASSERT_TRUE(low <= value && value < high) << round << " " << value;
                for (const uint64_t edge : {low, high - 1}) {
                    ASSERT_TRUE(firstHolder(table, static_cast<uint32_t>(edge), &expected));
                    ASSERT_EQ(found, expected) << round << " " << edge;
                }
            }
        }
    }
}

} // namespace
