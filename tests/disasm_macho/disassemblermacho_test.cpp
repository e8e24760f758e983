#include "disasmtest.h"
#include "fixtures.h"

#include "patchengine/disassemblermacho.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <string>

using namespace patchengine;
using disasmtest::describe;
using enginetest::Bytes;
using programfixtures::NamedCase;

namespace {

constexpr uint32_t kText = 0x180;

// Thin images with 32 NOPs of code at file 0x180, mapped by a __TEXT
// segment that covers the file from 0 to 0x200 after a page-zero segment
// without sections.
//  64-bit: page zero of 4 GiB (ignored), __TEXT at 0x100000000 (so code at
//          RVA 0x180), and a link-edit segment without sections that holds
//          the end of the file, 0x200 to 0x240.
//  32-bit: page zero at 0 (recorded, so RVAs stay as they are), __TEXT at
//          0x1000 (code at RVA 0x1180); the file ends at 0x200.
struct MachoImage
{
    Bytes bytes;
    uint32_t textCommand; // the __TEXT segment command
    uint32_t textSection; // its one section header

    explicit MachoImage(bool is64)
    {
        if (is64) {
            bytes.assign(0x240, 0);
            header(0xFEEDFACF, 0x01000007, 3, 296);
            segment64(32, 72, 0, 0x100000000, 0, 0, 0);
            textCommand = 104;
            segment64(textCommand, 152, 0x100000000, 0x1000, 0, 0x200, 1);
            textSection = textCommand + 72;
            section64(textSection, 0x100000000 + kText, 0x20, kText, 0x80000400);
            segment64(256, 72, 0x100001000, 0x1000, 0x200, 0x40, 0);
        } else {
            bytes.assign(0x200, 0);
            header(0xFEEDFACE, 7, 2, 180);
            segment32(28, 56, 0, 0x1000, 0, 0, 0);
            textCommand = 84;
            segment32(textCommand, 124, 0x1000, 0x1000, 0, 0x200, 1);
            textSection = textCommand + 56;
            section32(textSection, 0x1000 + kText, 0x20, kText, 0x80000400);
        }
        std::fill(bytes.begin() + kText, bytes.begin() + kText + 0x20, 0x90);
    }

    void put(uint64_t offset, uint64_t value, unsigned size)
    {
        disasmtest::putLittleEndian(&bytes, offset, value, size);
    }
    void header(uint32_t magic, uint32_t cputype, uint32_t ncmds, uint32_t sizeofcmds)
    {
        put(0, magic, 4);
        put(4, cputype, 4);
        put(8, 3, 4);  // cpusubtype
        put(12, 2, 4); // filetype: executable
        put(16, ncmds, 4);
        put(20, sizeofcmds, 4);
    }
    void segment64(uint32_t at, uint32_t cmdsize, uint64_t vmaddr, uint64_t vmsize,
                   uint64_t fileoff, uint64_t filesize, uint32_t nsects)
    {
        put(at, 0x19, 4);
        put(at + 4, cmdsize, 4);
        put(at + 24, vmaddr, 8);
        put(at + 32, vmsize, 8);
        put(at + 40, fileoff, 8);
        put(at + 48, filesize, 8);
        put(at + 64, nsects, 4);
    }
    void section64(uint32_t at, uint64_t addr, uint64_t size, uint32_t offset, uint32_t flags)
    {
        put(at + 32, addr, 8);
        put(at + 40, size, 8);
        put(at + 48, offset, 4);
        put(at + 64, flags, 4);
    }
    void segment32(uint32_t at, uint32_t cmdsize, uint32_t vmaddr, uint32_t vmsize,
                   uint32_t fileoff, uint32_t filesize, uint32_t nsects)
    {
        put(at, 1, 4);
        put(at + 4, cmdsize, 4);
        put(at + 24, vmaddr, 4);
        put(at + 28, vmsize, 4);
        put(at + 32, fileoff, 4);
        put(at + 36, filesize, 4);
        put(at + 48, nsects, 4);
    }
    void section32(uint32_t at, uint32_t addr, uint32_t size, uint32_t offset, uint32_t flags)
    {
        put(at + 32, addr, 4);
        put(at + 36, size, 4);
        put(at + 40, offset, 4);
        put(at + 56, flags, 4);
    }
    void code(const Bytes &instructions)
    {
        std::copy(instructions.begin(), instructions.end(), bytes.begin() + kText);
    }
    uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }
};

using Edit = void (*)(MachoImage &);

struct HeaderCase : NamedCase
{
    bool is64;
    Edit edit;
    const char *failure;
};

const HeaderCase kHeaderCases[] = {
    {{"TooSmall"}, true, [](MachoImage &i) { i.bytes.resize(31); }, "Too small"},
    {{"TooSmall32"}, false, [](MachoImage &i) { i.bytes.resize(31); }, "Too small"},
    {{"BigEndianMagic"},
     true,
     [](MachoImage &i) { i.put(0, 0xCFFAEDFE, 4); },
     "Unknown magic type"},
    {{"FatMagic"}, true, [](MachoImage &i) { i.put(0, 0xBEBAFECA, 4); }, "Unknown magic type"},
    {{"Arm64Cpu"}, true, [](MachoImage &i) { i.put(4, 0x0100000C, 4); }, "unsupported cpu type"},
    {{"X86CpuIn64BitImage"}, true, [](MachoImage &i) { i.put(4, 7, 4); }, "unsupported cpu type"},
    {{"X64CpuIn32BitImage"},
     false,
     [](MachoImage &i) { i.put(4, 0x01000007, 4); },
     "unsupported cpu type"},
    {{"ObjectFile"},
     true,
     [](MachoImage &i) { i.put(12, 1, 4); },
     "Unsupported filetype in header"},
    {{"CommandPastTheRegion"},
     true,
     [](MachoImage &i) { i.put(256 + 4, 0x1000, 4); },
     "file to small in load commands"},
    // Commands of 8 bytes fill the file to its end; the next head is missing.
    {{"CommandsRunOffTheEnd"},
     true,
     [](MachoImage &i) {
         i.put(16, 3 + 31 + 1, 4);
         for (uint32_t at = 328; at < 0x240; at += 8) {
             i.put(at, 0x99, 4);
             i.put(at + 4, 8, 4);
         }
     },
     "file to small in load commands"},
    {{"CommandSize0"}, true, [](MachoImage &i) { i.put(256 + 4, 0, 4); }, "load command too small"},
    {{"CommandSize4"}, false, [](MachoImage &i) { i.put(28 + 4, 4, 4); }, "load command too small"},
    {{"SegmentIn64BitImage"},
     true,
     [](MachoImage &i) { i.put(i.textCommand, 1, 4); },
     "LC_SEGMENT not supported"},
    {{"Segment64In32BitImage"},
     false,
     [](MachoImage &i) { i.put(i.textCommand, 0x19, 4); },
     "LC_SEGMENT_64 not supported"},
    {{"ShortSegment"}, false, [](MachoImage &i) { i.put(28 + 4, 48, 4); }, "bad LC_SEGMENT"},
    {{"ShortSegment64WithoutSections"},
     true,
     [](MachoImage &i) { i.put(32 + 4, 64, 4); },
     "bad LC_SEGMENT_64"},
    {{"SegmentPastTheRegion"},
     true,
     [](MachoImage &i) { i.put(i.textCommand + 48, 0x241, 8); },
     "segment too large"},
    {{"SegmentPastTheRegion32"},
     false,
     [](MachoImage &i) { i.put(i.textCommand + 36, 0x201, 4); },
     "segment too large"},
    {{"SectionsPastTheCommand"},
     true,
     [](MachoImage &i) { i.put(i.textCommand + 64, 2, 4); },
     "sections too small"},
    {{"SectionsPastTheCommand32"},
     false,
     [](MachoImage &i) { i.put(i.textCommand + 48, 2, 4); },
     "sections too small"},
    {{"SectionBelowItsSegment"},
     true,
     [](MachoImage &i) { i.put(i.textSection + 32, 0xFFFFFFFF, 8); },
     "section larger than segment"},
    {{"SectionPastItsSegment"},
     true,
     [](MachoImage &i) { i.put(i.textSection + 40, 0x1000 - kText + 1, 8); },
     "section larger than segment"},
    // With __TEXT at 0, (addr - vmaddr) + size would wrap to 0x10.
    {{"SectionAddressWrapsPastItsSegment"},
     true,
     [](MachoImage &i) {
         i.put(i.textCommand + 24, 0, 8);
         i.put(i.textSection + 32, 0xFFFFFFFFFFFFFFF0, 8);
     },
     "section larger than segment"},
    {{"SectionAddressWrapsPastItsSegment32"},
     false,
     [](MachoImage &i) { i.put(i.textSection + 32, 0xFFFFFFF0, 4); },
     "section larger than segment"},
    {{"SegmentOf4GiBWithSections"},
     true,
     [](MachoImage &i) { i.put(i.textCommand + 32, 0x100000000, 8); },
     "overflow"},
    {{"SectionOf4GiB"},
     true,
     [](MachoImage &i) { i.put(i.textSection + 40, 0x100000000, 8); },
     "overflow"},
    // Page zero at 0 stays the base, so the moved segment ends past 4 GiB.
    {{"RebasedSegmentPast4GiB"},
     false,
     [](MachoImage &i) {
         i.put(i.textCommand + 24, 0xFFFFF000, 4);
         i.put(i.textCommand + 28, 0x2000, 4);
         i.put(i.textSection + 32, 0xFFFFF000 + kText, 4);
     },
     "overflow"},
    {{"NoCodeSection"},
     true,
     [](MachoImage &i) { i.put(i.textSection + 64, 0, 4); },
     "Resource-only executables are not yet supported"},
    {{"SectionWithSomeInstructionsOnly"},
     false,
     [](MachoImage &i) { i.put(i.textSection + 56, 0x00000400, 4); },
     "Resource-only executables are not yet supported"},
};

class DisassemblerMachoHeaderTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(DisassemblerMachoHeaderTest, RefusesWithItsTextAndDisassemblesNothing)
{
    MachoImage image(GetParam().is64);
    GetParam().edit(image);
    DisassemblerMacho disassembler(image.bytes.data(), image.Size());
    EXPECT_FALSE(disassembler.ReadHeader());
    EXPECT_STREQ(disassembler.FailureText(), GetParam().failure);
    EXPECT_EQ(disassembler.Length(), image.Size());
    DisassembledProgram program(MACHO_X64);
    EXPECT_FALSE(disassembler.DisassembleInto(program));
    EXPECT_EQ(program.InstructionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Headers, DisassemblerMachoHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         enginetest::caseName<::testing::TestParamInfo<HeaderCase>>);

TEST(DisassemblerMacho, KindAndExtentOfEachWidth)
{
    // The 64-bit link-edit segment at the end of the file does not count;
    // junk after the image does not either.
    MachoImage x64(true);
    x64.bytes.resize(0x300, 0xCC);
    MachoImage x86(false);
    x86.bytes.resize(0x300, 0xCC);
    ExecutableKind kind;
    uint32_t length;
    ASSERT_EQ(DetectExecutableKind(x64.bytes.data(), x64.Size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, MACHO_X64);
    EXPECT_EQ(length, 0x200u);
    ASSERT_EQ(DetectExecutableKind(x86.bytes.data(), x86.Size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, MACHO_X86);
    EXPECT_EQ(length, 0x200u);
}

struct ScanCase : NamedCase
{
    bool is64;
    Bytes code; // at file 0x180, in 32 NOPs
    const char *text;
};

// Segments after rebasing: 64-bit __TEXT 0 to 0x1000 (code at 0x180);
// 32-bit page zero 0 to 0x1000 and __TEXT 0x1000 to 0x2000 (code at 0x1180).
const ScanCase kScanCases[] = {
    {{"CallIntoTheSegment"}, true, {0xE8, 0x7B, 0x00, 0x00, 0x00}, "byte*1; rel32 0x200; byte*123"},
    {{"ConditionalJump"},
     true,
     {0x0F, 0x85, 0x7A, 0x00, 0x00, 0x00},
     "byte*2; rel32 0x200; byte*122"},
    {{"CallThroughRipRelativePointer"},
     true,
     {0xFF, 0x15, 0x7A, 0x00, 0x00, 0x00},
     "byte*2; rel32 0x200; byte*122"},
    {{"RipRelativeLea"},
     true,
     {0x48, 0x8D, 0x05, 0x79, 0x00, 0x00, 0x00},
     "byte*3; rel32 0x200; byte*121"},
    {{"RipRelativeMovWithRexB"},
     true,
     {0x49, 0x8B, 0x05, 0x79, 0x00, 0x00, 0x00},
     "byte*3; rel32 0x200; byte*121"},
    {{"LeaWithSibIsNot"}, true, {0x48, 0x8D, 0x04, 0x79, 0x00, 0x00, 0x00}, "byte*128"},
    // E8 E8 7A 00 00 points past __TEXT; the scan resumes at the next byte.
    {{"CallOutsideResumesAtTheNextByte"},
     true,
     {0xE8, 0xE8, 0x7A, 0x00, 0x00, 0x00},
     "byte*2; rel32 0x200; byte*122"},
    {{"CallIntoTheSegment32"},
     false,
     {0xE8, 0x7B, 0x00, 0x00, 0x00},
     "byte*1; rel32 0x1200; byte*123"},
    {{"CallIntoPageZero32"},
     false,
     {0xE8, 0x7B, 0xF3, 0xFF, 0xFF},
     "byte*1; rel32 0x500; byte*123"},
    {{"CallThroughPointerIsAbsolute32"}, false, {0xFF, 0x15, 0x7A, 0x00, 0x00, 0x00}, "byte*128"},
    {{"RexLeaIsNot32"}, false, {0x48, 0x8D, 0x05, 0x79, 0x00, 0x00, 0x00}, "byte*128"},
    {{"CallPastEverySegment32"}, false, {0xE8, 0x00, 0x10, 0x00, 0x00}, "byte*128"},
};

class DisassemblerMachoScanTest : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(DisassemblerMachoScanTest, FindsRelativeOperandsAndRoundTrips)
{
    MachoImage image(GetParam().is64);
    image.code(GetParam().code);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), image.Size(), &program), PATCH_OK);
    const std::string origin = GetParam().is64 ? "origin 0x180" : "origin 0x1180";
    EXPECT_EQ(describe(*program, image.bytes.data()),
              "byte*384; " + origin + "; " + GetParam().text);
    disasmtest::expectRoundTrip(image.bytes);
}

INSTANTIATE_TEST_SUITE_P(Code, DisassemblerMachoScanTest, ::testing::ValuesIn(kScanCases),
                         enginetest::caseName<::testing::TestParamInfo<ScanCase>>);

TEST(DisassemblerMacho, EmptyCodeSectionIsEmittedOnce)
{
    MachoImage image(true);
    image.put(image.textSection + 40, 0, 8);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), image.Size(), &program), PATCH_OK);
    EXPECT_EQ(describe(*program, image.bytes.data()), "byte*384; origin 0x180; byte*128");
    disasmtest::expectRoundTrip(image.bytes);
}

struct HostileCase : NamedCase
{
    Edit edit;
};

// Accepted headers whose code does not lie inside the region: the
// disassembly fails (status 25) instead of reading outside it.
const HostileCase kHostileCases[] = {
    {{"CodeSectionPastTheRegion"}, [](MachoImage &i) { i.put(i.textSection + 48, 0x1000, 4); }},
    {{"CodeSectionOverTheEnd"}, [](MachoImage &i) { i.put(i.textSection + 48, 0x230, 4); }},
    {{"EmptyCodeSectionPastTheRegion"},
     [](MachoImage &i) {
         i.put(i.textSection + 40, 0, 8);
         i.put(i.textSection + 48, 0x1000, 4);
     }},
};

class DisassemblerMachoHostileTest : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(DisassemblerMachoHostileTest, DisassemblyFails)
{
    MachoImage image(true);
    GetParam().edit(image);
    ExecutableKind kind;
    uint32_t length;
    EXPECT_EQ(DetectExecutableKind(image.bytes.data(), image.Size(), &kind, &length), PATCH_OK);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(image.bytes.data(), image.Size(), &program),
              PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Images, DisassemblerMachoHostileTest, ::testing::ValuesIn(kHostileCases),
                         enginetest::caseName<::testing::TestParamInfo<HostileCase>>);

TEST(DisassemblerMacho, AddressesAndFileOffsets)
{
    MachoImage image(false);
    DisassemblerMacho disassembler(image.bytes.data(), image.Size());
    ASSERT_TRUE(disassembler.ReadHeader());
    enginetest::LogCapture log;
    EXPECT_EQ(disassembler.RVAToFileOffset(0x1180), 0x180u);
    EXPECT_EQ(disassembler.RVAToFileOffset(0x1300), 0xFFFFFFFFu); // past the file part
    EXPECT_EQ(disassembler.RVAToFileOffset(0x500), 0xFFFFFFFFu);  // page zero
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(disassembler.RVAToFileOffset(0x3000), 0xFFFFFFFFu);
    EXPECT_EQ(log.messages, enginetest::Messages{"WARNING: RVAToFileOffset reached invalid point"});
    EXPECT_EQ(disassembler.SegmentRVAOfOffset(0x180), 0x1180u);
    EXPECT_EQ(disassembler.SegmentRVAOfOffset(0x200), 0u);
}

// Ninety thousand segments without sections ahead of the code segment, and
// code that is one call candidate after another, none of them aimed at a
// segment: a check that walked the segments for each candidate would keep
// this file busy for many minutes.
TEST(DisassemblerMacho, ManySegmentsAndCandidates)
{
    constexpr uint32_t kEmptySegments = 90000;
    constexpr uint32_t kCode = 5000000;
    constexpr uint32_t kTextCommand = 28 + 56 * kEmptySegments;
    constexpr uint32_t kCodeAt = kTextCommand + 56 + 68;
    constexpr uint32_t kSize = kCodeAt + kCode;
    MachoImage image(false);
    image.bytes.assign(kSize, 0xE8);
    image.header(0xFEEDFACE, 7, kEmptySegments + 1, kCodeAt - 28);
    for (uint32_t i = 0; i < kEmptySegments; ++i)
        image.segment32(28 + 56 * i, 56, 0x10000000 + 16 * i, 16, 0, 0, 0);
    image.segment32(kTextCommand, 56 + 68, 0x1000, kSize, 0, kSize, 1);
    image.section32(kTextCommand + 56, 0x1000 + kCodeAt, kCode, kCodeAt, 0x80000400);

    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(image.bytes.data(), kSize, &program), PATCH_OK);
    EXPECT_TRUE(program->Rel32Labels().empty());
    EXPECT_TRUE(disasmtest::reassemble(image.bytes) == image.bytes);
}

// A 32-bit image whose one segment holds count code sections over the same
// size bytes of code, which are call candidates aimed at no segment.
Bytes overlappingCodeSections(uint32_t count, uint32_t size, uint32_t fileSize)
{
    const uint32_t command = 56 + 68 * count;
    const uint32_t code = 28 + command;
    MachoImage image(false);
    image.bytes.assign(fileSize, 0);
    image.header(0xFEEDFACE, 7, 1, command);
    image.segment32(28, command, 0x1000, fileSize, 0, fileSize, count);
    for (uint32_t k = 0; k < count; ++k)
        image.section32(28 + 56 + 68 * k, 0x1000 + code, size, code, 0x80000400);
    std::fill(image.bytes.begin() + code, image.bytes.begin() + code + size, 0xE8);
    return image.bytes;
}

// A code section that starts before the end of the one kept before it lies over it: it is
// skipped, neither scanned nor emitted, and the file is disassembled all the same.
TEST(DisassemblerMacho, CodeSectionOverAnEarlierOneIsSkipped)
{
    // Two sections over the same code, together one byte larger than the file.
    const uint32_t code = 28 + 56 + 2 * 68;
    const uint32_t fileSize = code + 0x100;
    const Bytes bytes = overlappingCodeSections(2, fileSize / 2 + 1, fileSize);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), fileSize, &program), PATCH_OK);
    EXPECT_EQ(describe(*program, bytes.data()), "byte*220; origin 0xdc; byte*256");
    disasmtest::expectRoundTrip(bytes);
}

// Sixty thousand sections over the same megabyte of code: only the first is scanned, so the
// work is that of one pass over the file, not sixty thousand.
TEST(DisassemblerMacho, CodeSectionsOverTheSameCodeManyTimesAreScannedOnce)
{
    constexpr uint32_t kCount = 60000;
    constexpr uint32_t kCode = 1 << 20;
    constexpr uint32_t kSize = 28 + 56 + 68 * kCount + kCode;
    const Bytes bytes = overlappingCodeSections(kCount, kCode, kSize);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(bytes.data(), kSize, &program), PATCH_OK);
    EXPECT_TRUE(program->Rel32Labels().empty());
    EXPECT_TRUE(disasmtest::reassemble(bytes) == bytes);
}

// The i386 fixture is an object file; as an executable it is what the
// disassembler reads.
Bytes machoFixture(const std::string &name, int variant)
{
    const bool object = name == "macho32";
    Bytes file = enginetest::readBytes(fixtures::path(name, variant, object ? ".o" : ""));
    if (object && file.size() >= 16)
        disasmtest::putLittleEndian(&file, 12, 2, 4);
    return file;
}

struct FixtureCase : NamedCase
{
    const char *fixture;
    int variant;
    ExecutableKind kind;
};

const FixtureCase kFixtureCases[] = {
    {{"Macho64Variant1"}, "macho64", 1, MACHO_X64},
    {{"Macho64Variant2"}, "macho64", 2, MACHO_X64},
    {{"Macho32Variant1"}, "macho32", 1, MACHO_X86},
    {{"Macho32Variant2"}, "macho32", 2, MACHO_X86},
};

class DisassemblerMachoFixtureTest : public ::testing::TestWithParam<FixtureCase>
{
protected:
    void SetUp() override
    {
        const FixtureCase &c = GetParam();
        HV3_REQUIRE_FIXTURE(
            fixtures::path(c.fixture, c.variant, std::string(c.fixture) == "macho32" ? ".o" : ""));
        file = machoFixture(c.fixture, c.variant);
    }
    Bytes file;
};

// The extent ends with the last segment that has sections: the link-edit
// data and the object's relocations and symbols lie after it.
TEST_P(DisassemblerMachoFixtureTest, RealImageRoundTrips)
{
    const auto size = static_cast<uint32_t>(file.size());
    ExecutableKind kind;
    uint32_t length;
    ASSERT_EQ(DetectExecutableKind(file.data(), size, &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, GetParam().kind);
    EXPECT_LT(length, size);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(file.data(), size, &program), PATCH_OK);
    EXPECT_EQ(program->Kind(), GetParam().kind);
    EXPECT_TRUE(program->Abs32Labels().empty());
    EXPECT_FALSE(program->Rel32Labels().empty());
    disasmtest::expectRoundTrip(file);

    Bytes withJunk = file;
    withJunk.resize(size + 4096, 0xA5);
    uint32_t junkLength;
    ASSERT_EQ(DetectExecutableKind(withJunk.data(), static_cast<uint32_t>(withJunk.size()), &kind,
                                   &junkLength),
              PATCH_OK);
    EXPECT_EQ(junkLength, length);
}

TEST_P(DisassemblerMachoFixtureTest, DamagedCopiesFailCleanly)
{
    // The header and load commands.
    uint32_t sizeofcmds = 0;
    enginetest::Bytes head(file.begin() + 20, file.begin() + 24);
    for (int i = 3; i >= 0; --i)
        sizeofcmds = sizeofcmds << 8 | head[i];
    const uint32_t commandsEnd = 32 + sizeofcmds;
    const uint32_t parsed = disasmtest::damageAndParse(file, {{0, commandsEnd}}, 3000,
                                                       static_cast<uint32_t>(GetParam().variant));
    EXPECT_GT(parsed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DisassemblerMachoFixtureTest, ::testing::ValuesIn(kFixtureCases),
                         enginetest::caseName<::testing::TestParamInfo<FixtureCase>>);

TEST(DisassemblerMacho, ObjectFileAndFatFileAreRefused)
{
    const std::string object = fixtures::path("macho32", 1, ".o");
    const std::string fat = fixtures::path("macho_fat", 1);
    HV3_REQUIRE_FIXTURE(object);
    HV3_REQUIRE_FIXTURE(fat);
    for (const auto &[path, failure] : {std::pair{object, "Unsupported filetype in header"},
                                        std::pair{fat, "Unknown magic type"}}) {
        const Bytes file = enginetest::readBytes(path);
        DisassemblerMacho disassembler(file.data(), static_cast<uint32_t>(file.size()));
        EXPECT_FALSE(disassembler.ReadHeader());
        EXPECT_STREQ(disassembler.FailureText(), failure) << path;
        std::unique_ptr<DisassembledProgram> program;
        EXPECT_EQ(ParseExecutable(file.data(), static_cast<uint32_t>(file.size()), &program),
                  PATCH_NOT_RECOGNISED)
            << path;
    }
}

TEST(DisassemblerMacho, DamagedHandBuiltImagesFailCleanly)
{
    for (bool is64 : {true, false}) {
        MachoImage image(is64);
        image.code({0xE8, 0x7B, 0x00, 0x00, 0x00, 0xFF, 0x15, 0x75, 0x00, 0x00, 0x00});
        disasmtest::damageAndParse(image.bytes, {{0, 0x150}}, 3000, is64 ? 64 : 32);
    }
}

} // namespace
