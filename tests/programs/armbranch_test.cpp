/*
 * Tests CompressArmBranch and DecompressArmBranch for each ARM and Thumb branch kind. Every op a
 * kind's pattern admits must round-trip through a 16-bit compressed op and a relative value. Fixed
 * cases must give exact bits, changing only the relative value must move the target, and kinds
 * outside the known ones must fail without touching the outputs.
 */
#include "enginetest.h"
#include "patchengine/armbranch.h"
#include "programfixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace patchengine;

namespace {

using programfixtures::NamedCase;

struct KindCase : NamedCase
{
    ArmBranchKind kind;
    uint32_t fixedMask; // bits that the scan's pattern fixes
    uint32_t fixedBits;
    uint32_t opLimit; // ops are below this (16-bit ops)
};

// Every op that the ARM disassembler would accept for the kind.
std::vector<uint32_t> acceptedOps(const KindCase &c)
{
    std::vector<uint32_t> ops;
    // A nonzero limit marks a 16-bit kind, whose ops are listed exhaustively; ThumbBcond, with
    // mask 0xF000 and bits 0xD000 below 0x10000, gives all 4096 ops 0xD000 to 0xDFFF.
    if (c.opLimit) {
        for (uint32_t op = 0; op < c.opLimit; ++op) {
            if ((op & c.fixedMask) == c.fixedBits)
                ops.push_back(op);
        }
        return ops;
    }
    // 32-bit kinds are too wide to list, so a fixed seed gives 200000 repeatable samples.
    std::mt19937 random(20090218);
    while (ops.size() < 200000) {
        // Random bits fill the free positions and the pattern's fixed bits are forced in.
        const uint32_t op = (random() & ~c.fixedMask) | c.fixedBits;
        // Thumb-2: bits 14 and 12 tell BL/B.W/BLX (some set) from B<cond>.W (both clear).
        if (c.kind == THUMB2_BL && (op & 0x5000) == 0)
            continue;
        ops.push_back(op);
    }
    return ops;
}

// Thumb2Bcond adds 0x5000 to the mask but not to the bits, fixing bits 14 and 12 clear, the very
// ops the Thumb2Bl sampling rejects.
const KindCase kKinds[] = {
    {"ThumbBcond", THUMB_BCOND, 0xF000, 0xD000, 0x10000},
    {"ThumbB", THUMB_B, 0xF800, 0xE000, 0x10000},
    {"ArmB", ARM_B, 0x0E000000, 0x0A000000, 0},
    {"Thumb2Bl", THUMB2_BL, 0xF8008000, 0xF0008000, 0},
    {"Thumb2Bcond", THUMB2_BCOND, 0xF8008000 | 0x5000, 0xF0008000, 0},
};

class ArmBranchKindTest : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(ArmBranchKindTest, EveryAcceptedOpComesBack)
{
    const KindCase &c = GetParam();
    std::mt19937 random(7);
    for (uint32_t op : acceptedOps(c)) {
        // A random RVA per op shows the round trip holds wherever the op lies.
        const uint32_t rva = random();
        uint16_t compressed;
        uint32_t relative;
        ASSERT_TRUE(CompressArmBranch(c.kind, op, rva, &compressed, &relative));
        // The compressed op's top nibble is the kind plus one, as kKnown shows: ThumbBcond
        // compressions start 0x1 and Thumb2Bcond ones 0x5.
        ASSERT_EQ(compressed >> 12, c.kind + 1u) << std::hex << op;
        uint32_t rebuilt;
        ASSERT_TRUE(DecompressArmBranch(c.kind, compressed, relative, &rebuilt));
        ASSERT_EQ(rebuilt, op) << std::hex << "op " << op << " rva " << rva;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArmBranchKindTest, ::testing::ValuesIn(kKinds),
                         enginetest::caseName<::testing::TestParamInfo<KindCase>>);

struct KnownCase : NamedCase
{
    ArmBranchKind kind;
    uint32_t op;
    uint32_t rva;
    uint16_t compressed;
    uint32_t relative;
};

// The relative value is the target's distance from the op: a branch to itself gives 0, and
// ThumbBcondBack's imm8 0xED is -19 halfwords, -38 bytes, plus the 4 of the Thumb PC, so -34,
// 0xFFFFFFDE.
const KnownCase kKnown[] = {
    {"ThumbBcondToSelf", THUMB_BCOND, 0xD0FE, 0x8000, 0x10D0, 0},
    {"ThumbBcondBack", THUMB_BCOND, 0xD0ED, 0x8022, 0x10D0, 0xFFFFFFDE},
    {"ThumbBBack", THUMB_B, 0xE7F0, 0x801C, 0x201C, 0xFFFFFFE4},
    {"ArmBlForward", ARM_B, 0xEB000074, 0x8028, 0x30EB, 0x1D8},
    {"ArmBlToSelf", ARM_B, 0xEBFFFFFE, 0x8000, 0x30EB, 0},
    {"Thumb2BlForward", THUMB2_BL, 0xF000F87E, 0x8000, 0x44F7, 0x100},
    {"Thumb2BlBackFar", THUMB2_BL, 0xF7FFFFFE, 0x8000, 0x44F7, 0},
    // BLX lands on ARM code, aligned against the op's word.
    {"BlxAtWordPlus2", THUMB2_BL, 0xF000E8F0, 0x801E, 0x42F6, 0x1E2},
    {"BlxAtWord", THUMB2_BL, 0xF000E8F2, 0x8018, 0x44F6, 0x1E8},
    {"Thumb2BcondForward", THUMB2_BCOND, 0xF000806C, 0x8024, 0x5000, 0xDC},
    {"Thumb2BneBack", THUMB2_BCOND, 0xF47FAFFE, 0x8000, 0x5001, 0},
};

class ArmBranchKnownTest : public ::testing::TestWithParam<KnownCase>
{
};

TEST_P(ArmBranchKnownTest, CompressesToExactBitsAndBack)
{
    const KnownCase &c = GetParam();
    uint16_t compressed;
    uint32_t relative;
    ASSERT_TRUE(CompressArmBranch(c.kind, c.op, c.rva, &compressed, &relative));
    EXPECT_EQ(compressed, c.compressed);
    EXPECT_EQ(relative, c.relative);
    uint32_t rebuilt;
    ASSERT_TRUE(DecompressArmBranch(c.kind, compressed, relative, &rebuilt));
    EXPECT_EQ(rebuilt, c.op);
}

INSTANTIATE_TEST_SUITE_P(Ops, ArmBranchKnownTest, ::testing::ValuesIn(kKnown),
                         enginetest::caseName<::testing::TestParamInfo<KnownCase>>);

TEST(ArmBranch, MovedTargetChangesOnlyTheOffsetBits)
{
    // The BL of 0x8000 aimed 0x100 further on: the same compressed op with a
    // new offset gives the op that reaches there.
    uint32_t op;
    // Relative 0x100 grows to 0x200, 0x80 more halfwords, so the low offset field goes from 0x07E
    // to 0x0FE.
    ASSERT_TRUE(DecompressArmBranch(THUMB2_BL, 0x44F7, 0x200, &op));
    EXPECT_EQ(op, 0xF000F8FEu);
    // 0x100 bytes less is 0x40 words, so the ARM offset field drops from 0x74 to 0x34.
    ASSERT_TRUE(DecompressArmBranch(ARM_B, 0x30EB, 0x1D8 - 0x100, &op));
    EXPECT_EQ(op, 0xEB000034u);
}

TEST(ArmBranch, UnknownKindsFailWithoutOutput)
{
    // Values past the five known kinds, up to all ones.
    for (uint32_t kind : {5u, 6u, 15u, 0xFFFFFFFFu}) {
        // Sentinel values show that a failed call writes none of its outputs.
        uint16_t compressed = 0xAAAA;
        uint32_t relative = 0xBBBB, op = 0xCCCC;
        EXPECT_FALSE(CompressArmBranch(static_cast<ArmBranchKind>(kind), 0xF000F800, 0, &compressed,
                                       &relative));
        EXPECT_FALSE(DecompressArmBranch(static_cast<ArmBranchKind>(kind), 0x4000, 0, &op));
        EXPECT_EQ(compressed, 0xAAAA);
        EXPECT_EQ(relative, 0xBBBBu);
        EXPECT_EQ(op, 0xCCCCu);
    }
}

} // namespace
