/*
 * Tests the 32-bit ELF disassemblers for x86 and ARM on images built in memory by the elfimage
 * helpers. Header cases patch single fields and check that ReadHeader reports the first check that
 * fails and trims Length() to the extent that sections, segments and both tables cover. Scan,
 * relocation and section cases disassemble small layouts and compare the described ops with an
 * expected list, then reassemble the program and compare it with the input bytes. Hostile cases
 * and the full-table tests go through ParseExecutable and check the status it returns and whether
 * it hands back a program.
 */
#include "disasmtest.h"
#include "elfimage.h"
#include "enginetest.h"
#include "programfixtures.h"

#include "patchengine/disassemblerelf32arm.h"
#include "patchengine/disassemblerelf32x86.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace patchengine;
using namespace elfimage;
using enginetest::caseName;
using enginetest::LogCapture;
using enginetest::Messages;
using programfixtures::NamedCase;
using programfixtures::reassembleProgram;

namespace {

// Picks the ARM disassembler for the ARM machine value and the x86 one for any other value. The
// length is passed apart from the buffer, so the region handed over is exactly the vector's
// current size.
std::unique_ptr<Disassembler> makeDisassembler(uint16_t machine, const Bytes &bytes,
                                               uint32_t length)
{
    if (machine == kMachineArm)
        return std::make_unique<DisassemblerElf32ARM>(bytes.data(), length);
    return std::make_unique<DisassemblerElf32X86>(bytes.data(), length);
}

// ---------------------------------------------------------------- header

constexpr uint32_t kOtherClassMachine = 0xFFFFFFFF; // 40 for the x86 class, 3 for ARM

// A little-endian patch that a test writes into the built file before parsing it.
struct Edit
{
    // Byte offset in the file, usually a field of the ELF header, a program header or a section
    // header.
    uint32_t at;
    uint8_t size; // 1, 2 or 4
    // Truncated to the field size. kOtherClassMachine is replaced by the machine of the other
    // disassembler, so that machine value is valid but belongs to the wrong class.
    uint32_t value;
};

// ELF32 section headers are 40 bytes apart. For example, sectionField(3, 20) = kSectionTable +
// 140, which is the size field of the fourth header.
constexpr uint32_t sectionField(uint32_t index, uint32_t field)
{
    return kSectionTable + 40 * index + field;
}

struct HeaderCase : NamedCase
{
    // Applied in order, so a later edit overwrites an earlier one at the same offset.
    std::vector<Edit> edits;
    // Applied before the edits. TooSmall gives 51 - kLayoutSize, which leaves a 51-byte region,
    // one byte short of the 52-byte ELF32 header.
    int32_t resize;   // bytes added to (or cut from) the end of the region
    // A null text also means ReadHeader returns true and FailureText stays null.
    const char *text; // none: accepted
    // Equals the region size in every failing case, so a failure leaves the length untouched.
    uint32_t length;  // Length() after ReadHeader
};

// The ELF header offsets used here are 16 for the type, 18 for the machine, 20 for the version, 28
// and 32 for the program and section table offsets, and 44, 46 and 48 for the program count,
// section header size and section count. FirstFailureWins breaks both the version and the section
// header size and expects only the version message. SectionEndWraps sets offset 0xFFFFFF00 and
// size 0x200; their 32-bit sum wraps to 0x100, which is below kLayoutSize, so the extent does not
// grow.
const HeaderCase kHeaderCases[] = {
    {{"Accepted"}, {}, 0, nullptr, kLayoutSize},
    {{"ExecutableType"}, {{16, 2, 2}}, 0, nullptr, kLayoutSize},
    {{"TooSmall"}, {}, 51 - int32_t(kLayoutSize), "Too small", 51},
    {{"NoMagic"}, {{1, 1, 'e'}}, 0, "No Magic Number", kLayoutSize},
    {{"Relocatable"}, {{16, 2, 1}}, 0, "Not an executable file or shared library", kLayoutSize},
    {{"CoreFile"}, {{16, 2, 4}}, 0, "Not an executable file or shared library", kLayoutSize},
    {{"X8664Machine"}, {{18, 2, 62}}, 0, "Not a supported architecture", kLayoutSize},
    {{"OtherClassMachine"},
     {{18, 2, kOtherClassMachine}},
     0,
     "Not a supported architecture",
     kLayoutSize},
    {{"VersionZero"}, {{20, 4, 0}}, 0, "Unknown file version", kLayoutSize},
    {{"FirstFailureWins"}, {{20, 4, 2}, {46, 2, 0}}, 0, "Unknown file version", kLayoutSize},
    {{"SectionHeaderSize64"}, {{46, 2, 64}}, 0, "Unexpected section header size", kLayoutSize},
    {{"SectionTableAtTheEnd"},
     {{32, 4, kLayoutSize}},
     0,
     "Out of bounds section header table offset",
     kLayoutSize},
    {{"SectionTableOffsetHigh"},
     {{32, 4, 0xFFFFFFF0}},
     0,
     "Out of bounds section header table offset",
     kLayoutSize},
    {{"SectionTableOneBytePastTheEnd"},
     {},
     -1,
     "Out of bounds section header table",
     kLayoutSize - 1},
    {{"SectionCountOneTooMany"},
     {{48, 2, 5}},
     0,
     "Out of bounds section header table",
     kLayoutSize},
    {{"ProgramTableAtTheEnd"},
     {{28, 4, kLayoutSize}},
     0,
     "Out of bounds program header table offset",
     kLayoutSize},
    {{"ProgramTableRunsPastTheEnd"},
     {{44, 2, 0xFFFF}},
     0,
     "Out of bounds program header table",
     kLayoutSize},
    {{"NoProgramHeaders"}, {{28, 4, 0}, {44, 2, 0}}, 0, nullptr, kLayoutSize},
    // The extent: sections other than NOBITS, segments and both tables.
    {{"JunkBehindTheTables"}, {}, 0x40, nullptr, kLayoutSize},
    {{"SectionReachesIntoJunk"}, {{sectionField(3, 20), 4, 0x110}}, 0x40, nullptr, kData + 0x110},
    {{"NobitsSectionDoesNotCount"},
     {{sectionField(3, 4), 4, 8}, {sectionField(3, 20), 4, 0x110}},
     0x40,
     nullptr,
     kLayoutSize},
    {{"SegmentReachesIntoJunk"},
     {{52 + 16, 4, kLayoutSize + 0x10}},
     0x40,
     nullptr,
     kLayoutSize + 0x10},
    {{"ExtentCappedByTheRegion"}, {{52 + 16, 4, 0x10000}}, 0x40, nullptr, kLayoutSize + 0x40},
    // Section ends add up in 32 bits: one that wraps counts as its low part.
    {{"SectionEndWraps"},
     {{sectionField(3, 16), 4, 0xFFFFFF00}, {sectionField(3, 20), 4, 0x200}},
     0x40,
     nullptr,
     kLayoutSize},
};

// Each parameter pairs a header case with a machine value, so every case runs once per
// disassembler.
class DisassemblerElf32Header : public ::testing::TestWithParam<std::tuple<HeaderCase, uint16_t>>
{
};

TEST_P(DisassemblerElf32Header, ChecksInOrderAndShrinksToTheExtent)
{
    const HeaderCase &c = std::get<0>(GetParam());
    const uint16_t machine = std::get<1>(GetParam());
    // A valid layout with one NOP (0x90) as its code and no relocations or data. The edits below
    // make it invalid.
    Bytes bytes = layoutFile(machine, {0x90}, {}, {});
    // Growing fills the new bytes with zeros, so the junk cases append zero bytes beyond the
    // tables.
    bytes.resize(bytes.size() + c.resize);
    for (const Edit &edit : c.edits) {
        uint32_t value = edit.value;
        // On an ARM run this writes the x86 machine value, and on an x86 run the ARM value.
        if (value == kOtherClassMachine)
            value = machine == kMachineArm ? kMachineX86 : kMachineArm;
        if (edit.size == 1)
            bytes.at(edit.at) = uint8_t(value);
        else if (edit.size == 2)
            put16(bytes, edit.at, uint16_t(value));
        else
            put32(bytes, edit.at, value);
    }

    // Uses the size after the resize, so the truncating cases really hand over a short region.
    std::unique_ptr<Disassembler> disassembler =
        makeDisassembler(machine, bytes, uint32_t(bytes.size()));
    // FailureText is already readable before ReadHeader and reports the unread state.
    EXPECT_STREQ(disassembler->FailureText(), "uninitialized");
    EXPECT_EQ(disassembler->ReadHeader(), c.text == nullptr);
    EXPECT_STREQ(disassembler->FailureText(), c.text);
    EXPECT_EQ(disassembler->Length(), c.length);
    // The kind depends only on the disassembler class. It holds even when the header's machine
    // field was swapped to the other class.
    EXPECT_EQ(disassembler->GetExecutableKind(),
              machine == kMachineArm ? ELF_32_ARM : EXE_ELF_32_X86);
    // After a rejected header, DisassembleInto must also fail and add no instructions to the
    // program, whatever kind the program was created with.
    if (c.text) {
        DisassembledProgram program(EXE_ELF_32_X86);
        EXPECT_FALSE(disassembler->DisassembleInto(program));
        EXPECT_EQ(program.InstructionCount(), 0u);
    }
}

// Appends the machine suffix so that the two runs of one case get distinct test names.
std::string headerCaseName(const ::testing::TestParamInfo<std::tuple<HeaderCase, uint16_t>> &info)
{
    return std::get<0>(info.param).name +
           (std::get<1>(info.param) == kMachineArm ? "_ARM" : "_X86");
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32Header,
                         ::testing::Combine(::testing::ValuesIn(kHeaderCases),
                                            ::testing::Values(kMachineX86, kMachineArm)),
                         headerCaseName);

// elfFile builds a bare 52-byte header with no segments, table offset 0 and no sections. Length()
// is 0, yet disassembly still succeeds with an empty program.
TEST(DisassemblerElf32, HeaderWithoutTablesIsAnEmptyExecutable)
{
    // Both table offsets 0: the header itself does not count to the extent.
    Bytes bytes = elfFile(kMachineX86, 52, {}, 0, {});
    DisassemblerElf32X86 disassembler(bytes.data(), 52);
    ASSERT_TRUE(disassembler.ReadHeader());
    EXPECT_EQ(disassembler.Length(), 0u);
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(disassembler.DisassembleInto(program));
    EXPECT_EQ(program.InstructionCount(), 0u);
}

// ---------------------------------------------------------------- code scans

// The program of a layout file whose code section holds code and nothing
// else points anywhere: code lines between the fixed frame.
Lines layoutProgram(const Lines &codeLines, uint32_t codeSize)
{
    // The fixed frame: file bytes before the code, origin 0x1100 for the code's RVA, the code
    // lines, then the gap, REL and data areas with the data's origin 0x1300.
    Lines lines = {"bytes 0+100", "origin 1100"};
    lines.insert(lines.end(), codeLines.begin(), codeLines.end());
    // Pads the code area to 0x100 bytes. An 11-byte code, for example, gets a bytes line for the
    // remaining 0xf5 bytes, and code that fills the area gets no padding line.
    if (codeSize < 0x100)
        lines.push_back("bytes " + hex(kCode + codeSize) + "+" + hex(0x100 - codeSize));
    lines.insert(lines.end(), {"bytes 200+100", "origin 1300", "bytes 300+e0"});
    return lines;
}

// The program's lines, after checking that it gives the bytes back.
Lines disassemble(uint16_t machine, const Bytes &bytes)
{
    // The checks here are EXPECT rather than ASSERT, so a failing parse still returns a
    // description that the caller's comparison reports.
    std::unique_ptr<Disassembler> disassembler =
        makeDisassembler(machine, bytes, uint32_t(bytes.size()));
    EXPECT_TRUE(disassembler->ReadHeader());
    DisassembledProgram program(disassembler->GetExecutableKind());
    EXPECT_TRUE(disassembler->DisassembleInto(program));
    // Round trip: the ops must rebuild the input bytes exactly before their description is worth
    // comparing.
    EXPECT_EQ(reassembleProgram(program), bytes);
    return describe(program, bytes.data());
}

struct ScanCase : NamedCase
{
    Bytes code; // at RVA 0x1100
    Lines lines;
};

// Targets are the end of the instruction plus its displacement. In CallAndJmp the call at 0x1100
// targets 0x1105 + 0x0B = 0x1110, and the jmp at 0x1105 targets 0x110a - 10 = 0x1100, while opcode
// bytes stay in bytes lines. In KeptCallIsSkippedWhole the target 0x1105 + 0xE8 = 0x11ed lies
// inside the segment, so the E8 at 0x1101 is never read as a call. A call needs five bytes and a
// near Jcc needs six before the section end, so a call ending exactly at the end is still taken.
const ScanCase kX86Scans[] = {
    {{"CallAndJmp"},
     {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xE9, 0xF6, 0xFF, 0xFF, 0xFF, 0x90},
     {"bytes 100+1", "rel32 1110", "bytes 105+1", "rel32 1100", "bytes 10a+1"}},
    {{"NearJcc"},
     {0x0F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x90},
     {"bytes 100+2", "rel32 1106", "bytes 106+1"}},
    {{"JpAndJnpAreNotBranches"},
     {0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x8B, 0x00, 0x00, 0x00, 0x00, 0x90},
     {"bytes 100+d"}},
    // The first call leaves every loaded segment; the scan goes on at its
    // second byte, which starts a call of its own.
    {{"TargetOutsideLoadSegmentsResumesAtTheNextByte"},
     {0xE8, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90},
     {"bytes 100+2", "rel32 1116", "bytes 106+2"}},
    {{"KeptCallIsSkippedWhole"},
     {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x90},
     {"bytes 100+1", "rel32 11ed", "bytes 105+1"}},
    {{"CallInTheLastFourBytes"}, {0x90, 0xE8, 0x00, 0x00, 0x00}, {"bytes 100+5"}},
    {{"CallFillingTheLastFiveBytes"},
     {0xE8, 0x00, 0x00, 0x00, 0x00},
     {"bytes 100+1", "rel32 1105"}},
    {{"JccInTheLastFiveBytes"}, {0x0F, 0x84, 0x00, 0x00, 0x00}, {"bytes 100+5"}},
};

// The 00 BF pairs are Thumb NOPs used as halfword padding. FE D0, FE E7 and FE FF FF EA are
// branches to their own address, so their targets equal their offsets, as in "1102" or "1100". An
// ARM B is taken only at a word-aligned address, while the Thumb2 BLX in the two Blx cases targets
// 0x1104 from either alignment.
const ScanCase kArmScans[] = {
    {{"ThumbBcondInTheLastTwoBytes"}, {0x00, 0xBF, 0xFE, 0xD0}, {"bytes 100+4"}},
    {{"ThumbBcond"},
     {0x00, 0xBF, 0xFE, 0xD0, 0x00, 0xBF},
     {"bytes 100+2", "arm 10d0 1102", "bytes 104+2"}},
    // Found with one byte more, but an op is emitted only with 4 bytes from
    // its start to the section end.
    {{"ThumbBcondWithOneByteMore"}, {0x00, 0xBF, 0xFE, 0xD0, 0x00}, {"bytes 100+5"}},
    {{"ThumbB"}, {0xFE, 0xE7, 0x00, 0xBF}, {"arm 201c 1100", "bytes 102+2"}},
    {{"ArmBOnAWordBoundary"}, {0xFE, 0xFF, 0xFF, 0xEA, 0x00}, {"arm 30ea 1100", "bytes 104+1"}},
    {{"ArmBOffAWordBoundary"}, {0x00, 0xBF, 0xFE, 0xFF, 0xFF, 0xEA, 0x00}, {"bytes 100+7"}},
    {{"BlxOnAWordBoundary"}, {0x00, 0xF0, 0x00, 0xE8, 0x00}, {"arm 44f6 1104", "bytes 104+1"}},
    {{"BlxOnAHalfwordBoundary"},
     {0x00, 0xBF, 0x00, 0xF0, 0x00, 0xE8, 0x00},
     {"bytes 100+2", "arm 42f6 1104", "bytes 106+1"}},
    {{"Thumb2Bcond"}, {0x00, 0xF0, 0x00, 0x80, 0x00}, {"arm 5000 1104", "bytes 104+1"}},
    // The first branch leaves every loaded segment: two bytes on.
    {{"TargetOutsideLoadSegmentsMovesTwoBytes"},
     {0x00, 0xE4, 0xFE, 0xE7, 0x00, 0xBF},
     {"bytes 100+2", "arm 201c 1102", "bytes 104+2"}},
};

class DisassemblerElf32X86Scan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(DisassemblerElf32X86Scan, FindsRelativeOperands)
{
    const ScanCase &c = GetParam();
    // The code size also decides how much padding layoutProgram adds after the expected op lines.
    EXPECT_EQ(disassemble(kMachineX86, layoutFile(kMachineX86, c.code, {}, {})),
              layoutProgram(c.lines, uint32_t(c.code.size())));
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32X86Scan, ::testing::ValuesIn(kX86Scans),
                         caseName<::testing::TestParamInfo<ScanCase>>);

class DisassemblerElf32ARMScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(DisassemblerElf32ARMScan, FindsBranches)
{
    const ScanCase &c = GetParam();
    EXPECT_EQ(disassemble(kMachineArm, layoutFile(kMachineArm, c.code, {}, {})),
              layoutProgram(c.lines, uint32_t(c.code.size())));
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32ARMScan, ::testing::ValuesIn(kArmScans),
                         caseName<::testing::TestParamInfo<ScanCase>>);

// ---------------------------------------------------------------- relocations

// Two pointers at 0x1300 and 0x1304, to 0x1100 and 0x1110.
const Bytes kPointers = {0x00, 0x11, 0x00, 0x00, 0x10, 0x11, 0x00, 0x00};

// Entries are written as (address, info) pairs. Info 8 is the x86 relative type and 23 is the ARM
// relative type.
struct RelocationCase : NamedCase
{
    uint16_t machine;
    // The REL section begins at file offset 0x200, and each entry takes 8 bytes.
    std::vector<Relocation> rel;                           // at 0x200
    Lines lines;                                           // from the REL section on
    // Byte ranges of the input that the program does not reproduce. They are erased from the
    // expected bytes before the program is reassembled.
    std::vector<std::pair<uint32_t, uint32_t>> notCarried; // [from, to) left out of the program
};

// On x86, only a run of relative entries at the table's start becomes an "elf relocs" op. A
// leading entry of another type, or entries in descending address order, leave the whole table as
// bytes, but the pointers still become abs32. On ARM, leading entries whose addresses are outside
// the data each stay an 8-byte bytes line, and the run from 0x1300 forms the arm relocs op over
// 0x210 to 0x220.
const RelocationCase kRelocationCases[] = {
    {{"X86RelativeEntriesFirst"},
     kMachineX86,
     {{0x1300, 8}, {0x1304, 8}, {0x1300, 0x106}},
     {"elf relocs", "bytes 210+8", "bytes 218+e8", "origin 1300", "abs32 1100", "abs32 1110",
      "bytes 308+d8"},
     {}},
    {{"X86OtherEntryFirst"},
     kMachineX86,
     {{0x1300, 0x106}, {0x1300, 8}, {0x1304, 8}},
     {"bytes 200+18", "bytes 218+e8", "origin 1300", "abs32 1100", "abs32 1110", "bytes 308+d8"},
     {}},
    {{"X86EntriesOutOfOrder"},
     kMachineX86,
     {{0x1304, 8}, {0x1300, 8}},
     {"bytes 200+10", "bytes 210+f0", "origin 1300", "abs32 1100", "abs32 1110", "bytes 308+d8"},
     {}},
    // 0x1320 lies in no PROGBITS or REL section, 0x5000 in no segment.
    {{"X86AddressesOutsideSectionsDoNotCount"},
     kMachineX86,
     {{0x1300, 8}, {0x1320, 8}, {0x5000, 8}},
     {"elf relocs", "bytes 208+10", "bytes 218+e8", "origin 1300", "abs32 1100", "bytes 304+4",
      "bytes 308+d8"},
     {}},
    {{"ArmLeadingEntriesAreRunsOfTheirOwn"},
     kMachineArm,
     {{0x1320, 23}, {0x1324, 23}, {0x1300, 23}, {0x1304, 23}, {0x1300, 0x115}},
     {"bytes 200+8", "bytes 208+8", "elf arm relocs", "bytes 220+8", "bytes 228+d8", "origin 1300",
      "abs32 1100", "abs32 1110", "bytes 308+d8"},
     {}},
    // The entries compared up to the differing one are lost to the program.
    {{"ArmDifferingEntryIsNotCarried"},
     kMachineArm,
     {{0x1300, 23}, {0x1320, 23}, {0x1304, 23}},
     {"bytes 210+8", "bytes 218+e8", "origin 1300", "abs32 1100", "abs32 1110", "bytes 308+d8"},
     {{0x200, 0x210}}},
    {{"ArmNoRelativeEntries"},
     kMachineArm,
     {{0x1300, 0x115}},
     {"bytes 200+8", "bytes 208+f8", "origin 1300", "bytes 300+8", "bytes 308+d8"},
     {}},
};

class DisassemblerElf32Relocations : public ::testing::TestWithParam<RelocationCase>
{
};

TEST_P(DisassemblerElf32Relocations, TableOnlyWhereItCanBeRebuilt)
{
    const RelocationCase &c = GetParam();
    // One NOP of code, the relocation table and the two pointers. This makes the first four
    // expected lines below fixed for every case.
    const Bytes bytes = layoutFile(c.machine, {0x90}, c.rel, kPointers);
    std::unique_ptr<Disassembler> disassembler =
        makeDisassembler(c.machine, bytes, uint32_t(bytes.size()));
    ASSERT_TRUE(disassembler->ReadHeader());
    DisassembledProgram program(disassembler->GetExecutableKind());
    ASSERT_TRUE(disassembler->DisassembleInto(program));

    Lines expected = {"bytes 0+100", "origin 1100", "bytes 100+1", "bytes 101+ff"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(describe(program, bytes.data()), expected);

    Bytes carried = bytes;
    // Erases from the last range back, so removing a later range never shifts the offsets of an
    // earlier one.
    for (auto it = c.notCarried.rbegin(); it != c.notCarried.rend(); ++it)
        carried.erase(carried.begin() + it->first, carried.begin() + it->second);
    EXPECT_EQ(reassembleProgram(program), carried);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32Relocations, ::testing::ValuesIn(kRelocationCases),
                         caseName<::testing::TestParamInfo<RelocationCase>>);

// ---------------------------------------------------------------- other sections

struct LoggedSectionCase : NamedCase
{
    // Section type 14 is INIT_ARRAY, 15 is FINI_ARRAY, 8 is NOBITS and 6 is not one the
    // disassembler recognises. The pointer section that follows has type 1, PROGBITS.
    uint32_t type; // of a section over the pointer, in front of its PROGBITS section
    Lines lines;   // from that section on
    Messages log;
};

// For the three known types the pointer at 0x1300 stays plain bytes. For the unrecognised type it
// still becomes abs32. Each case expects exactly one debug line, even though both REL entries name
// 0x1300.
const LoggedSectionCase kLoggedSections[] = {
    {{"InitArraySkipsTheAddress"},
     14,
     {"bytes 210+f0", "origin 1300", "bytes 300+4", "bytes 304+dc"},
     {"DEBUG: Skipping relocation entry for unsupported section: 14"}},
    {{"FiniArraySkipsTheAddress"},
     15,
     {"bytes 210+f0", "origin 1300", "bytes 300+4", "bytes 304+dc"},
     {"DEBUG: Skipping relocation entry for unsupported section: 15"}},
    {{"NobitsSkipsTheAddress"},
     8,
     {"bytes 210+f0", "origin 1300", "bytes 300+4", "bytes 304+dc"},
     {"DEBUG: Skipping relocation entry for unsupported section: 8"}},
    {{"UnrecognizedSectionKeepsTheAddress"},
     6,
     {"bytes 210+f0", "origin 1300", "abs32 1100", "bytes 304+dc"},
     {"DEBUG: Relocation address in unrecognized ELF section: 6"}},
};

class DisassemblerElf32Sections : public ::testing::TestWithParam<LoggedSectionCase>
{
};

TEST_P(DisassemblerElf32Sections, AddressInOtherSectionIsLoggedOnce)
{
    const LoggedSectionCase &c = GetParam();
    // The REL section's only relative entry is not its first, so it stays bytes.
    Bytes bytes =
        elfFile(kMachineX86, kLayoutSize, {{1, 0, kBase, kLayoutSize, kLayoutSize}}, kSectionTable,
                {{0, 0, 0, 0},
                 {9, kBase + kRel, kRel, 16, 8},
                 {c.type, kBase + kData, kData, 4},
                 {1, kBase + kData, kData, 4}});
    // The first entry has a type other than relative, so no relocs op forms and the table stays
    // "bytes 200+10".
    put32(bytes, kRel, 0x1300);
    put32(bytes, kRel + 4, 0x106);
    put32(bytes, kRel + 8, 0x1300);
    put32(bytes, kRel + 12, 8);
    putBytes(bytes, kData, {0x00, 0x11, 0x00, 0x00});

    // Collects log messages only while it is alive, so both disassembly and the comparison below
    // must happen inside its scope.
    LogCapture log;
    Lines expected = {"bytes 0+200", "bytes 200+10"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(disassemble(kMachineX86, bytes), expected);
    EXPECT_EQ(log.messages, c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32Sections, ::testing::ValuesIn(kLoggedSections),
                         caseName<::testing::TestParamInfo<LoggedSectionCase>>);

// ---------------------------------------------------------------- hostile files

struct HostileCase : NamedCase
{
    std::vector<Edit> edits;
    int32_t resize;
    PatchStatus status;
};

// The section header offsets used are 4 for the type, 12 for the address, 16 for the offset, 20
// for the size and 36 for the entry size. Bad section bodies fail in disassembly, while tables
// past the region or a truncated file already fail detection. In SectionsAsLargeAsTheRegion, 6
// code bytes plus 16 REL bytes plus a data size of kLayoutSize - 22 add up exactly to the region,
// and one more byte is refused. NOBITS sections and wrapping segment addresses are accepted.
const HostileCase kHostileCases[] = {
    {{"Intact"}, {}, 0, PATCH_OK},
    {{"RelEntrySizeZero"}, {{sectionField(2, 36), 4, 0}}, 0, PATCH_DISASSEMBLY_FAILED},
    {{"RelEntrySizeBelowEight"}, {{sectionField(2, 36), 4, 4}}, 0, PATCH_DISASSEMBLY_FAILED},
    {{"RelBodyPastTheRegion"}, {{sectionField(2, 16), 4, 0x3D8}}, 0, PATCH_DISASSEMBLY_FAILED},
    {{"CodeBodyOneBytePastTheRegion"},
     {{sectionField(1, 20), 4, kLayoutSize - kCode + 1}},
     0,
     PATCH_DISASSEMBLY_FAILED},
    {{"CodeOffsetAndSizeWrap"},
     {{sectionField(1, 20), 4, 0xFFFFFF80}},
     0,
     PATCH_DISASSEMBLY_FAILED},
    {{"CodeOffsetHigh"}, {{sectionField(1, 16), 4, 0xFFFFFFF0}}, 0, PATCH_DISASSEMBLY_FAILED},
    {{"OtherSectionPastTheRegion"},
     {{sectionField(3, 4), 4, 7}, {sectionField(3, 16), 4, 0x10000}},
     0,
     PATCH_DISASSEMBLY_FAILED},
    {{"SectionTablePastTheRegion"}, {{48, 2, 5}}, 0, PATCH_NOT_RECOGNISED},
    {{"ProgramTablePastTheRegion"}, {{44, 2, 0x20}}, 0, PATCH_NOT_RECOGNISED},
    {{"Truncated"}, {}, -0x100, PATCH_NOT_RECOGNISED},
    // A pointer whose 4 bytes would run past the region's end.
    {{"AddressStraddlesTheRegionEnd"},
     {{sectionField(3, 12), 4, kBase + kLayoutSize - 8},
      {sectionField(3, 16), 4, kLayoutSize - 8},
      {sectionField(3, 20), 4, 8},
      {kRel, 4, kBase + kLayoutSize - 2}},
     0,
     PATCH_DISASSEMBLY_FAILED},
    {{"DuplicateRelocation"}, {{kRel + 8, 4, 0x1300}}, 0, PATCH_DISASSEMBLY_FAILED},
    // An address inside a REL section is never emitted.
    {{"RelocationIntoTheRelSection"}, {{kRel, 4, kBase + kRel}}, 0, PATCH_DISASSEMBLY_FAILED},
    {{"NoProgramHeaders"}, {{28, 4, 0}, {44, 2, 0}}, 0, PATCH_OK},
    {{"OverlappingSections"},
     {{sectionField(3, 12), 4, kBase + kCode}, {sectionField(3, 16), 4, kCode}},
     0,
     PATCH_OK},
    // Code, relocation and data sections may overlap as long as together
    // they are no larger than the region.
    {{"SectionsAsLargeAsTheRegion"},
     {{sectionField(3, 12), 4, kBase},
      {sectionField(3, 16), 4, 0},
      {sectionField(3, 20), 4, kLayoutSize - 6 - 16}},
     0,
     PATCH_OK},
    {{"SectionsLargerThanTheRegion"},
     {{sectionField(3, 12), 4, kBase},
      {sectionField(3, 16), 4, 0},
      {sectionField(3, 20), 4, kLayoutSize - 6 - 16 + 1}},
     0,
     PATCH_DISASSEMBLY_FAILED},
    {{"SectionsInReverse"},
     {{sectionField(3, 16), 4, kCode}, {sectionField(1, 16), 4, kData}},
     0,
     PATCH_OK},
    {{"SegmentWrapsAround"}, {{52 + 8, 4, 0xFFFFFF00}, {52 + 20, 4, 0x200}}, 0, PATCH_OK},
    {{"NobitsSectionOfFourGigabytes"},
     {{sectionField(3, 4), 4, 8}, {sectionField(3, 20), 4, 0xFFFFFFFF}},
     0,
     PATCH_OK},
};

class DisassemblerElf32Hostile : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(DisassemblerElf32Hostile, RefusedCleanly)
{
    const HostileCase &c = GetParam();
    // Code with a call into the data, pointers with their relocations.
    Bytes bytes = layoutFile(kMachineX86, {0xE8, 0xFB, 0x01, 0x00, 0x00, 0x90},
                             {{0x1300, 8}, {0x1304, 8}}, kPointers);
    // These cases use only 2- and 4-byte edits.
    for (const Edit &edit : c.edits) {
        if (edit.size == 2)
            put16(bytes, edit.at, uint16_t(edit.value));
        else
            put32(bytes, edit.at, edit.value);
    }
    // Runs after the edits, so a truncation also drops any edited bytes beyond the new end.
    bytes.resize(bytes.size() + c.resize);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), c.status);
    // A program is handed back exactly when the status is PATCH_OK.
    EXPECT_EQ(program != nullptr, c.status == PATCH_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisassemblerElf32Hostile, ::testing::ValuesIn(kHostileCases),
                         caseName<::testing::TestParamInfo<HostileCase>>);

// ---------------------------------------------------------------- full tables

// Both tables as long as their 16-bit counts allow, with the entries that
// matter last, and two hundred thousand calls and a hundred thousand
// relocations to look up in them: a lookup that walked the tables would
// keep this file busy for many minutes.
TEST(DisassemblerElf32, FullHeaderTablesWithManyAddresses)
{
    // 0xFFFF is the largest count that the 16-bit header fields can hold.
    constexpr uint32_t kCount = 0xFFFF;
    constexpr uint32_t kCalls = 200000;
    constexpr uint32_t kRelocations = 100000;
    // File order: the header, then 65535 program headers of 32 bytes, the 5-byte calls, the 8-byte
    // REL entries, the 4-byte pointers and the section table. For example, code = 52 + 32 * 65535
    // = 2097172.
    const uint32_t code = 52 + 32 * kCount;
    const uint32_t rel = code + 5 * kCalls;
    const uint32_t data = rel + 8 * kRelocations;
    const uint32_t table = data + 4 * kRelocations;
    const uint32_t size = table + 40 * kCount;

    // 65534 empty segments come first, and the only loading segment, which covers the whole file,
    // comes last.
    std::vector<Segment> segments(kCount - 1, Segment{0, 0, 0, 0, 0});
    segments.push_back({1, 0, kBase, size, size});
    // The unused sections lie empty where the relocations begin, so that
    // the file comes out in order.
    std::vector<Section> sections(kCount, Section{0, 0, rel, 0});
    sections[0] = {0, 0, 0, 0};
    sections[1] = {1, kBase + code, code, 5 * kCalls};
    // The REL and data sections sit at the end of the table, so a search from the front passes
    // every unused section first.
    sections[kCount - 2] = {9, 0, rel, 8 * kRelocations, 8};
    sections[kCount - 1] = {1, kBase + data, data, 4 * kRelocations};
    Bytes bytes = elfFile(kMachineX86, size, segments, table, sections);
    for (uint32_t i = 0; i < kCalls; ++i)
        bytes[code + 5 * i] = 0xE8; // call the next instruction
    for (uint32_t i = 0; i < kRelocations; ++i) {
        // Entry i has relative type 8 and names the i-th pointer, which points at the i-th call.
        // Every call and every pointer therefore yields its own label.
        put32(bytes, rel + 8 * i, kBase + data + 4 * i);
        put32(bytes, rel + 8 * i + 4, 8);
        put32(bytes, data + 4 * i, kBase + code + 5 * i);
    }

    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), size, &program), PATCH_OK);
    EXPECT_EQ(program->Rel32Labels().size(), kCalls);
    EXPECT_EQ(program->Abs32Labels().size(), kRelocations);
    EXPECT_TRUE(reassembleProgram(*program) == bytes);
}

// Every section of the table over the same megabyte of code: each would be
// scanned on its own, sixty-five thousand times over.
TEST(DisassemblerElf32, SectionsCoveringTheFileManyTimesAreRefused)
{
    constexpr uint32_t kCount = 0xFFFF;
    constexpr uint32_t kCodeSize = 1 << 20;
    // The code starts right after the header and its single program header.
    constexpr uint32_t kCodeAt = 52 + 32;
    constexpr uint32_t kTable = kCodeAt + kCodeSize;
    constexpr uint32_t kSize = kTable + 40 * kCount;
    // Calls one after another, none of them into the loaded segment.
    std::vector<Section> sections(kCount, Section{1, kBase, kCodeAt, kCodeSize});
    sections[0] = {0, 0, 0, 0};
    Bytes bytes = elfFile(kMachineX86, kSize, {{1, 0, kBase, kTable, kTable}}, kTable, sections);
    // Each call's displacement reads as 0xE8E8E8E8, which leaves the loaded segment.
    std::fill(bytes.begin() + kCodeAt, bytes.begin() + kTable, 0xE8);

    disasmtest::expectDetectedButNotDisassembled(bytes);
}

} // namespace
