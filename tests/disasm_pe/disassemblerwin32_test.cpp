/*
 * Tests the Win32 PE disassemblers, using small PE images built in code and real executables read
 * from fixture files. A built image goes through ParseExecutable, and the test checks the rel32
 * and abs32 labels found and the instruction layout: header bytes, then section origins, then one
 * relocation-table instruction. It also requires that encoding, serializing, reading back and
 * assembling give the same bytes. Header and relocation cases each change one field and expect a
 * given failure text for both the PE32 and the PE32+ class. The fixture tests cover kind and
 * extent detection, the byte-exact round trip, and randomly damaged copies.
 */
#include "enginetest.h"
#include "fixtures.h"
#include "peimage.h"
#include "programfixtures.h"

#include "patchengine/disassemblerwin32.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::caseName;
using peimage::Image;
using programfixtures::NamedCase;

namespace {

using Counts = std::map<uint32_t, int32_t>; // label RVA -> uses

// Flattens a LabelMap to RVA -> use count, so a whole label set can be compared with one braced
// literal, as in {{0x1000, 2}, {0x1010, 1}}.
Counts counts(const LabelMap &labels)
{
    Counts result;
    for (const auto &entry : labels)
        result[entry.first] = entry.second.count;
    return result;
}

// Encodes, serializes, reads back and assembles a program, as the patch
// applier does with the old file's program.
Bytes assembleThroughStreams(const DisassembledProgram &program)
{
    std::unique_ptr<EncodedProgram> encoded;
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_OK);
    // Returning empty bytes makes the caller's byte comparison fail instead of dereferencing a
    // null program.
    if (!encoded)
        return {};
    // Each stream of the encoded program is written into its own sink, then all sinks are packed
    // into one buffer, which is parsed back into sources.
    ByteSinkSet sinks;
    EXPECT_EQ(WriteProgramStatus(encoded.get(), &sinks), PATCH_OK);
    ByteSink set;
    EXPECT_TRUE(sinks.Serialize(&set));
    ByteSourceSet sources;
    EXPECT_TRUE(sources.Parse(set.Data(), set.Length()));
    std::unique_ptr<EncodedProgram> read;
    EXPECT_EQ(ReadProgramStatus(&sources, &read), PATCH_OK);
    if (!read)
        return {};
    ByteSink out;
    EXPECT_EQ(AssembleProgramStatus(read.get(), &out), PATCH_OK);
    return programfixtures::contents(out);
}

// --- The hand-built image: which addresses become labels ---

struct ImageCase : NamedCase
{
    // Picks the PE32+ layout from peimage::build; false builds PE32.
    bool pe32Plus;
    ExecutableKind kind;
    // Expected rel32 targets as RVA -> number of uses; 0x1010 is reached twice in both images.
    Counts rel32;
};

const ImageCase kImages[] = {
    {{"Pe32"}, false, WIN_32_X86, {{0x1000, 1}, {0x1010, 2}, {0x10FF, 1}}},
    // The memory forms may reach into .data; the call out of .text still is none.
    {{"Pe32Plus"},
     true,
     WIN_32_X64,
     {{0x1000, 1}, {0x1010, 2}, {0x10FF, 1}, {0x2000, 1}, {0x2008, 1}, {0x2010, 1}}},
};

class DisassemblerWin32Image : public ::testing::TestWithParam<ImageCase>
{
};

TEST_P(DisassemblerWin32Image, TurnsRelocationsAndTextOperandsIntoLabels)
{
    const ImageCase &c = GetParam();
    const Image image = peimage::build(c.pe32Plus);
    const Bytes &bytes = image.bytes;
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), PATCH_OK);
    EXPECT_EQ(program->Kind(), c.kind);
    // The builder's image base is 0x140000000 for PE32+ and 0x400000 for PE32, and the parsed
    // header must report it unchanged.
    EXPECT_EQ(program->imageBase, c.pe32Plus ? 0x140000000u : 0x400000u);
    EXPECT_EQ(counts(program->Rel32Labels()), c.rel32);
    // The same abs32 table is expected for both widths, so 0x1000 and 0x2000 must each be
    // referenced twice and 0x1010 once.
    EXPECT_EQ(counts(program->Abs32Labels()), (Counts{{0x1000, 2}, {0x1010, 1}, {0x2000, 2}}));

    // Headers byte by byte, then each section with raw data from its origin,
    // the relocation table standing in for the table's bytes.
    std::vector<uint32_t> origins;
    uint32_t relocTables = 0;
    for (uint32_t i = 0; i < program->InstructionCount(); ++i) {
        const Instruction &insn = program->InstructionAt(i);
        // The first 0x400 bytes are the headers, and each becomes one byte instruction whose op
        // holds the byte above the kind bits: byte 0x5A gives KIND_BYTE | 0x5A0.
        if (i < 0x400) {
            ASSERT_EQ(insn.op, KIND_BYTE | uint32_t(bytes[i]) << 4) << "header byte " << i;
        } else if (insn.Kind() == KIND_ORIGIN) {
            origins.push_back(insn.value);
        } else if (insn.Kind() == KIND_PE_RELOCS) {
            ++relocTables;
            // The relocation table must come right after the origin of its own section, so it
            // starts exactly at kRelocRva.
            EXPECT_EQ(program->InstructionAt(i - 1).value, peimage::kRelocRva);
        }
    }
    // Origins come in section order, one per section that has raw data.
    EXPECT_EQ(origins, (std::vector<uint32_t>{0x1000, 0x2000, peimage::kRelocRva}));
    EXPECT_EQ(relocTables, 1u);
    EXPECT_EQ(assembleThroughStreams(*program), bytes);
}

// Each instance is named from its case's name through caseName.
INSTANTIATE_TEST_SUITE_P(Kinds, DisassemblerWin32Image, ::testing::ValuesIn(kImages),
                         caseName<::testing::TestParamInfo<ImageCase>>);

// --- Header checks ---

struct HeaderCase : NamedCase
{
    // Changes the freshly built image in place before the header is read.
    void (*mutate)(Image &);
    const char *text; // none: accepted
};

// Writes SizeOfOptionalHeader, which sits 20 bytes past the PE offset: 4 signature bytes plus 16
// bytes into the COFF header.
void setOptionalHeaderSize(Image &i, uint32_t size)
{
    peimage::put16(&i.bytes, peimage::kPeOffset + 20, size);
}

// One table serves both widths, and each case changes a single field of a valid image. Offset 0x3C
// is the MZ header's pointer to the PE header, and kPeOffset + 6 is the section count. The sizes
// 95 and 111 are one byte short of the fixed PE32 and PE32+ optional-header fields (96 and 112)
// that come before the data directories. In SectionRawDataWraps, 0xFFFFFF00 + 0x200 wraps to 0x100
// in 32 bits. In TextNameWithoutZero, byte 5 of the name follows ".text", so the name becomes
// ".texts" and no .text section is found.
const HeaderCase kHeaderCases[] = {
    {{"Accepted"}, [](Image &) {}, nullptr},
    {{"TooSmall"}, [](Image &i) { i.bytes.resize(63); }, "Too small"},
    {{"NotMZ"}, [](Image &i) { i.bytes[1] = 'X'; }, "Not MZ"},
    {{"PeOffsetZero"},
     [](Image &i) { peimage::put32(&i.bytes, 0x3C, 0); },
     "Bad offset to PE header"},
    {{"PeOffsetAtEnd"},
     [](Image &i) { peimage::put32(&i.bytes, 0x3C, peimage::kFileSize); },
     "Bad offset to PE header"},
    {{"PeHeaderCutShort"},
     [](Image &i) { peimage::put32(&i.bytes, 0x3C, peimage::kFileSize - 24); },
     "Bad offset to PE header"},
    {{"PeOffsetHighBitSet"},
     [](Image &i) { peimage::put32(&i.bytes, 0x3C, 0x80000080); },
     "Bad offset to PE header"},
    {{"MisalignedPeHeader"},
     [](Image &i) { peimage::put32(&i.bytes, 0x3C, 0x84); },
     "Misaligned PE header"},
    {{"NoPeSignature"}, [](Image &i) { i.bytes[peimage::kPeOffset + 1] = 'X'; }, "no PE signature"},
    {{"OptionalHeaderToTheEnd"},
     [](Image &i) { setOptionalHeaderSize(i, peimage::kFileSize - peimage::kOptionalHeader); },
     "optional header past end of file"},
    {{"OptionalHeaderWithoutMagic"},
     [](Image &i) { setOptionalHeaderSize(i, 1); },
     "optional header no magic"},
    {{"RomImageMagic"},
     [](Image &i) { peimage::put16(&i.bytes, peimage::kOptionalHeader, 0x107); },
     "unrecognized magic"},
    {{"OptionalHeaderShortOfDirectories"},
     [](Image &i) { setOptionalHeaderSize(i, i.pe32Plus ? 111 : 95); },
     "optional header too short"},
    {{"DirectoryPastOptionalHeader"},
     // Directories 0 to 4 fit, directory 5 does not.
     [](Image &i) { setOptionalHeaderSize(i, i.directory(5) - peimage::kOptionalHeader); },
     "malformed data directory"},
    {{"DirectoryReachesRegionEnd"},
     [](Image &i) {
         // The optional header ends just after the RVA half of directory 14, and the file is cut
         // one byte later, so that entry's size field runs past the data.
         const uint32_t size = i.directory(14) + 4 - peimage::kOptionalHeader;
         setOptionalHeaderSize(i, size);
         i.bytes.resize(peimage::kOptionalHeader + size + 1);
     },
     "malformed data directory"},
    {{"DirectorySizeAboveImageSize"},
     [](Image &i) { peimage::put32(&i.bytes, i.directory(13) + 4, peimage::kSizeOfImage + 1); },
     "malformed data directory"},
    {{"UnreadDirectoryMayBeAnything"},
     [](Image &i) { peimage::put32(&i.bytes, i.directory(4) + 4, 0xFFFFFFFF); },
     nullptr},
    {{"TwoDirectoriesOnly"},
     [](Image &i) {
         // The word just before the directories is their count. With a count of 2, directory 2 is
         // not read, so its garbage size must not be rejected.
         peimage::put32(&i.bytes, i.directoryStart() - 4, 2);
         peimage::put32(&i.bytes, i.directory(2) + 4, 0xFFFFFFFF);
     },
     nullptr},
    {{"NegativeDirectoryCount"},
     [](Image &i) {
         // A count with the top bit set, together with a garbage size in directory 0, must still
         // leave the header accepted.
         peimage::put32(&i.bytes, i.directoryStart() - 4, 0x80000000);
         peimage::put32(&i.bytes, i.directory(0) + 4, 0xFFFFFFFF);
     },
     nullptr},
    {{"SectionTableBeyondRegion"},
     [](Image &i) { peimage::put16(&i.bytes, peimage::kPeOffset + 6, 0xFFFF); },
     "section table outside image"},
    {{"SectionTableCutShort"},
     [](Image &i) { i.bytes.resize(i.section(3, 39)); },
     "section table outside image"},
    {{"SectionBeyondRegion"},
     [](Image &i) { peimage::put32(&i.bytes, i.section(1, peimage::kSectionRawPointer), 0xA00); },
     "section outside image"},
    {{"SectionRawDataWraps"},
     [](Image &i) {
         peimage::put32(&i.bytes, i.section(1, peimage::kSectionRawPointer), 0xFFFFFF00);
         peimage::put32(&i.bytes, i.section(1, peimage::kSectionRawSize), 0x200);
     },
     "section outside image"},
    {{"LastSectionCutShort"}, [](Image &i) { i.bytes.resize(0x9FF); }, "section outside image"},
    {{"EmptySectionPointsAnywhere"},
     [](Image &i) {
         peimage::put32(&i.bytes, i.section(2, peimage::kSectionRawPointer), 0xFFFFFFFF);
     },
     nullptr},
    {{"TextNameWithoutZero"},
     [](Image &i) { i.bytes[i.section(0, 5)] = 's'; },
     "Resource-only executables are not yet supported"},
    {{"NoSections"},
     [](Image &i) { peimage::put16(&i.bytes, peimage::kPeOffset + 6, 0); },
     "Resource-only executables are not yet supported"},
};

// D is the disassembler class under test. Only ReadHeader is called, and it must succeed exactly
// when the case gives no text; on success FailureText must stay null.
template <typename D> void checkHeader(const HeaderCase &c, bool pe32Plus)
{
    Image image = peimage::build(pe32Plus);
    c.mutate(image);
    D disassembler(image.bytes.data(), uint32_t(image.bytes.size()));
    EXPECT_EQ(disassembler.ReadHeader(), c.text == nullptr);
    if (c.text)
        EXPECT_STREQ(disassembler.FailureText(), c.text);
    else
        EXPECT_EQ(disassembler.FailureText(), nullptr);
}

class DisassemblerWin32X86Header : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(DisassemblerWin32X86Header, RefusesWithItsText)
{
    // Only PE32 images are given to the x86 class here, so the width check itself is never what
    // fails.
    checkHeader<DisassemblerWin32X86>(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Pe32, DisassemblerWin32X86Header, ::testing::ValuesIn(kHeaderCases),
                         caseName<::testing::TestParamInfo<HeaderCase>>);

class DisassemblerWin32X64Header : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(DisassemblerWin32X64Header, RefusesWithItsText)
{
    checkHeader<DisassemblerWin32X64>(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Pe32Plus, DisassemblerWin32X64Header, ::testing::ValuesIn(kHeaderCases),
                         caseName<::testing::TestParamInfo<HeaderCase>>);

TEST(DisassemblerWin32, EachClassRefusesTheOtherWidth)
{
    const Image pe32 = peimage::build(false);
    DisassemblerWin32X64 x64(pe32.bytes.data(), uint32_t(pe32.bytes.size()));
    EXPECT_FALSE(x64.ReadHeader());
    // The x64 class refuses a valid PE32 image with its width text.
    EXPECT_STREQ(x64.FailureText(), "32 bit executables are not supported by this disassembler");

    const Image pe64 = peimage::build(true);
    DisassemblerWin32X86 x86(pe64.bytes.data(), uint32_t(pe64.bytes.size()));
    EXPECT_FALSE(x86.ReadHeader());
    EXPECT_STREQ(x86.FailureText(), "64 bit executables are not supported by this disassembler");
    // Refused after the extent was taken.
    EXPECT_EQ(x86.Length(), peimage::kFileSize);

    // DisassembleInto after a refused header must fail again and leave the program with no
    // instructions.
    DisassembledProgram program(WIN_32_X86);
    EXPECT_FALSE(x86.DisassembleInto(program));
    EXPECT_EQ(program.InstructionCount(), 0u);
}

TEST(DisassemblerWin32, ExtentIsTheEndOfTheLastSectionsRawData)
{
    Image image = peimage::build(false);
    // Pads with 0xCC beyond kFileSize; the detected length must stop at the end of the last
    // section's raw data and ignore the padding.
    image.bytes.resize(0x1000, 0xCC); // unrelated bytes after the image
    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(
        DetectExecutableKind(image.bytes.data(), uint32_t(image.bytes.size()), &kind, &length),
        PATCH_OK);
    EXPECT_EQ(kind, WIN_32_X86);
    EXPECT_EQ(length, peimage::kFileSize);
}

// --- Disassembly of the relocation table ---

struct RelocCase : NamedCase
{
    void (*mutate)(Image &);
    const char *text; // "": a failure the Part gives no text for
};

// Offset of entry k of the first relocation block.
uint32_t relocEntry(uint32_t k)
{
    // A relocation block starts with an 8-byte header (page RVA, block size), then holds 2-byte
    // entries, so entry 0 sits at kRelocRaw + 8.
    return peimage::kRelocRaw + 8 + 2 * k;
}

// Block sizes below the 8-byte header, or not a multiple of 4 (10 = header plus one entry), are
// refused. An entry's top 4 bits are its type: 0x100B is type 1 at offset 0xB. Type 3 is the
// 32-bit kind and type 10 the 64-bit kind, so each image gets the kind of the other width, for
// example (3 << 12) | 0xB = 0x300B. The last case rebuilds the image with a relocated address 2
// bytes before the end of the relocation section.
const RelocCase kRelocCases[] = {
    {{"RelocsInEmptySection"},
     [](Image &i) { peimage::put32(&i.bytes, i.directory(5), 0x3010); },
     ".relocs outside image"},
    {{"RelocsPastRegion"},
     [](Image &i) { peimage::put32(&i.bytes, i.directory(5) + 4, peimage::kSizeOfImage); },
     ".relocs outside image"},
    {{"BlockBelowHeaderSize"},
     [](Image &i) { peimage::put32(&i.bytes, peimage::kRelocRaw + 4, 4); },
     "unreasonable relocs block"},
    {{"BlockSizeNotMultipleOf4"},
     [](Image &i) { peimage::put32(&i.bytes, peimage::kRelocRaw + 4, 10); },
     "unreasonable relocs block"},
    {{"BlockPastRegion"},
     [](Image &i) { peimage::put32(&i.bytes, peimage::kRelocRaw + 4, 0x204); },
     ".relocs block outside image"},
    {{"BlockSizeHuge"},
     [](Image &i) { peimage::put32(&i.bytes, peimage::kRelocRaw + 4, 0x80000000); },
     ".relocs block outside image"},
    {{"EntryTypeOne"},
     [](Image &i) { peimage::put16(&i.bytes, relocEntry(0), 0x100B); },
     "unknown type of reloc"},
    {{"EntryOfTheOtherWidth"},
     [](Image &i) { peimage::put16(&i.bytes, relocEntry(0), (i.pe32Plus ? 3 : 10) << 12 | 0xB); },
     "unknown type of reloc"},
    {{"AddressStraddlesRegionEnd"},
     [](Image &i) { i = peimage::build(i.pe32Plus, {peimage::kRelocRva + 0x1FE}); },
     ""},
};

class DisassemblerWin32Relocs : public ::testing::TestWithParam<RelocCase>
{
};

TEST_P(DisassemblerWin32Relocs, FailTheDisassemblyCleanly)
{
    // Each relocation case runs against both widths.
    for (bool pe32Plus : {false, true}) {
        SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
        Image image = peimage::build(pe32Plus);
        GetParam().mutate(image);
        const uint32_t size = uint32_t(image.bytes.size());
        std::unique_ptr<DisassembledProgram> program;
        // A failed disassembly must hand back no program at all, not a partial one.
        EXPECT_EQ(ParseExecutable(image.bytes.data(), size, &program), PATCH_DISASSEMBLY_FAILED);
        EXPECT_EQ(program, nullptr);

        // The headers are still valid, so a disassembler is found; the failure must come from
        // DisassembleInto.
        std::unique_ptr<Disassembler> disassembler = FindDisassembler(image.bytes.data(), size);
        ASSERT_NE(disassembler, nullptr);
        DisassembledProgram scratch(disassembler->GetExecutableKind());
        EXPECT_FALSE(disassembler->DisassembleInto(scratch));
        // An empty text skips the text check for failures that report none.
        if (*GetParam().text) {
            EXPECT_STREQ(disassembler->FailureText(), GetParam().text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, DisassemblerWin32Relocs, ::testing::ValuesIn(kRelocCases),
                         caseName<::testing::TestParamInfo<RelocCase>>);

TEST(DisassemblerWin32, RelocsAtAnRvaNoSectionHoldsAreLogged)
{
    Image image = peimage::build(false);
    // Points the relocation directory at RVA 0x3800, which no section covers. The failure must log
    // exactly the one unreachable error.
    peimage::put32(&image.bytes, image.directory(5), 0x3800);
    enginetest::LogCapture log;
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(image.bytes.data(), uint32_t(image.bytes.size()), &program),
              PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(log.messages, (enginetest::Messages{"ERROR: REACHED UNREACHABLE"}));
}

TEST(DisassemblerWin32, LoneBlockHeaderGivesNoAbsoluteAddresses)
{
    Image image = peimage::build(true);
    // A size of 8 holds only one block header with no entries, so parsing succeeds but no abs32
    // labels are made.
    peimage::put32(&image.bytes, image.directory(5) + 4, 8);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), uint32_t(image.bytes.size()), &program),
              PATCH_OK);
    EXPECT_TRUE(program->Abs32Labels().empty());
}

// A section whose raw data starts where an earlier one's does, or inside
// it, is left out whole; on a tie the earlier in the table is taken.
TEST(DisassemblerWin32, SectionOverlappingAnEarlierOneIsSkipped)
{
    // The headers end at 0x400, so 0x400 ties with the start of .text, while 0x500 lies inside it.
    // In both cases the data section's origin 0x2000 must drop out.
    for (uint32_t dataStart : {0x400u, 0x500u}) {
        SCOPED_TRACE(dataStart);
        Image image = peimage::build(false);
        peimage::put32(&image.bytes, image.section(1, peimage::kSectionRawPointer), dataStart);
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(ParseExecutable(image.bytes.data(), uint32_t(image.bytes.size()), &program),
                  PATCH_OK);
        std::vector<uint32_t> origins;
        for (uint32_t i = 0; i < program->InstructionCount(); ++i)
            if (program->InstructionAt(i).Kind() == KIND_ORIGIN)
                origins.push_back(program->InstructionAt(i).value);
        EXPECT_EQ(origins, (std::vector<uint32_t>{0x1000, peimage::kRelocRva}));
        // Dropping the data section leaves the PE32 rel32 labels unchanged.
        EXPECT_EQ(counts(program->Rel32Labels()), kImages[0].rel32);
    }
}

// --- Real executables ---

struct FixtureCase : NamedCase
{
    const char *fixture;
    // Together with the fixture name, selects which .exe file to load.
    int variant;
    ExecutableKind kind;
    // The refusal text expected from the class of the other width.
    const char *otherClassText;
};

const FixtureCase kFixtures[] = {
    {{"Pe32Variant1"},
     "pe32",
     1,
     WIN_32_X86,
     "32 bit executables are not supported by this disassembler"},
    {{"Pe32Variant2"},
     "pe32",
     2,
     WIN_32_X86,
     "32 bit executables are not supported by this disassembler"},
    {{"Pe32PlusVariant1"},
     "pe64",
     1,
     WIN_32_X64,
     "64 bit executables are not supported by this disassembler"},
    {{"Pe32PlusVariant2"},
     "pe64",
     2,
     WIN_32_X64,
     "64 bit executables are not supported by this disassembler"},
};

class DisassemblerWin32Fixture : public ::testing::TestWithParam<FixtureCase>
{
protected:
    void SetUp() override
    {
        const std::string file = fixtures::path(GetParam().fixture, GetParam().variant, ".exe");
        HV3_REQUIRE_FIXTURE(file);
        bytes = enginetest::readBytes(file);
        ASSERT_FALSE(bytes.empty());
    }
    // The fixture file's full contents, loaded again for each test.
    Bytes bytes;
};

TEST_P(DisassemblerWin32Fixture, DetectsKindAndExtentPastTrailingJunk)
{
    const FixtureCase &c = GetParam();
    Bytes withJunk = bytes;
    // Appends 777 bytes of 0x5A; the detected extent must still be the unpadded file size.
    withJunk.insert(withJunk.end(), 777, 0x5A);
    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(DetectExecutableKind(withJunk.data(), uint32_t(withJunk.size()), &kind, &length),
              PATCH_OK);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(length, bytes.size());

    std::unique_ptr<Disassembler> other;
    // Constructs the class of the other width over the unpadded file, which must refuse it in
    // ReadHeader.
    if (c.kind == WIN_32_X86)
        other = std::make_unique<DisassemblerWin32X64>(bytes.data(), uint32_t(bytes.size()));
    else
        other = std::make_unique<DisassemblerWin32X86>(bytes.data(), uint32_t(bytes.size()));
    EXPECT_FALSE(other->ReadHeader());
    EXPECT_STREQ(other->FailureText(), c.otherClassText);
}

TEST_P(DisassemblerWin32Fixture, ReassemblesToTheSameBytes)
{
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), PATCH_OK);
    EXPECT_EQ(program->Kind(), GetParam().kind);
    // Something was found, so the round trip proves more than a byte copy:
    // the relocation table is rebuilt from the absolute addresses.
    EXPECT_GT(program->Abs32Labels().size(), 10u);
    EXPECT_GT(program->Rel32Labels().size(), 10u);
    uint32_t relocTables = 0;
    for (uint32_t i = 0; i < program->InstructionCount(); ++i)
        relocTables += program->InstructionAt(i).Kind() == KIND_PE_RELOCS;
    EXPECT_EQ(relocTables, 1u);
    EXPECT_TRUE(assembleThroughStreams(*program) == bytes);
}

// Damaged copies: every outcome is a status, never a crash or a read outside.
TEST_P(DisassemblerWin32Fixture, SurvivesRandomDamage)
{
    // A fixed seed makes every round reproducible from its round number.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = bytes;
        // Mostly the headers and section table, where one byte changes most.
        const uint32_t span = round % 2 ? uint32_t(damaged.size()) : 0x400;
        // Cycles through 1 to 8 changed bytes per round.
        const int changes = 1 + round % 8;
        for (int k = 0; k < changes; ++k)
            damaged[random() % span] = static_cast<uint8_t>(random());
        // Every fifth round also truncates to a random length below the current size, which can be
        // zero.
        if (round % 5 == 0)
            damaged.resize(random() % damaged.size());
        std::unique_ptr<DisassembledProgram> program;
        const PatchStatus status =
            ParseExecutable(damaged.data(), uint32_t(damaged.size()), &program);
        // Any of these three statuses is accepted; only another status or a crash fails the round.
        ASSERT_TRUE(status == PATCH_OK || status == PATCH_NOT_RECOGNISED ||
                    status == PATCH_DISASSEMBLY_FAILED)
            << "round " << round << " status " << status;
        if (program) {
            std::unique_ptr<EncodedProgram> encoded;
            ASSERT_EQ(EncodeProgram(program.get(), &encoded), PATCH_OK);
            ByteSink out;
            // The assembly status is ignored; the call only has to return.
            AssembleProgramStatus(encoded.get(), &out);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Executables, DisassemblerWin32Fixture, ::testing::ValuesIn(kFixtures),
                         caseName<::testing::TestParamInfo<FixtureCase>>);

} // namespace
