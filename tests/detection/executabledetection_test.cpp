/*
 * Runs DetectExecutableKind and ParseExecutable on fixture executables, each given whole, followed
 * by 4096 unrelated bytes, with header fields byte-swapped, cut to ten bytes, or emptied. Each
 * case first detects the untouched fixture to learn its extent and then alters a copy. On the copy
 * it expects the table's status and kind, and a reported length equal to that extent on PATCH_OK
 * or 0 otherwise. ParseExecutable must return the same status and produce a program exactly when
 * that status is PATCH_OK.
 */
#include "enginetest.h"
#include "fixtures.h"
#include "programfixtures.h"

#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace patchengine;
using enginetest::Bytes;
using programfixtures::NamedCase;

namespace {

// What is done to the fixture before detection.
enum class Region
{
    Whole,
    WithJunk,    // 4096 unrelated bytes behind it
    ByteSwapped, // every header field in big-endian order
    FirstTenBytes,
    Empty,
};

// Header fields (offset, size) of each fixture's file header.
using Fields = std::vector<std::pair<uint32_t, uint32_t>>;
// Each pair lists the offset and size of a header field after the 16-byte identification, from
// e_type to e_shstrndx; in the 64-bit table, entry and the two table offsets are 8 bytes wide.
const Fields kElf32Fields = {{16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4},
                             {40, 2}, {42, 2}, {44, 2}, {46, 2}, {48, 2}, {50, 2}};
const Fields kElf64Fields = {{16, 2}, {18, 2}, {20, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 4},
                             {52, 2}, {54, 2}, {56, 2}, {58, 2}, {60, 2}, {62, 2}};
// The eight 4-byte fields of the 64-bit Mach-O header, from the magic number onward.
const Fields kMacho64Fields = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}};

struct DetectionCase : NamedCase
{
    const char *fixture;
    const char *suffix;
    Region region;
    PatchStatus status;
    ExecutableKind kind;
};

// Every byte-swapped, truncated and empty case expects PATCH_NOT_RECOGNISED with UNKNOWN.
const DetectionCase kCases[] = {
    {{"Pe32"}, "pe32", ".exe", Region::Whole, PATCH_OK, WIN_32_X86},
    // The PE32 class sees it first and refuses the PE32+ optional header.
    {{"Pe32Plus"}, "pe64", ".exe", Region::Whole, PATCH_OK, WIN_32_X64},
    {{"Elf32X86"}, "elf32_x86", "", Region::Whole, PATCH_OK, EXE_ELF_32_X86},
    // The ELF32 x86 class sees both first and refuses their machines.
    {{"Elf64X64"}, "elf64_x64", "", Region::Whole, PATCH_OK, ELF_64_X64},
    {{"Elf32Arm"}, "elf32_arm", "", Region::Whole, PATCH_OK, ELF_32_ARM},
    {{"Elf32Thumb"}, "elf32_thumb", "", Region::Whole, PATCH_OK, ELF_32_ARM},
    {{"Macho64"}, "macho64", "", Region::Whole, PATCH_OK, MACHO_X64},
    {{"Macho32"}, "macho32", ".o", Region::Whole, PATCH_OK, MACHO_X86},
    {{"Pe32WithJunk"}, "pe32", ".exe", Region::WithJunk, PATCH_OK, WIN_32_X86},
    {{"Pe32PlusWithJunk"}, "pe64", ".exe", Region::WithJunk, PATCH_OK, WIN_32_X64},
    {{"Elf32X86WithJunk"}, "elf32_x86", "", Region::WithJunk, PATCH_OK, EXE_ELF_32_X86},
    {{"Elf64X64WithJunk"}, "elf64_x64", "", Region::WithJunk, PATCH_OK, ELF_64_X64},
    {{"Elf32ArmWithJunk"}, "elf32_arm", "", Region::WithJunk, PATCH_OK, ELF_32_ARM},
    {{"Macho64WithJunk"}, "macho64", "", Region::WithJunk, PATCH_OK, MACHO_X64},
    {{"Elf32X86ByteSwapped"}, "elf32_x86", "", Region::ByteSwapped, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"Elf32ArmByteSwapped"}, "elf32_arm", "", Region::ByteSwapped, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"Elf64X64ByteSwapped"}, "elf64_x64", "", Region::ByteSwapped, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"Macho64ByteSwapped"}, "macho64", "", Region::ByteSwapped, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"TenBytesOfElf32"}, "elf32_x86", "", Region::FirstTenBytes, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"TenBytesOfPe32"}, "pe32", ".exe", Region::FirstTenBytes, PATCH_NOT_RECOGNISED, UNKNOWN},
    {{"EmptyRegion"}, "elf32_x86", "", Region::Empty, PATCH_NOT_RECOGNISED, UNKNOWN},
};

Bytes fixture(const DetectionCase &c)
{
    // Reads fixture number 1 of the named kind with the case's file suffix.
    Bytes bytes = enginetest::readBytes(fixtures::path(c.fixture, 1, c.suffix));
    // The i386 Mach-O fixture is an object file; as an executable it is what
    // detection sees.
    if (std::string(c.fixture) == "macho32" && bytes.size() >= 16)
        bytes[12] = 2;
    return bytes;
}

// Reverses each listed range in place, so a little-endian 4-byte value stored as 34 00 00 00
// becomes 00 00 00 34; every field must lie inside the buffer.
void swapFields(Bytes *bytes, const Fields &fields)
{
    for (const auto &field : fields)
        std::reverse(bytes->begin() + field.first, bytes->begin() + field.first + field.second);
}

class ExecutableDetection : public ::testing::TestWithParam<DetectionCase>
{
};

TEST_P(ExecutableDetection, KindAndExtentInTheFixedOrder)
{
    const DetectionCase &c = GetParam();
    HV3_REQUIRE_FIXTURE(fixtures::path(c.fixture, 1, c.suffix));
    const Bytes bytes = fixture(c);
    // The executable's own extent, as the fixture alone gives it.
    ExecutableKind kind;
    uint32_t extent;
    ASSERT_EQ(DetectExecutableKind(bytes.data(), uint32_t(bytes.size()), &kind, &extent), PATCH_OK);
    // The extent must fit inside the fixture, so in WithJunk cases the appended bytes lie outside
    // it.
    ASSERT_LE(extent, bytes.size());

    Bytes region = bytes;
    switch (c.region) {
    case Region::Whole:
        break;
    case Region::WithJunk:
        // i * 13 + 5, cut to a byte, gives the same junk on every run.
        for (int i = 0; i < 4096; ++i)
            region.push_back(uint8_t(i * 13 + 5));
        break;
    case Region::ByteSwapped:
        region[5] = 2; // the ELF data order byte says big-endian
        // Any fixture other than macho64 or elf64_x64 uses the ELF32 table, which covers elf32_x86
        // and elf32_arm.
        swapFields(&region, std::string(c.fixture) == "macho64"     ? kMacho64Fields
                            : std::string(c.fixture) == "elf64_x64" ? kElf64Fields
                                                                    : kElf32Fields);
        break;
    case Region::FirstTenBytes:
        region.resize(10);
        break;
    case Region::Empty:
        region.clear();
        break;
    }

    // The outputs start at MACHO_X64 and 1, values no failing case expects, so the checks show
    // that a failing call writes UNKNOWN and 0.
    ExecutableKind detected = MACHO_X64;
    uint32_t length = 1;
    EXPECT_EQ(DetectExecutableKind(region.data(), uint32_t(region.size()), &detected, &length),
              c.status);
    EXPECT_EQ(detected, c.kind);
    // Junk behind an executable leaves its extent as it was.
    EXPECT_EQ(length, c.status == PATCH_OK ? extent : 0u);

    std::unique_ptr<DisassembledProgram> program;
    // Parsing must agree with detection on the same region.
    EXPECT_EQ(ParseExecutable(region.data(), uint32_t(region.size()), &program), c.status);
    EXPECT_EQ(program != nullptr, c.status == PATCH_OK);
    if (program) {
        EXPECT_EQ(program->Kind(), c.kind);
    }
}

// caseName gives each instance the name stored in its NamedCase.
INSTANTIATE_TEST_SUITE_P(Fixtures, ExecutableDetection, ::testing::ValuesIn(kCases),
                         enginetest::caseName<::testing::TestParamInfo<DetectionCase>>);

TEST(ExecutableDetection, DeletingNoProgramDoesNothing)
{
    // Deleting a null program must return without effect.
    DeleteDisassembledProgram(nullptr);
}

} // namespace
