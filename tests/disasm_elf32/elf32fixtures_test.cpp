/*
 * Runs detection and ParseExecutable over prebuilt ELF32 fixtures for x86, ARM and Thumb in two
 * variants each. It checks the detected kind and length, also when junk follows the file, and
 * byte-exact reassembly before and after label trimming. It also checks that random damage ends in
 * one of three statuses, that the ARM fixtures give their expected branch kinds, and that a
 * byte-swapped header is refused.
 */
#include "elfimage.h"
#include "enginetest.h"
#include "fixtures.h"
#include "programfixtures.h"

#include "patchengine/disassembledprogram.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

using namespace patchengine;
using elfimage::Bytes;
using enginetest::caseName;
using programfixtures::NamedCase;
using programfixtures::reassembleProgram;

namespace {

struct FixtureCase : NamedCase
{
    std::string fixture;
    // Passed to fixtures::path and also added to the random seed, so each variant gets its own
    // reproducible mutations.
    int variant;
    ExecutableKind kind;
};

const FixtureCase kFixtures[] = {
    {{"X86_1"}, "elf32_x86", 1, EXE_ELF_32_X86}, {{"X86_2"}, "elf32_x86", 2, EXE_ELF_32_X86},
    {{"Arm_1"}, "elf32_arm", 1, ELF_32_ARM},     {{"Arm_2"}, "elf32_arm", 2, ELF_32_ARM},
    {{"Thumb_1"}, "elf32_thumb", 1, ELF_32_ARM}, {{"Thumb_2"}, "elf32_thumb", 2, ELF_32_ARM},
};

class Elf32Fixture : public ::testing::TestWithParam<FixtureCase>
{
protected:
    void SetUp() override
    {
        const std::string file = fixtures::path(GetParam().fixture, GetParam().variant);
        HV3_REQUIRE_FIXTURE(file);
        bytes = enginetest::readBytes(file);
        // The file must exceed the 52-byte ELF32 header so the fixed header offsets read below
        // stay inside the data.
        ASSERT_GT(bytes.size(), 52u);
    }

    Bytes bytes;
};

TEST_P(Elf32Fixture, DetectedWithItsOwnExtentAlsoInFrontOfJunk)
{
    const uint32_t size = uint32_t(bytes.size());
    // The junk follows the pattern i * 7, truncated to a byte. The detected length must stay the
    // file size, so detection measures the file's own extent and not the region.
    for (int junk : {0, 4096}) {
        Bytes region = bytes;
        for (int i = 0; i < junk; ++i)
            region.push_back(uint8_t(i * 7));
        ExecutableKind kind = UNKNOWN;
        uint32_t length = 0;
        EXPECT_EQ(DetectExecutableKind(region.data(), uint32_t(region.size()), &kind, &length),
                  PATCH_OK);
        EXPECT_EQ(kind, GetParam().kind);
        EXPECT_EQ(length, size) << "with " << junk << " junk bytes";
    }
}

TEST_P(Elf32Fixture, ReassemblesToTheSameBytes)
{
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), PATCH_OK);
    EXPECT_EQ(program->Kind(), GetParam().kind);
    EXPECT_FALSE(program->Abs32Labels().empty());
    EXPECT_FALSE(program->Rel32Labels().empty());
    EXPECT_EQ(reassembleProgram(*program), bytes);

    // The ensemble road trims ARM programs before encoding them.
    ASSERT_EQ(TrimLabelsStatus(program.get()), PATCH_OK);
    EXPECT_EQ(reassembleProgram(*program), bytes);
}

TEST_P(Elf32Fixture, RandomMutationsFailCleanly)
{
    // Most damage goes to the header and the two tables, where it reaches
    // the most checks; some anywhere, some cuts the file short.
    const uint32_t shoff = bytes[32] | bytes[33] << 8 | bytes[34] << 16 | uint32_t(bytes[35]) << 24;
    const uint32_t size = uint32_t(bytes.size());
    std::mt19937 random(20240601 + GetParam().variant);
    // Returns a value in [0, n).
    auto below = [&](uint32_t n) { return uint32_t(random() % n); };
    int parsed = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes region = bytes;
        for (uint32_t edits = 1 + below(4); edits > 0; --edits) {
            const uint32_t where = below(10);
            // Half of the edits hit the header and the first eleven program headers, three in ten
            // hit the range from the section table to the end, and the rest hit anywhere.
            const uint32_t at = where < 5   ? below(52 + 32 * 11)
                                : where < 8 ? shoff + below(size - shoff)
                                            : below(size);
            // In about a third of the edits, when four bytes fit, a boundary value is written at
            // the offset rounded down to a multiple of 4. Otherwise one random byte is written.
            if (below(3) == 0 && at + 4 <= size) {
                const uint32_t values[] = {0,    0xFFFFFFFF, 0x80000000,
                                           size, size - 1,   uint32_t(random())};
                elfimage::put32(region, at & ~3u, values[below(6)]);
            } else {
                region[at] = uint8_t(random());
            }
        }
        // About one round in ten also cuts the file to a random shorter length.
        if (below(10) == 0)
            region.resize(below(size));

        std::unique_ptr<DisassembledProgram> program;
        const PatchStatus status =
            ParseExecutable(region.data(), uint32_t(region.size()), &program);
        ASSERT_TRUE(status == PATCH_OK || status == PATCH_NOT_RECOGNISED ||
                    status == PATCH_DISASSEMBLY_FAILED)
            << status;
        if (status != PATCH_OK)
            continue;
        ++parsed;
        std::unique_ptr<EncodedProgram> encoded;
        // Encoding and assembly only exercise the later stages. Their results are not checked.
        if (TrimLabelsStatus(program.get()) == PATCH_OK &&
            EncodeProgram(program.get(), &encoded) == PATCH_OK) {
            ByteSink sink;
            AssembleProgramStatus(encoded.get(), &sink);
        }
    }
    // The damage must leave enough files whole to reach the code paths.
    EXPECT_GT(parsed, 200);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Elf32Fixture, ::testing::ValuesIn(kFixtures),
                         caseName<::testing::TestParamInfo<FixtureCase>>);

// The branch kinds found in a fixture, by the number of ops of each.
std::map<ArmBranchKind, int> armBranchKinds(const std::string &fixture)
{
    const Bytes bytes = enginetest::readBytes(fixtures::path(fixture, 1));
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), PATCH_OK);
    std::map<ArmBranchKind, int> kinds;
    for (uint32_t i = 0; program && i < program->InstructionCount(); ++i) {
        const Instruction &instruction = program->InstructionAt(i);
        // The branch kind sits in compressedOp from bit 12 up, stored one higher than its
        // ArmBranchKind value.
        if (instruction.Kind() == KIND_REL32_ARM)
            ++kinds[ArmBranchKind((instruction.compressedOp >> 12) - 1)];
    }
    return kinds;
}

TEST(Elf32Fixtures, ArmAndThumbCodeGiveTheirBranchKinds)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("elf32_arm", 1));
    HV3_REQUIRE_FIXTURE(fixtures::path("elf32_thumb", 1));
    const std::map<ArmBranchKind, int> arm = armBranchKinds("elf32_arm");
    EXPECT_GT(arm.count(ARM_B), 0u);
    const std::map<ArmBranchKind, int> thumb = armBranchKinds("elf32_thumb");
    for (ArmBranchKind kind : {THUMB_BCOND, THUMB_B, THUMB2_BL})
        EXPECT_GT(thumb.count(kind), 0u) << "Thumb branch kind " << kind;
}

TEST(Elf32Detection, ByteSwappedHeaderIsRefused)
{
    for (const char *fixture : {"elf32_x86", "elf32_arm"}) {
        const std::string file = fixtures::path(fixture, 1);
        HV3_REQUIRE_FIXTURE(file);
        Bytes bytes = enginetest::readBytes(file);
        // A big-endian file with the same fields.
        bytes[5] = 2;
        for (uint32_t at : {16, 18, 40, 42, 44, 46, 48, 50})
            std::swap(bytes[at], bytes[at + 1]);
        for (uint32_t at : {20, 24, 28, 32, 36}) {
            std::swap(bytes[at], bytes[at + 3]);
            std::swap(bytes[at + 1], bytes[at + 2]);
        }
        // Starts from values that are not the defaults, so the test shows that a refusal resets
        // the kind to UNKNOWN and the length to 0.
        ExecutableKind kind = MACHO_X64;
        uint32_t length = 1;
        EXPECT_EQ(DetectExecutableKind(bytes.data(), uint32_t(bytes.size()), &kind, &length),
                  PATCH_NOT_RECOGNISED)
            << fixture;
        EXPECT_EQ(kind, UNKNOWN);
        EXPECT_EQ(length, 0u);
    }
}

} // namespace
