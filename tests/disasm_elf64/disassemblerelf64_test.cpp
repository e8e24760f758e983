#include "allocationprobe.h"
#include "disasmtest.h"
#include "fixtures.h"

#include "patchengine/disassemblerelf64x64.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace patchengine;
using disasmtest::describe;
using enginetest::Bytes;
using enginetest::largeSystemExecutables;
using programfixtures::NamedCase;

namespace {

// A small position-independent image: one PT_LOAD segment maps file 0..0x140
// at RVA 0x1000 and spans memory up to 0x3000; .text holds 32 NOPs at file
// 0x100 (RVA 0x1100); .bss follows in memory only; a string table lies at
// 0x120; the section table fills the file from 0x140 to its end at 0x240.
struct Elf64Image
{
    static constexpr uint32_t kText = 0x100;
    static constexpr uint32_t kShoff = 0x140;
    static constexpr uint32_t kSize = 0x240;

    Bytes bytes = Bytes(kSize, 0);

    Elf64Image()
    {
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::copy(std::begin(ident), std::end(ident), bytes.begin());
        put(16, 3, 2);  // e_type: shared object
        put(18, 62, 2); // e_machine: x86-64
        put(20, 1, 4);  // e_version
        put(32, 64, 8); // e_phoff
        put(40, kShoff, 8);
        put(52, 64, 2); // e_ehsize
        put(54, 56, 2); // e_phentsize
        put(56, 1, 2);  // e_phnum
        put(58, 64, 2); // e_shentsize
        put(60, 4, 2);  // e_shnum
        segment(0, 1, 0, 0x1000, 0x140, 0x2000);
        section(1, 1, 0x1100, kText, 0x20, 0);   // .text
        section(2, 8, 0x1120, 0x120, 0x1000, 0); // .bss, beyond the file: no extent
        section(3, 3, 0, 0x120, 0x20, 0);        // .shstrtab
        std::fill(bytes.begin() + kText, bytes.begin() + kText + 0x20, 0x90);
    }

    void put(uint64_t offset, uint64_t value, unsigned size)
    {
        disasmtest::putLittleEndian(&bytes, offset, value, size);
    }
    void section(uint32_t index, uint32_t type, uint64_t addr, uint64_t offset, uint64_t size,
                 uint64_t entsize)
    {
        const uint64_t at = kShoff + 64 * index;
        put(at + 4, type, 4);
        put(at + 16, addr, 8);
        put(at + 24, offset, 8);
        put(at + 32, size, 8);
        put(at + 56, entsize, 8);
    }
    void segment(uint32_t index, uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t filesz,
                 uint64_t memsz)
    {
        const uint64_t at = 64 + 56 * index;
        put(at, type, 4);
        put(at + 8, offset, 8);
        put(at + 16, vaddr, 8);
        put(at + 32, filesz, 8);
        put(at + 40, memsz, 8);
    }
    void code(const Bytes &instructions)
    {
        std::copy(instructions.begin(), instructions.end(), bytes.begin() + kText);
    }
};

using Edit = void (*)(Elf64Image &);

struct HeaderCase : NamedCase
{
    Edit edit;
    const char *failure;
};

const HeaderCase kHeaderCases[] = {
    {{"TooSmall"}, [](Elf64Image &i) { i.bytes.resize(63); }, "Too small"},
    {{"NoMagic"}, [](Elf64Image &i) { i.put(3, 'f', 1); }, "No Magic Number"},
    {{"ObjectFile"},
     [](Elf64Image &i) { i.put(16, 1, 2); },
     "Not an executable file or shared library"},
    {{"X86Machine"}, [](Elf64Image &i) { i.put(18, 3, 2); }, "Not a supported architecture"},
    {{"UnknownVersion"}, [](Elf64Image &i) { i.put(20, 2, 4); }, "Unknown file version"},
    {{"Elf32SectionHeaderSize"},
     [](Elf64Image &i) { i.put(58, 40, 2); },
     "Unexpected section header size"},
    {{"SectionTableAtTheEnd"},
     [](Elf64Image &i) { i.put(40, Elf64Image::kSize, 8); },
     "Out of bounds section header table offset"},
    {{"SectionTableOffsetWithHighHalf"},
     [](Elf64Image &i) { i.put(40, 0x100000000 | Elf64Image::kShoff, 8); },
     "Out of bounds section header table offset"},
    {{"SectionTableOneBytePast"},
     [](Elf64Image &i) { i.put(40, Elf64Image::kShoff + 1, 8); },
     "Out of bounds section header table"},
    {{"SectionCountPast"},
     [](Elf64Image &i) { i.put(60, 0xFFFF, 2); },
     "Out of bounds section header table"},
    {{"ProgramTableAtTheEnd"},
     [](Elf64Image &i) { i.put(32, Elf64Image::kSize, 8); },
     "Out of bounds program header table offset"},
    {{"EmptyProgramTableAtTheEnd"},
     [](Elf64Image &i) {
         i.put(32, Elf64Image::kSize, 8);
         i.put(56, 0, 2);
     },
     "Out of bounds program header table offset"},
    {{"ProgramTableOffsetWithHighHalf"},
     [](Elf64Image &i) { i.put(32, 0x100000040, 8); },
     "Out of bounds program header table offset"},
    {{"ProgramCountPast"},
     [](Elf64Image &i) { i.put(56, 10, 2); },
     "Out of bounds program header table"},
};

class DisassemblerElf64X64HeaderTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(DisassemblerElf64X64HeaderTest, RefusesWithItsTextAndDisassemblesNothing)
{
    Elf64Image image;
    GetParam().edit(image);
    DisassemblerElf64X64 disassembler(image.bytes.data(),
                                      static_cast<uint32_t>(image.bytes.size()));
    EXPECT_FALSE(disassembler.ReadHeader());
    EXPECT_STREQ(disassembler.FailureText(), GetParam().failure);
    EXPECT_EQ(disassembler.Length(), image.bytes.size());
    DisassembledProgram program(ELF_64_X64);
    EXPECT_FALSE(disassembler.DisassembleInto(program));
    EXPECT_EQ(program.InstructionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Headers, DisassemblerElf64X64HeaderTest, ::testing::ValuesIn(kHeaderCases),
                         enginetest::caseName<::testing::TestParamInfo<HeaderCase>>);

// A file header that declares no tables: both table offsets 0.
void headerAlone(Elf64Image &image)
{
    image.bytes.resize(64);
    image.put(32, 0, 8);
    image.put(40, 0, 8);
    image.put(56, 0, 2);
    image.put(60, 0, 2);
}

struct ExtentCase : NamedCase
{
    Edit edit;
    uint32_t length;
};

const ExtentCase kExtentCases[] = {
    // The section table ends the file; .bss lies beyond it but has no bytes.
    {{"SectionTableAtTheEnd"}, [](Elf64Image &) {}, Elf64Image::kSize},
    {{"JunkAfterTheImage"}, [](Elf64Image &i) { i.bytes.resize(0x300, 0xCC); }, Elf64Image::kSize},
    {{"SegmentPastTheTables"},
     [](Elf64Image &i) {
         i.bytes.resize(0x300, 0xCC);
         i.segment(0, 1, 0, 0x1000, 0x280, 0x2000);
     },
     0x280},
    {{"HeaderAloneCountsNothing"}, headerAlone, 0},
    // The extent is a 64-bit value of which the low half is kept.
    {{"ExtentKeepsItsLowHalf"},
     [](Elf64Image &i) { i.section(3, 3, 0, 0x100000000, 0x10, 0); },
     0x10},
};

class DisassemblerElf64X64ExtentTest : public ::testing::TestWithParam<ExtentCase>
{
};

TEST_P(DisassemblerElf64X64ExtentTest, DetectsTheImageExtent)
{
    Elf64Image image;
    GetParam().edit(image);
    ExecutableKind kind;
    uint32_t length;
    ASSERT_EQ(DetectExecutableKind(image.bytes.data(), static_cast<uint32_t>(image.bytes.size()),
                                   &kind, &length),
              PATCH_OK);
    EXPECT_EQ(kind, ELF_64_X64);
    EXPECT_EQ(length, GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(Extents, DisassemblerElf64X64ExtentTest, ::testing::ValuesIn(kExtentCases),
                         enginetest::caseName<::testing::TestParamInfo<ExtentCase>>);

TEST(DisassemblerElf64X64, HeaderAloneGivesAnEmptyProgram)
{
    Elf64Image image;
    headerAlone(image);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), 64, &program), PATCH_OK);
    EXPECT_EQ(program->InstructionCount(), 0u);
}

struct ScanCase : NamedCase
{
    Bytes code; // at file 0x100, RVA 0x1100, in 32 NOPs
    const char *text;
};

// Segment memory spans RVAs 0x1000 to 0x3000, its file part 0x1000 to 0x1140.
const ScanCase kScanCases[] = {
    {{"CallIntoTheSegment"},
     {0xE8, 0xFB, 0x00, 0x00, 0x00},
     "bytes@0x100+1; rel32 0x1200; bytes@0x105+27"},
    {{"JumpBackward"},
     {0xE9, 0xF6, 0xFF, 0xFF, 0xFF},
     "bytes@0x100+1; rel32 0x10fb; bytes@0x105+27"},
    {{"ConditionalJump"},
     {0x0F, 0x84, 0xFA, 0x00, 0x00, 0x00},
     "bytes@0x100+2; rel32 0x1200; bytes@0x106+26"},
    {{"ParityJumpsAreNot"},
     {0x0F, 0x8A, 0xFA, 0x00, 0x00, 0x00, 0x0F, 0x8B, 0xFA, 0x00, 0x00, 0x00},
     "bytes@0x100+32"},
    {{"RipRelativeLeaIntoBss"},
     {0x48, 0x8D, 0x05, 0xF9, 0x0E, 0x00, 0x00},
     "bytes@0x100+3; rel32 0x2000; bytes@0x107+25"},
    {{"LeaWithSibIsNot"}, {0x48, 0x8D, 0x04, 0xF9, 0x0E, 0x00, 0x00}, "bytes@0x100+32"},
    {{"RexBMovCountsLikeRexW"},
     {0x49, 0x8B, 0x05, 0xF9, 0x0E, 0x00, 0x00},
     "bytes@0x100+3; rel32 0x2000; bytes@0x107+25"},
    {{"CallThroughRipRelativePointer"},
     {0xFF, 0x15, 0xFA, 0x0E, 0x00, 0x00},
     "bytes@0x100+2; rel32 0x2000; bytes@0x106+26"},
    // The first operand (E8 FA 00 00) points far outside; the scan goes on
    // at the next byte, where the second call begins.
    {{"CallOutsideResumesAtTheNextByte"},
     {0xE8, 0xE8, 0xFA, 0x00, 0x00, 0x00},
     "bytes@0x100+2; rel32 0x1200; bytes@0x106+26"},
    {{"AcceptedOperandIsSkipped"},
     {0xE8, 0xE8, 0x00, 0x00, 0x00},
     "bytes@0x100+1; rel32 0x11ed; bytes@0x105+27"},
    {{"TargetBelowTheSegment"}, {0xE8, 0x00, 0xF0, 0xFF, 0xFF}, "bytes@0x100+32"},
    {{"CallInTheLastFourBytes"},
     {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
      0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
      0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE8, 0xD0, 0x00, 0x00},
     "bytes@0x100+32"},
};

class DisassemblerElf64X64ScanTest : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(DisassemblerElf64X64ScanTest, FindsRelativeOperandsAndRoundTrips)
{
    Elf64Image image;
    image.code(GetParam().code);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), Elf64Image::kSize, &program), PATCH_OK);
    EXPECT_EQ(describe(*program, image.bytes.data()),
              std::string("bytes@0x0+256; origin 0x1100; ") + GetParam().text +
                  "; bytes@0x120+288");
    disasmtest::expectRoundTrip(image.bytes);
}

INSTANTIATE_TEST_SUITE_P(Code, DisassemblerElf64X64ScanTest, ::testing::ValuesIn(kScanCases),
                         enginetest::caseName<::testing::TestParamInfo<ScanCase>>);

TEST(DisassemblerElf64X64, RelocationSectionsComeOutAsPlainBytes)
{
    // A REL section of two R_X86_64_RELATIVE entries pointing into .text.
    Elf64Image image;
    image.section(3, 9, 0, 0x120, 0x20, 16);
    image.put(0x120, 0x1110, 8);
    image.put(0x128, 8, 8);
    image.put(0x130, 0x1118, 8);
    image.put(0x138, 8, 8);
    image.put(0x110, 0x1100, 4);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), Elf64Image::kSize, &program), PATCH_OK);
    EXPECT_EQ(describe(*program, image.bytes.data()),
              "bytes@0x0+256; origin 0x1100; bytes@0x100+32; bytes@0x120+32; bytes@0x140+256");
    disasmtest::expectRoundTrip(image.bytes);
}

// A machine that counts R_X86_64_RELATIVE entries, for the part of the walk
// that the x86-64 class never reaches: absolute locations in code.
class CountingRelocations : public DisassemblerElf64X64
{
public:
    using DisassemblerElf64X64::DisassemblerElf64X64;

protected:
    bool RelocationEntryRVA(uint64_t r_offset, uint64_t r_info, uint32_t *rva) const override
    {
        *rva = static_cast<uint32_t>(r_offset);
        return r_info == 8;
    }
};

TEST(DisassemblerElf64, AbsoluteLocationsOfCountedRelocations)
{
    Elf64Image image;
    image.section(3, 9, 0, 0x120, 0x20, 16);
    image.put(0x120, 0x1110, 8); // counted, in .text
    image.put(0x128, 8, 8);
    image.put(0x130, 0x1104, 8); // another type
    image.put(0x138, 7, 8);
    image.put(0x104, 0x1234, 4);
    image.put(0x110, 0x1234, 4);
    CountingRelocations disassembler(image.bytes.data(), Elf64Image::kSize);
    ASSERT_TRUE(disassembler.ReadHeader());
    DisassembledProgram program(ELF_64_X64);
    ASSERT_TRUE(disassembler.DisassembleInto(program));
    EXPECT_EQ(describe(program, image.bytes.data()),
              "bytes@0x0+256; origin 0x1100; bytes@0x100+16; abs32 0x1234; bytes@0x114+12; "
              "bytes@0x120+32; bytes@0x140+256");
    ASSERT_EQ(program.Abs32Labels().size(), 1u);
    EXPECT_EQ(program.Abs32Labels().begin()->second.index, 0);
}

struct HostileCase : NamedCase
{
    Edit edit;
};

// Each is refused by the disassembly (status 25), never read outside the
// region or divided by a zero entry size.
const HostileCase kHostileCases[] = {
    {{"RelEntrySize0"}, [](Elf64Image &i) { i.section(3, 9, 0, 0x120, 0x20, 0); }},
    {{"RelEntrySize8"}, [](Elf64Image &i) { i.section(3, 9, 0, 0x120, 0x20, 8); }},
    {{"RelEntriesPastTheRegion"}, [](Elf64Image &i) { i.section(3, 9, 0, 0x230, 0x20, 16); }},
    {{"CodeSectionPastTheRegion"},
     [](Elf64Image &i) { i.section(1, 1, 0x1100, 0x100, 0x1000, 0); }},
    {{"CodeSectionWrapsAround"},
     [](Elf64Image &i) { i.section(1, 1, 0x1100, 0xFFFFFFF0, 0x20, 0); }},
    {{"SectionAfterTheRegion"}, [](Elf64Image &i) { i.section(3, 3, 0, 0x10000, 0x20, 0); }},
    // A call from memory that has no file contents cannot be placed.
    // Sections walked on their own may together cover the region once.
    {{"SectionsLargerThanTheRegion"},
     [](Elf64Image &i) { i.section(3, 1, 0x1000, 0, Elf64Image::kSize - 0x20 + 1, 0); }},
    {{"CodeWithoutFileContents"},
     [](Elf64Image &i) {
         i.section(1, 1, 0x2100, 0x100, 0x20, 0);
         i.code({0xE8, 0xFB, 0x00, 0x00, 0x00});
     }},
};

class DisassemblerElf64X64HostileTest : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(DisassemblerElf64X64HostileTest, DisassemblyFails)
{
    Elf64Image image;
    GetParam().edit(image);
    ExecutableKind kind;
    uint32_t length;
    EXPECT_EQ(DetectExecutableKind(image.bytes.data(), Elf64Image::kSize, &kind, &length),
              PATCH_OK);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(image.bytes.data(), Elf64Image::kSize, &program),
              PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Images, DisassemblerElf64X64HostileTest,
                         ::testing::ValuesIn(kHostileCases),
                         enginetest::caseName<::testing::TestParamInfo<HostileCase>>);

class DisassemblerElf64X64FixtureTest : public ::testing::TestWithParam<int>
{
};

// Position-independent executables: every relocation is a RELA entry, so
// the program holds relative labels only.
TEST_P(DisassemblerElf64X64FixtureTest, RealExecutableRoundTrips)
{
    const std::string path = fixtures::path("elf64_x64", GetParam());
    HV3_REQUIRE_FIXTURE(path);
    Bytes file = enginetest::readBytes(path);
    const auto size = static_cast<uint32_t>(file.size());
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(file.data(), size, &program), PATCH_OK);
    EXPECT_EQ(program->Kind(), ELF_64_X64);
    EXPECT_TRUE(program->Abs32Labels().empty());
    EXPECT_FALSE(program->Rel32Labels().empty());
    disasmtest::expectRoundTrip(file);

    file.resize(size + 4096, 0xA5);
    ExecutableKind kind;
    uint32_t length;
    ASSERT_EQ(DetectExecutableKind(file.data(), static_cast<uint32_t>(file.size()), &kind, &length),
              PATCH_OK);
    EXPECT_EQ(kind, ELF_64_X64);
    EXPECT_EQ(length, size);
}

TEST_P(DisassemblerElf64X64FixtureTest, DamagedCopiesFailCleanly)
{
    const std::string path = fixtures::path("elf64_x64", GetParam());
    HV3_REQUIRE_FIXTURE(path);
    const Bytes file = enginetest::readBytes(path);
    const auto size = static_cast<uint32_t>(file.size());
    // The file header and program headers at the start, the section table at
    // the end.
    const uint32_t parsed =
        disasmtest::damageAndParse(file, {{0, 0x400}, {size - 0x800, size}}, 3000, GetParam());
    EXPECT_GT(parsed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DisassemblerElf64X64FixtureTest, ::testing::Values(1, 2),
                         disasmtest::variantName);

TEST(DisassemblerElf64X64, DamagedHandBuiltImagesFailCleanly)
{
    Elf64Image image;
    image.code({0xE8, 0xFB, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x05, 0xF9, 0x0E, 0x00, 0x00});
    image.section(2, 9, 0, 0x120, 0x20, 16);
    disasmtest::damageAndParse(image.bytes, {{0, 0x78}, {0x140, 0x240}}, 3000, 7);
}

// An x86-64 executable of size bytes, zero but for its file header: phnum
// program headers from 64 and shnum section headers at shoff.
Bytes elf64File(uint32_t size, uint16_t phnum, uint64_t shoff, uint16_t shnum)
{
    Bytes bytes(size, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    disasmtest::putLittleEndian(&bytes, 16, 2, 2);
    disasmtest::putLittleEndian(&bytes, 18, 62, 2);
    disasmtest::putLittleEndian(&bytes, 20, 1, 4);
    disasmtest::putLittleEndian(&bytes, 32, 64, 8);
    disasmtest::putLittleEndian(&bytes, 40, shoff, 8);
    disasmtest::putLittleEndian(&bytes, 56, phnum, 2);
    disasmtest::putLittleEndian(&bytes, 58, 64, 2);
    disasmtest::putLittleEndian(&bytes, 60, shnum, 2);
    return bytes;
}

// Program header index: a segment that maps the file from 0 at vaddr.
void putSegment(Bytes *bytes, uint32_t index, uint32_t type, uint64_t vaddr, uint64_t size)
{
    const uint64_t at = 64 + 56 * uint64_t{index};
    disasmtest::putLittleEndian(bytes, at, type, 4);
    disasmtest::putLittleEndian(bytes, at + 16, vaddr, 8);
    disasmtest::putLittleEndian(bytes, at + 32, size, 8);
    disasmtest::putLittleEndian(bytes, at + 40, size, 8);
}

void putSection(Bytes *bytes, uint64_t shoff, uint32_t index, uint32_t type, uint64_t addr,
                uint64_t offset, uint64_t size)
{
    const uint64_t at = shoff + 64 * uint64_t{index};
    disasmtest::putLittleEndian(bytes, at + 4, type, 4);
    disasmtest::putLittleEndian(bytes, at + 16, addr, 8);
    disasmtest::putLittleEndian(bytes, at + 24, offset, 8);
    disasmtest::putLittleEndian(bytes, at + 32, size, 8);
}

// A program header table as long as its 16-bit count allows, with only the
// last header loadable, and three hundred thousand calls whose targets are
// looked up in it: a lookup that walked the table would keep this file
// busy for many minutes.
TEST(DisassemblerElf64X64, FullProgramHeaderTableWithManyCalls)
{
    constexpr uint32_t kSegments = 0xFFFF;
    constexpr uint32_t kCalls = 300000;
    constexpr uint32_t kText = 64 + 56 * kSegments;
    constexpr uint32_t kShoff = kText + 5 * kCalls;
    constexpr uint32_t kSize = kShoff + 2 * 64;
    constexpr uint64_t kBase = 0x400000;
    Bytes bytes = elf64File(kSize, kSegments, kShoff, 2);
    putSegment(&bytes, kSegments - 1, 1, kBase, kSize);
    putSection(&bytes, kShoff, 1, 1, kBase + kText, kText, 5 * kCalls);
    for (uint32_t i = 0; i < kCalls; ++i)
        bytes[kText + 5 * i] = 0xE8; // call the next instruction

    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), kSize, &program), PATCH_OK);
    EXPECT_EQ(program->Rel32Labels().size(), kCalls);
    EXPECT_TRUE(disasmtest::reassemble(bytes) == bytes);
}

TEST(DisassemblerElf64X64, SectionsAsLargeAsTheRegion)
{
    Elf64Image image;
    image.section(3, 1, 0x1000, 0, Elf64Image::kSize - 0x20, 0);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(image.bytes.data(), Elf64Image::kSize, &program), PATCH_OK);
}

// Every section of the table over the same megabyte of code: each would be
// scanned on its own, sixty-five thousand times over.
TEST(DisassemblerElf64X64, SectionsCoveringTheFileManyTimesAreRefused)
{
    constexpr uint32_t kCount = 0xFFFF;
    constexpr uint32_t kCodeAt = 64 + 56;
    constexpr uint32_t kCodeSize = 1 << 20;
    constexpr uint32_t kShoff = kCodeAt + kCodeSize;
    constexpr uint32_t kSize = kShoff + 64 * kCount;
    Bytes bytes = elf64File(kSize, 1, kShoff, kCount);
    putSegment(&bytes, 0, 1, 0x400000, kShoff);
    for (uint32_t i = 1; i < kCount; ++i)
        putSection(&bytes, kShoff, i, 1, 0x400000 + kCodeAt, kCodeAt, kCodeSize);
    // Calls one after another, none of them into the loaded segment.
    std::fill(bytes.begin() + kCodeAt, bytes.begin() + kShoff, 0xE8);

    disasmtest::expectDetectedButNotDisassembled(bytes);
}

// The region's program with every code section scanned in the given number
// of shares (0: as many as its size is worth) and the labels made ahead
// (before the emit, or with beside on a thread of their own beside it
// however few operands there are) or one by one, or none when it fails.
// Shares and labels beside the emit get threads of their own.
template <typename Machine = DisassemblerElf64X64>
std::unique_ptr<DisassembledProgram> disassembleInShares(const Bytes &region, int shares,
                                                         bool labelsAhead = true,
                                                         bool beside = false)
{
    Machine disassembler(region.data(), static_cast<uint32_t>(region.size()));
    if (!disassembler.ReadHeader())
        return nullptr;
    disassembler.SetScanShares(shares);
    disassembler.SetLabelsAhead(labelsAhead);
    if (beside)
        disassembler.SetLabelsBesideFrom(0);
    auto program = std::make_unique<DisassembledProgram>(ELF_64_X64);
    program->SetThreads(shares != 1 || beside ? 4 : 1);
    if (!disassembler.DisassembleInto(*program))
        return nullptr;
    return program;
}

bool sameLabel(const Label *a, const Label *b)
{
    return a == b || (a && b && a->rva == b->rva && a->index == b->index && a->count == b->count);
}

// The first place where the two programs differ (instructions with their
// labels' RVAs, indexes and counts, then both label maps), or "" when none.
std::string firstDifference(const DisassembledProgram &a, const DisassembledProgram &b)
{
    if (a.InstructionCount() != b.InstructionCount())
        return "instruction counts " + std::to_string(a.InstructionCount()) + " and " +
               std::to_string(b.InstructionCount());
    for (uint32_t i = 0; i < a.InstructionCount(); ++i) {
        const Instruction &x = a.InstructionAt(i);
        const Instruction &y = b.InstructionAt(i);
        if (x.op != y.op || x.value != y.value || x.bytes != y.bytes ||
            !sameLabel(x.label, y.label))
            return "instruction " + std::to_string(i);
    }
    const std::pair<const LabelMap *, const LabelMap *> maps[] = {
        {&a.Rel32Labels(), &b.Rel32Labels()}, {&a.Abs32Labels(), &b.Abs32Labels()}};
    for (const auto &pair : maps) {
        if (pair.first->size() != pair.second->size())
            return "label counts";
        auto y = pair.second->begin();
        for (auto x = pair.first->begin(); x != pair.first->end(); ++x, ++y)
            if (x->first != y->first || !sameLabel(&x->second, &y->second))
                return "label at " + std::to_string(x->first);
    }
    return "";
}

// The one scan on this thread, with each label made as its operand is
// emitted, gives the program; labels made ahead, before the emit or beside
// it, and every split into shares must give the same.
template <typename Machine = DisassemblerElf64X64>
void expectSameProgramInShares(const Bytes &region, std::initializer_list<int> shares)
{
    const std::unique_ptr<DisassembledProgram> one = disassembleInShares<Machine>(region, 1, false);
    for (const int count : shares) {
        for (const bool beside : {false, true}) {
            const std::unique_ptr<DisassembledProgram> split =
                disassembleInShares<Machine>(region, count, true, beside);
            ASSERT_EQ(split != nullptr, one != nullptr) << count << " shares, beside " << beside;
            if (one) {
                EXPECT_EQ(firstDifference(*one, *split), "")
                    << count << " shares, beside " << beside;
            }
        }
    }
}

TEST(DisassemblerElf64X64, ScanInSharesGivesTheSameProgramOnSystemExecutables)
{
    const std::vector<std::string> paths = largeSystemExecutables();
    if (paths.empty())
        GTEST_SKIP() << "no large x86-64 executable in /usr/bin";
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        expectSameProgramInShares(enginetest::readBytes(path), {0, 1, 3});
    }
}

// An executable whose one code section, at file 0x100, holds code; one
// segment maps the whole file at RVA 0, and its memory reaches to 4 GiB
// when everyTarget is set (every operand then counts), else to 64 KiB. With
// brokenTail a last section of plain bytes starts past the end of the file,
// so that the disassembly fails after the scan.
Bytes codeImage(const Bytes &code, bool everyTarget, bool brokenTail)
{
    constexpr uint32_t kCodeAt = 0x100;
    const uint32_t shoff = kCodeAt + static_cast<uint32_t>(code.size());
    const uint32_t size = shoff + 3 * 64;
    Bytes bytes = elf64File(size, 1, shoff, 3);
    putSegment(&bytes, 0, 1, 0, size);
    disasmtest::putLittleEndian(&bytes, 64 + 40, everyTarget ? uint64_t{1} << 32 : 0x10000, 8);
    putSection(&bytes, shoff, 1, 1, kCodeAt, kCodeAt, code.size());
    putSection(&bytes, shoff, 2, 3, 0, brokenTail ? size + 16 : shoff, 0);
    std::copy(code.begin(), code.end(), bytes.begin() + kCodeAt);
    return bytes;
}

// Code in which the one scan and the scans of the shares keep falling out
// of step: share borders inside operands, runs where every position starts
// a form, and operands that reach over the next border.
TEST(DisassemblerElf64X64, ScanInSharesGivesTheSameProgramOnHostileCode)
{
    const uint8_t alphabet[] = {0xE8, 0xE9, 0xFF, 0x15, 0x25, 0x0F, 0x84, 0x8A,
                                0x48, 0x49, 0x8B, 0x8D, 0x05, 0x00, 0x90};
    std::mt19937 random(31);
    for (int round = 0; round < 48; ++round) {
        Bytes code(4000 + random() % 200);
        switch (round % 4) {
        case 0: // calls only
            std::fill(code.begin(), code.end(), 0xE8);
            break;
        case 1: // calls of the next instruction, from a shifted start
            for (size_t i = round % 5; i < code.size(); i += 5)
                code[i] = 0xE8;
            break;
        case 2: // the bytes of the forms
            for (uint8_t &byte : code)
                byte = alphabet[random() % sizeof alphabet];
            break;
        default:
            for (uint8_t &byte : code)
                byte = static_cast<uint8_t>(random());
        }
        SCOPED_TRACE(round);
        expectSameProgramInShares(codeImage(code, round % 8 < 4, round % 6 == 5), {1, 2, 3, 5, 8});
    }
}

// A large code section scanned in one share reserves its operand lists a
// part at a time, as several shares would: one list reserved for the whole
// section, and freed later, kept the memory allocated after it from going
// back and raised the apply's peak by a third.
TEST(DisassemblerElf64X64, OneShareReservesNoMoreAtOnceThanManyShares)
{
    // 12 MiB of code with a call every 64 bytes.
    Bytes code(12u << 20, 0x90);
    for (size_t i = 0; i + 5 <= code.size(); i += 64)
        code[i] = 0xE8;
    const Bytes image = codeImage(code, false, false);
    for (const int shares : {1, 8}) {
        SCOPED_TRACE(shares);
        DisassemblerElf64X64 disassembler(image.data(), static_cast<uint32_t>(image.size()));
        ASSERT_TRUE(disassembler.ReadHeader());
        disassembler.SetScanShares(shares);
        DisassembledProgram program(ELF_64_X64);
        allocationprobe::Reset();
        ASSERT_TRUE(disassembler.DisassembleInto(program));
        // A list for a whole share of 12 MiB would ask for 12 MiB / 5 * 12
        // bytes, about 29 MiB; a list for a part of 1 MiB 2.4 MiB.
        EXPECT_LT(allocationprobe::Largest(), size_t{4} << 20);
    }
}

// Scans the code sections in one round of shares as the machine does, or,
// with perSection, one section after another, each in a round of its own as
// its size asks; and shows what the scan found.
class ScanRecorder : public DisassemblerElf64X64
{
public:
    ScanRecorder(const Bytes &region, bool perSection)
        : DisassemblerElf64X64(region.data(), static_cast<uint32_t>(region.size())),
          m_perSection(perSection)
    {
    }

    // Each operand's RVA, relative target and, with offsets, file offset.
    std::vector<std::array<uint32_t, 3>> Found(bool offsets)
    {
        std::vector<std::array<uint32_t, 3>> found;
        rel32Locations.ForEach([&found, offsets](const TypedRVA &operand) {
            found.push_back(
                {operand.rva, operand.relativeTarget, offsets ? operand.fileOffset : 0});
            return true;
        });
        return found;
    }

protected:
    bool ScanRel32InSections(const SectionHeader *sections, size_t count) override
    {
        return m_perSection ? DisassemblerElf64::ScanRel32InSections(sections, count)
                            : DisassemblerElf64X64::ScanRel32InSections(sections, count);
    }

private:
    bool m_perSection;
};

struct ScanOutcome
{
    bool disassembled = false;
    // File offsets only when the disassembly succeeded: a failed mapping
    // leaves the operands after the failing one as far as their share got.
    std::vector<std::array<uint32_t, 3>> found;
};

ScanOutcome scanOutcome(const Bytes &region, int shares, bool perSection)
{
    ScanRecorder disassembler(region, perSection);
    ScanOutcome outcome;
    if (!disassembler.ReadHeader())
        return outcome;
    disassembler.SetScanShares(shares);
    DisassembledProgram program(ELF_64_X64);
    outcome.disassembled = disassembler.DisassembleInto(program);
    outcome.found = disassembler.Found(outcome.disassembled);
    return outcome;
}

uint64_t readLittleEndian(const Bytes &bytes, uint64_t offset, unsigned size)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= uint64_t{bytes.at(offset + i)} << (8 * i);
    return value;
}

// A code section of a real file: where its header lies and what it says.
struct CodeSection
{
    uint64_t header;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
};

// The file's code sections, the largest first.
std::vector<CodeSection> codeSectionsBySize(const Bytes &file)
{
    std::vector<CodeSection> sections;
    const uint64_t shoff = readLittleEndian(file, 40, 8);
    for (uint64_t i = 0; i < readLittleEndian(file, 60, 2); ++i) {
        const uint64_t at = shoff + 64 * i;
        if (readLittleEndian(file, at + 4, 4) == 1)
            sections.push_back({at, readLittleEndian(file, at + 16, 8),
                                readLittleEndian(file, at + 24, 8),
                                readLittleEndian(file, at + 32, 8)});
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const CodeSection &a, const CodeSection &b) { return a.size > b.size; });
    return sections;
}

// Code of calls whose operands start with the byte of a call: a scan that
// enters an operand finds another call there, so the one scan over the
// section finds exactly the calls at every fifth byte however the section
// is cut into parts and shares.
struct PartBorderCase : NamedCase
{
    uint32_t codeSize;
};

class DisassemblerElf64X64PartBorderTest : public ::testing::TestWithParam<PartBorderCase>
{
};

TEST_P(DisassemblerElf64X64PartBorderTest, FindsTheCallsOfTheOneScan)
{
    const uint32_t size = GetParam().codeSize;
    Bytes code(size);
    for (uint32_t i = 0; i < size; ++i)
        code[i] = i % 5 < 2 ? 0xE8 : 0x00;
    const Bytes image = codeImage(code, true, false);
    std::vector<std::array<uint32_t, 3>> calls;
    for (uint32_t at = 1; at + 4 <= size; at += 5)
        calls.push_back({0x100 + at, 0xE8 + 4, 0x100 + at});
    for (const int shares : {1, 2, 8}) {
        SCOPED_TRACE(shares);
        const ScanOutcome outcome = scanOutcome(image, shares, false);
        ASSERT_TRUE(outcome.disassembled);
        EXPECT_TRUE(outcome.found == calls) << outcome.found.size() << " operands";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisassemblerElf64X64PartBorderTest,
                         ::testing::Values(PartBorderCase{{"OneByteBelowOneMiB"}, (1u << 20) - 1},
                                           PartBorderCase{{"OneMiB"}, 1u << 20},
                                           PartBorderCase{{"OneByteAboveOneMiB"}, (1u << 20) + 1},
                                           PartBorderCase{{"FourBytesAboveOneMiB"},
                                                          (1u << 20) + 4},
                                           PartBorderCase{{"TwoMiBAndThree"}, (2u << 20) + 3}),
                         enginetest::caseName<::testing::TestParamInfo<PartBorderCase>>);

// Damage done to a real executable, given its two largest code sections.
using Damage = void (*)(Bytes *file, const CodeSection &largest, const CodeSection &second);

struct ScanRoundCase : NamedCase
{
    int fixture;        // the fixture variant, or 0 for a system file
    const char *folder; // where to look for the largest system file
    Damage damage;      // applied to a system file of a few megabytes
    bool disassembles;
};

const ScanRoundCase kScanRoundCases[] = {
    {{"Fixture1"}, 1, nullptr, nullptr, true},
    {{"Fixture2"}, 2, nullptr, nullptr, true},
    {{"LargestExecutable"}, 0, "/usr/bin", nullptr, true},
    {{"LargestLibrary"}, 0, "/usr/lib/x86_64-linux-gnu", nullptr, true},
    {{"Undamaged"}, 0, nullptr, [](Bytes *, const CodeSection &, const CodeSection &) {}, true},
    // The second moved into the middle of the largest, at an odd distance:
    // the two overlap and the list comes out of order.
    {{"CodeSectionsOverlapping"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &largest, const CodeSection &second) {
         const uint64_t shift = largest.size / 3 | 1;
         disasmtest::putLittleEndian(file, second.header + 16, largest.addr + shift, 8);
         disasmtest::putLittleEndian(file, second.header + 24, largest.offset + shift, 8);
         disasmtest::putLittleEndian(file, second.header + 32,
                                     std::min(second.size, largest.size / 3), 8);
     },
     true},
    // The two headers trade places in the table.
    {{"CodeSectionsOutOfAddressOrder"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &largest, const CodeSection &second) {
         std::swap_ranges(file->begin() + largest.header, file->begin() + largest.header + 64,
                          file->begin() + second.header);
     },
     true},
    {{"LargestCodeSectionEndingAtAnOddByte"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &largest, const CodeSection &) {
         disasmtest::putLittleEndian(file, largest.header + 32, largest.size / 2 | 1, 8);
     },
     true},
    {{"SectionBodyOutOfTheFile"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &, const CodeSection &second) {
         disasmtest::putLittleEndian(file, second.header + 24, file->size() - 1, 8);
     },
     false},
    // The file cut in the middle of its largest code section, its section
    // table put back at the new end.
    {{"Truncated"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &largest, const CodeSection &) {
         const uint64_t shoff = readLittleEndian(*file, 40, 8);
         const Bytes table(file->begin() + shoff,
                           file->begin() + shoff + 64 * readLittleEndian(*file, 60, 2));
         file->resize(largest.offset + largest.size / 2);
         disasmtest::putLittleEndian(file, 40, file->size(), 8);
         file->insert(file->end(), table.begin(), table.end());
     },
     false},
    // The segments that hold the largest code section keep its second half
    // in memory but not in the file, so that its operands there have no
    // file offset.
    {{"CodeNotAllInTheFile"},
     0,
     nullptr,
     [](Bytes *file, const CodeSection &largest, const CodeSection &) {
         const uint64_t phoff = readLittleEndian(*file, 32, 8);
         for (uint64_t i = 0; i < readLittleEndian(*file, 56, 2); ++i) {
             const uint64_t at = phoff + 56 * i;
             const uint64_t offset = readLittleEndian(*file, at + 8, 8);
             if (readLittleEndian(*file, at, 4) == 1 && offset <= largest.offset &&
                 largest.offset - offset < readLittleEndian(*file, at + 32, 8))
                 disasmtest::putLittleEndian(file, at + 32,
                                             largest.offset - offset + largest.size / 2, 8);
         }
     },
     false},
};

class DisassemblerElf64X64ScanRoundTest : public ::testing::TestWithParam<ScanRoundCase>
{
};

// The scan in one round of shares over all code sections, by size or in a
// forced number of shares, finds what the scan section by section on this
// thread finds, in the same order, and fails where it fails; so does the
// scan of each section in a round of its own. The mapping to file offsets,
// in shares as well, agrees too.
TEST_P(DisassemblerElf64X64ScanRoundTest, FindsWhatTheScanOnThisThreadFinds)
{
    const ScanRoundCase &c = GetParam();
    std::string path;
    Bytes file;
    if (c.fixture) {
        path = fixtures::path("elf64_x64", c.fixture);
        HV3_REQUIRE_FIXTURE(path);
        file = enginetest::readBytes(path);
    } else {
        // A file of a few megabytes for the damaged ones, so that the scans
        // by size split it.
        const std::vector<std::string> paths =
            c.damage ? largeSystemExecutables("/usr/bin", 1, 2u << 20, 16u << 20)
                     : largeSystemExecutables(c.folder, 1);
        if (paths.empty())
            GTEST_SKIP() << "no x86-64 ELF file of the size wanted";
        path = paths[0];
        file = enginetest::readBytes(path);
        if (c.damage) {
            const std::vector<CodeSection> code = codeSectionsBySize(file);
            if (code.size() < 2)
                GTEST_SKIP() << path << " has fewer than two code sections";
            c.damage(&file, code[0], code[1]);
        }
    }
    SCOPED_TRACE(path);
    const ScanOutcome one = scanOutcome(file, 1, true);
    EXPECT_EQ(one.disassembled, c.disassembles);
    EXPECT_TRUE(std::is_sorted(one.found.begin(), one.found.end(),
                               [](const std::array<uint32_t, 3> &a,
                                  const std::array<uint32_t, 3> &b) { return a[0] < b[0]; }));
    const struct
    {
        int shares;
        bool perSection;
    } kScans[] = {{0, false}, {1, false}, {3, false}, {8, false}, {0, true}, {5, true}};
    for (const auto &scan : kScans) {
        SCOPED_TRACE(std::to_string(scan.shares) + " shares" +
                     (scan.perSection ? ", section by section" : ", one round"));
        const ScanOutcome other = scanOutcome(file, scan.shares, scan.perSection);
        EXPECT_EQ(other.disassembled, one.disassembled);
        ASSERT_EQ(other.found.size(), one.found.size());
        const auto differ = std::mismatch(one.found.begin(), one.found.end(), other.found.begin());
        EXPECT_TRUE(differ.first == one.found.end())
            << "operand " << (differ.first - one.found.begin()) << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DisassemblerElf64X64ScanRoundTest,
                         ::testing::ValuesIn(kScanRoundCases),
                         enginetest::caseName<::testing::TestParamInfo<ScanRoundCase>>);

// Code sections that the walk over the file meets out of address order,
// lying over each other, empty, ending inside an operand or past the end of
// the file, between sections of other kinds; calls all over a few targets.
// Labels made ahead must be those that the emit makes one by one.
TEST(DisassemblerElf64X64, LabelsAheadGiveTheSameProgramOnShuffledSections)
{
    constexpr uint32_t kCodeAt = 0x100;
    constexpr uint32_t kCodeSize = 0x2000;
    constexpr uint32_t kSections = 12;
    constexpr uint32_t kShoff = kCodeAt + kCodeSize;
    constexpr uint32_t kSize = kShoff + 64 * kSections;
    const uint32_t kinds[] = {1, 1, 1, 1, 8, 9, 3, 14};
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = elf64File(kSize, 1, kShoff, kSections);
        putSegment(&bytes, 0, 1, 0, kSize);
        // Every target counts.
        disasmtest::putLittleEndian(&bytes, 64 + 40, uint64_t{1} << 32, 8);
        const uint8_t alphabet[] = {0xE8, 0xE8, 0x00, 0xFF, 0x10};
        for (uint32_t at = kCodeAt; at < kShoff; ++at)
            bytes[at] = alphabet[random() % sizeof alphabet];
        for (uint32_t i = 1; i < kSections; ++i) {
            const uint64_t offset = kCodeAt + random() % kCodeSize;
            // Inside the code, but in some rounds one past the end of the file.
            uint64_t size = std::min<uint64_t>(random() % 0x300, kShoff - offset);
            if (round % 8 == 7 && i == 5)
                size = kSize;
            else if (random() % 6 == 0)
                size = 0;
            // Mostly where the segment maps the offset, sometimes elsewhere.
            const uint64_t addr = random() % 4 ? offset : offset + random() % 64;
            putSection(&bytes, kShoff, i, kinds[random() % (sizeof kinds / sizeof kinds[0])], addr,
                       offset, size);
            disasmtest::putLittleEndian(&bytes, kShoff + 64 * i + 56, 16, 8); // sh_entsize
        }
        SCOPED_TRACE(round);
        expectSameProgramInShares(bytes, {1});
    }
}

struct SectionLayoutCase : NamedCase
{
    struct Section
    {
        uint32_t type;
        uint32_t offset;
        uint32_t size;
    };
    std::vector<Section> sections;
};

// Calls every five bytes over the file from 0x100 to 0x200, each to one of
// four targets, in code sections laid out as given.
const SectionLayoutCase kSectionLayouts[] = {
    {{"InAddressOrder"}, {{1, 0x100, 0x80}, {1, 0x180, 0x80}}},
    {{"OutOfAddressOrder"}, {{1, 0x180, 0x80}, {1, 0x100, 0x80}}},
    {{"EmptySectionAhead"}, {{1, 0x100, 0x40}, {1, 0x1C0, 0}, {1, 0x140, 0xC0}}},
    {{"EndInsideAnOperand"}, {{1, 0x100, 0x43}, {1, 0x143, 0xBD}}},
    {{"Overlapping"}, {{1, 0x100, 0xA0}, {1, 0x120, 0x30}, {1, 0x160, 0xA0}}},
    {{"OneInsideAnother"}, {{1, 0x100, 0x100}, {1, 0x104, 0x20}}},
    {{"OtherKindsBetween"},
     {{1, 0x100, 0x40}, {8, 0x110, 0x100}, {3, 0x140, 0x20}, {1, 0x150, 0xB0}}},
};

class DisassemblerElf64X64LayoutTest : public ::testing::TestWithParam<SectionLayoutCase>
{
};

TEST_P(DisassemblerElf64X64LayoutTest, LabelsAheadGiveTheSameProgram)
{
    constexpr uint32_t kShoff = 0x200;
    const auto count = static_cast<uint16_t>(GetParam().sections.size() + 1);
    Bytes bytes = elf64File(kShoff + 64 * count, 1, kShoff, count);
    putSegment(&bytes, 0, 1, 0, bytes.size());
    for (uint32_t at = 0x100; at + 5 <= kShoff; at += 5) {
        bytes[at] = 0xE8;
        disasmtest::putLittleEndian(&bytes, at + 1, 0x100 + 0x20 * (at % 4) - (at + 5), 4);
    }
    for (uint32_t i = 0; i < GetParam().sections.size(); ++i) {
        const SectionLayoutCase::Section &section = GetParam().sections[i];
        putSection(&bytes, kShoff, i + 1, section.type, section.offset, section.offset,
                   section.size);
    }
    expectSameProgramInShares(bytes, {1});
    ASSERT_NE(disassembleInShares(bytes, 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DisassemblerElf64X64LayoutTest,
                         ::testing::ValuesIn(kSectionLayouts),
                         enginetest::caseName<::testing::TestParamInfo<SectionLayoutCase>>);

// Calls whose targets all fall into the same slot of the label map's hash
// index, so that the one-by-one labels go to its ordered index.
TEST(DisassemblerElf64X64, LabelsAheadGiveTheSameProgramForCollidingTargets)
{
    // The inverse of the hash's multiplier modulo 2^32, by Newton's steps.
    uint32_t inverse = 1;
    for (int step = 0; step < 5; ++step)
        inverse *= 2 - LabelMap::Hash(1) * inverse;
    ASSERT_EQ(LabelMap::Hash(inverse), 1u);
    Bytes code(5 * 400);
    for (uint32_t i = 0; i < 400; ++i) {
        const uint32_t operandRva = 0x100 + 5 * i + 1;
        // A handful of targets used many times, the rest once each.
        const uint32_t target = inverse * (i % 3 == 0 ? i % 7 : i);
        code[5 * i] = 0xE8;
        for (uint32_t b = 0; b < 4; ++b)
            code[5 * i + 1 + b] = static_cast<uint8_t>((target - operandRva - 4) >> (8 * b));
    }
    const Bytes image = codeImage(code, true, false);
    expectSameProgramInShares(image, {1});
    const std::unique_ptr<DisassembledProgram> program = disassembleInShares(image, 1, false);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->Rel32Labels().UsesOrderedIndex());
}

// Absolute locations between the relative operands: the labels of both
// kinds come out as the emit makes them one by one.
TEST(DisassemblerElf64, LabelsAheadGiveTheSameProgramBesideAbsoluteLocations)
{
    Elf64Image image;
    image.section(3, 9, 0, 0x120, 0x20, 16);
    image.put(0x120, 0x1106, 8); // counted, right behind a call's opcode
    image.put(0x128, 8, 8);
    image.put(0x130, 0x1111, 8); // counted, over the end of a call
    image.put(0x138, 8, 8);
    image.code({0xE8, 0xFB, 0x00, 0x00, 0x00, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xE8, 0xF1, 0xFF,
                0xFF, 0xFF, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xE8, 0xFB, 0x00, 0x00, 0x00});
    expectSameProgramInShares<CountingRelocations>(image.bytes, {1});
    const std::unique_ptr<DisassembledProgram> program =
        disassembleInShares<CountingRelocations>(image.bytes, 1);
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(program->Abs32Labels().empty());
    EXPECT_FALSE(program->Rel32Labels().empty());
}

} // namespace
