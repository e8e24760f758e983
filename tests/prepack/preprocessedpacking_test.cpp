/*
 * Tests packing of files whose executable parts are preprocessed before compression, and restoring
 * them. Helpers build bytes by hand: tiny ELF headers, fat Mach-O containers, stored LZMA2 blocks
 * and packed files made from a checksum and a body, so detection limits and restore failures can
 * be set up exactly. Writer and fixture suites pack with CompressPackedFile, read the header's
 * directive with directiveOf and restore, requiring the same bytes and the expected log. Restore
 * suites write hand-made packed files and check either the failure message with no output or the
 * restored content. The last test flips bits throughout a real body only to run the sanitizer over
 * RestorePreprocessedBody.
 */
#include "enginetest.h"
#include "fixtures.h"
#include "programfixtures.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/lzma2block.h"
#include "patchengine/packedfile.h"
#include "patchengine/preprocessedpacking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::LogCapture;
using enginetest::Messages;
using enginetest::varint;
using programfixtures::Streams;

namespace {

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the low size bytes of value, least significant first; for example, 62 with size 2 at
// offset 18 gives the bytes 62 and 0. at() throws if the range passes the end.
void putLittleEndian(Bytes *bytes, size_t offset, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; ++i)
        bytes->at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Writes the most significant byte first, so 0xCAFEBABE becomes CA FE BA BE.
void putBigEndian(Bytes *bytes, size_t offset, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        bytes->at(offset + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// There is no bounds check: the caller keeps offset plus the length of bytes within content.
void place(Bytes *content, size_t offset, const Bytes &bytes)
{
    std::copy(bytes.begin(), bytes.end(), content->begin() + long(offset));
}

// A 32-byte sentence repeated and cut at length; it holds no ELF or fat header for detection to
// find.
Bytes text(size_t length)
{
    Bytes out;
    for (size_t i = 0; i < length; ++i)
        out.push_back(static_cast<uint8_t>("no executable here, only words. "[i % 32]));
    return out;
}

// The smallest ELF64 x86-64 shared object that detection accepts: the file
// header and one empty section header behind it, 128 bytes.
Bytes tinyElf()
{
    Bytes elf(128, 0);
    place(&elf, 0, {0x7F, 'E', 'L', 'F', 2, 1, 1});
    putLittleEndian(&elf, 16, 3, 2);  // e_type: shared object
    putLittleEndian(&elf, 18, 62, 2); // e_machine: x86-64
    putLittleEndian(&elf, 20, 1, 4);  // e_version
    putLittleEndian(&elf, 32, 64, 8); // e_phoff
    putLittleEndian(&elf, 40, 64, 8); // e_shoff
    putLittleEndian(&elf, 58, 64, 2); // e_shentsize
    putLittleEndian(&elf, 60, 1, 2);  // e_shnum
    return elf;
}

// Equals tinyElf().size(); elfEntries uses it both as entry size and as spacing.
constexpr uint32_t kTinyElfSize = 128;

// An ELF64 header that names no section or program header table.
Bytes elfWithoutTables()
{
    // Still 128 bytes long; only e_phoff, e_shoff and e_shnum are zeroed.
    Bytes elf = tinyElf();
    putLittleEndian(&elf, 32, 0, 8);
    putLittleEndian(&elf, 40, 0, 8);
    putLittleEndian(&elf, 60, 0, 2);
    return elf;
}

struct FatEntry
{
    uint32_t offset;
    uint32_t size;
};

// A fat Mach-O container of length bytes that states count entries and
// holds the given ones, with a tiny ELF at each of elfOffsets.
Bytes fat(uint32_t length, uint32_t count, const std::vector<FatEntry> &entries,
          const std::vector<uint32_t> &elfOffsets)
{
    // Bytes not written below stay zero, so an entry with no ELF placed at its offset holds only
    // zeros.
    Bytes content(length, 0);
    putBigEndian(&content, 0, 0xCAFEBABE);
    // count is written apart from entries.size(), so a case can state more or fewer entries than
    // it fills in.
    putBigEndian(&content, 4, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each entry record is 20 bytes long, starting at offset 8, with its offset at +8 and its
        // size at +12; the other fields stay zero. The second entry's offset goes at 8 + 20 + 8 =
        // 36.
        putBigEndian(&content, 8 + 20 * i + 8, entries[i].offset);
        putBigEndian(&content, 8 + 20 * i + 12, entries[i].size);
    }
    for (uint32_t offset : elfOffsets)
        place(&content, offset, tinyElf());
    return content;
}

// count tiny ELF files, one after another from 0x200.
std::vector<FatEntry> elfEntries(uint32_t count)
{
    std::vector<FatEntry> entries;
    // The i-th entry starts at 0x200 + 128 * i. Nine of them end at 0x680, well inside a 4096-byte
    // container, so the nine- and eight-entry cases differ only in the count.
    for (uint32_t i = 0; i < count; ++i)
        entries.push_back({0x200 + kTinyElfSize * i, kTinyElfSize});
    return entries;
}

std::vector<uint32_t> offsetsOf(const std::vector<FatEntry> &entries)
{
    std::vector<uint32_t> offsets;
    for (const FatEntry &entry : entries)
        offsets.push_back(entry.offset);
    return offsets;
}

uint32_t directiveOf(const Bytes &packed)
{
    ByteSource source(packed.data(), uint32_t(packed.size()));
    uint32_t magic = 0, checksum = 0, directive = 0;
    // On a read failure the test is marked failed and directive stays 0, which matches no expected
    // directive.
    EXPECT_TRUE(source.TakeVarint(&magic) && source.TakeVarint(&checksum) &&
                source.TakeVarint(&directive));
    return directive;
}

// The log line of one detected 64-bit x86 ELF; cases with several entries repeat it once per
// entry.
const Messages kDetectedElf = {"DEBUG: detected ELF_64_X64"};

struct WriterCase
{
    const char *name;
    Bytes content;
    uint32_t directive;
    Messages messages;
    friend void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<WriterCase> writerCases()
{
    const std::vector<FatEntry> one = {{0x100, kTinyElfSize}};
    // Traced through the cases: a fat container is scanned only from 4096 bytes and with 1 to 8
    // entries. Each entry must end within the content (0xF80 + 0x80 reaches exactly 0x1000, 0xF90
    // + 0x80 passes it) and must not wrap past 32 bits (0xFFFFFF80 + 0x100). It also must not
    // overlap another, whatever order the table gives. An entry without an ELF is skipped.
    // Directive 2 comes with a packed executable, 1 otherwise.
    return {
        {"Text", text(5000), 1, {}},
        {"FatOf4095BytesIsNotScanned", fat(4095, 1, one, {0x100}), 1, {}},
        {"FatOf4096BytesIsScanned", fat(4096, 1, one, {0x100}), 2, kDetectedElf},
        {"FatWithoutEntries", fat(4096, 0, one, {0x100}), 1, {}},
        {"FatWithNineEntries", fat(4096, 9, elfEntries(9), offsetsOf(elfEntries(9))), 1, {}},
        {"FatWithEightEntries", fat(4096, 8, elfEntries(8), offsetsOf(elfEntries(8))), 2,
         Messages(8, kDetectedElf[0])},
        {"EntryBeyondTheContentStopsTheScan",
         fat(4096, 2, {{0x100, kTinyElfSize}, {0xF90, kTinyElfSize}}, {0x100}),
         1,
         {}},
        {"EntryReachingTheEndIsScanned",
         fat(4096, 2, {{0x100, kTinyElfSize}, {0xF80, kTinyElfSize}}, {0x100, 0xF80}), 2,
         Messages(2, kDetectedElf[0])},
        {"EntryWrappingAroundStopsTheScan",
         fat(4096, 2, {{0x100, kTinyElfSize}, {0xFFFFFF80, 0x100}}, {0x100}),
         1,
         {}},
        {"OverlappingEntriesStopTheScan",
         fat(4096, 2, {{0x180, kTinyElfSize}, {0x100, 0x100}}, {0x100, 0x180}),
         1,
         {}},
        {"AdjacentEntriesAreAccepted",
         fat(4096, 2, {{0x180, kTinyElfSize}, {0x100, 0x80}}, {0x100, 0x180}), 2,
         Messages(2, kDetectedElf[0])},
        {"NonExecutableEntryIsSkipped",
         fat(4096, 2, {{0x300, kTinyElfSize}, {0x100, kTinyElfSize}}, {0x100}), 2, kDetectedElf},
        {"FatWithoutExecutableEntries", fat(4096, 1, {{0x300, kTinyElfSize}}, {}), 1, {}},
        {"ElfWithTrailingBytes", concat({tinyElf(), text(1000)}), 2, kDetectedElf},
        // Headers that name no table give an executable of length 0, which
        // no disassembler takes: the attempt falls back.
        {"ExecutableOfNoLengthFallsBack",
         concat({elfWithoutTables(), text(100)}),
         1,
         {"DEBUG: detected ELF_64_X64", "WARNING: could not parse file",
          "WARNING: falling back to default compression"}},
    };
}

class PreprocessedPackingWriter : public ::testing::TestWithParam<WriterCase>
{
protected:
    enginetest::ScratchDir dir;
};

TEST_P(PreprocessedPackingWriter, PacksByItsRegionsAndRestoresExactly)
{
    const Bytes content = GetParam().content;
    const std::string input = dir.file("in"), packed = dir.file("in._lzma2_"),
                      output = dir.file("out");
    enginetest::writeBytes(input, content);
    {
        // Packing may log detections, but the restore below must log nothing and give back the
        // input byte for byte.
        LogCapture log;
        ASSERT_TRUE(CompressPackedFile(input, packed, true));
        EXPECT_EQ(log.messages, GetParam().messages);
    }
    EXPECT_EQ(directiveOf(enginetest::readBytes(packed)), GetParam().directive);
    LogCapture log;
    ASSERT_TRUE(DecompressPackedFile(packed, output));
    EXPECT_EQ(log.messages, Messages{});
    EXPECT_EQ(enginetest::readBytes(output), content);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreprocessedPackingWriter, ::testing::ValuesIn(writerCases()),
                         enginetest::caseName<::testing::TestParamInfo<WriterCase>>);

// A 32-bit x86 ELF file followed by other bytes: one region, the executable
// alone; the delta carries the rest.
TEST(PreprocessedPacking, WholeExecutableRegionEndsWhereTheExecutableDoes)
{
    const std::string executable = fixtures::path("elf32_x86");
    HV3_REQUIRE_FIXTURE(executable);
    enginetest::ScratchDir dir;
    const Bytes elf = enginetest::readBytes(executable);
    const Bytes content = concat({elf, text(1000)});
    PackedRegions regions;
    // The region covers the ELF from offset 0 to its own length; the 1000 text bytes after it
    // belong to no region.
    ASSERT_EQ(FindPackedRegions(content.data(), uint32_t(content.size()), &regions), PATCH_OK);
    ASSERT_EQ(regions.count, 1u);
    EXPECT_EQ(regions.at[0].offset, 0u);
    EXPECT_EQ(regions.at[0].length, elf.size());
    EXPECT_EQ(regions.at[0].kind, EXE_ELF_32_X86);

    const std::string input = dir.file("in"), packed = dir.file("p._lzma2_"),
                      output = dir.file("out");
    enginetest::writeBytes(input, content);
    LogCapture log;
    ASSERT_TRUE(CompressPackedFile(input, packed, true));
    EXPECT_EQ(directiveOf(enginetest::readBytes(packed)), 2u);
    ASSERT_TRUE(DecompressPackedFile(packed, output));
    EXPECT_EQ(enginetest::readBytes(output), content);
    EXPECT_EQ(log.messages, Messages{"DEBUG: detected EXE_ELF_32_X86"});
}

TEST(PreprocessedPacking, FatRegionsAreWholeEntriesInEntryOrder)
{
    // The entry at 0x300 holds zeros and is skipped. The one at 0x200 is 256 bytes with a tiny ELF
    // at its start, and its region takes the entry's whole length rather than the ELF's 128 bytes.
    // Regions follow the table's order, so 0x200 comes before 0x100.
    const Bytes content =
        fat(4096, 3, {{0x300, kTinyElfSize}, {0x200, 2 * kTinyElfSize}, {0x100, kTinyElfSize}},
            {0x100, 0x200});
    PackedRegions regions;
    ASSERT_EQ(FindPackedRegions(content.data(), uint32_t(content.size()), &regions), PATCH_OK);
    ASSERT_EQ(regions.count, 2u);
    EXPECT_EQ(regions.at[0].offset, 0x200u);
    EXPECT_EQ(regions.at[0].length, 2 * kTinyElfSize);
    EXPECT_EQ(regions.at[1].offset, 0x100u);
    EXPECT_EQ(regions.at[1].length, kTinyElfSize);
}

TEST(PreprocessedPacking, ContentWithoutExecutableHasNoRegions)
{
    const Bytes content = text(5000);
    PackedRegions regions;
    // The result is not recognised rather than an error, and the region count stays 0.
    EXPECT_EQ(FindPackedRegions(content.data(), uint32_t(content.size()), &regions),
              PATCH_NOT_RECOGNISED);
    EXPECT_EQ(regions.count, 0u);
}

// ---- real executables ----

struct FixtureCase
{
    const char *name;
    const char *suffix;
    Messages messages;
    friend void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.name; }
};

// The detection log each fixture gives on packing; the ARM ones also log a TrimLabels threshold.
const FixtureCase kFixtureCases[] = {
    {"elf32_x86", "", {"DEBUG: detected EXE_ELF_32_X86"}},
    {"elf32_arm", "", {"DEBUG: detected ELF_32_ARM", "DEBUG: TrimLabels: threshold 5"}},
    {"elf32_thumb", "", {"DEBUG: detected ELF_32_ARM", "DEBUG: TrimLabels: threshold 5"}},
    {"elf64_x64", "", kDetectedElf},
    {"pe32", ".exe", {"DEBUG: detected WIN_32_X86"}},
    {"pe64", ".exe", {"DEBUG: detected WIN_32_X64"}},
    {"macho64", "", {"DEBUG: detected MACHO_X64"}},
    // The i386 object inside is no executable and stays with the delta.
    {"macho_fat", "", {"DEBUG: detected MACHO_X64"}},
};

class PreprocessedPackingFixture : public ::testing::TestWithParam<FixtureCase>
{
protected:
    enginetest::ScratchDir dir;
};

TEST_P(PreprocessedPackingFixture, BecomesProgramsAndRestoresExactly)
{
    // Each fixture comes in two variants, both packed to the same paths, which each pass
    // overwrites.
    for (int variant : {1, 2}) {
        const std::string input = fixtures::path(GetParam().name, variant, GetParam().suffix);
        HV3_REQUIRE_FIXTURE(input);
        const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
        {
            LogCapture log;
            ASSERT_TRUE(CompressPackedFile(input, packed, true));
            EXPECT_EQ(log.messages, GetParam().messages);
        }
        // Every fixture packs as an executable, so the directive is 2.
        EXPECT_EQ(directiveOf(enginetest::readBytes(packed)), 2u);
        LogCapture log;
        ASSERT_TRUE(DecompressPackedFile(packed, output));
        EXPECT_EQ(log.messages, Messages{});
        EXPECT_EQ(enginetest::readBytes(output), enginetest::readBytes(input)) << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Executables, PreprocessedPackingFixture,
                         ::testing::ValuesIn(kFixtureCases),
                         enginetest::caseName<::testing::TestParamInfo<FixtureCase>>);

// ---- restore of hand-made bodies ----

// An LZMA2 block of stored chunks: no compression, so a test can build one
// for any bytes at once.
Bytes storedBlock(const Bytes &data)
{
    // A block starts with the byte 24 and the unpacked size as a varint. Each chunk of at most
    // 0x10000 bytes gets a control byte (0x01 first, which in LZMA2 resets the dictionary, and
    // 0x02 after it), then its size minus one as two big-endian bytes, then the bytes. 0x00 ends
    // the block. For example, 70000 bytes give a chunk 0x01 FF FF of 65536 bytes and a chunk 0x02
    // 11 6F of 4464. Empty data gives only the end byte.
    Bytes block = concat({{24}, varint(uint32_t(data.size()))});
    for (size_t at = 0; at < data.size(); at += 0x10000) {
        const size_t n = std::min<size_t>(0x10000, data.size() - at);
        block.push_back(at == 0 ? 0x01 : 0x02);
        block.push_back(static_cast<uint8_t>((n - 1) >> 8));
        block.push_back(static_cast<uint8_t>(n - 1));
        block.insert(block.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    block.push_back(0x00);
    return block;
}

Bytes checksumOf(const Bytes &content)
{
    return varint(ComputeChecksum(content.data(), uint32_t(content.size())));
}

Bytes preprocessedFile(const Bytes &checksum, const Bytes &disAndDiff)
{
    // Header fields in file order (magic, checksum, directive), then the body as one stored block.
    return concat({varint(kPackedFileMagic), checksum, varint(DIRECTIVE_PREPROCESSED),
                   storedBlock(disAndDiff)});
}

// A plain delta from old to content.
Bytes deltaOf(const Bytes &old, const Bytes &content)
{
    ByteSource oldBytes(old.data(), uint32_t(old.size()));
    ByteSource newBytes(content.data(), uint32_t(content.size()));
    ByteSink delta;
    EXPECT_TRUE(CreateDeltaPatch(&oldBytes, &newBytes, &delta, false, 0));
    return programfixtures::contents(delta);
}

Streams emptyProgram()
{
    // Streams of a default-constructed program; restored, it assembles to no bytes, so a delta
    // from nothing supplies the whole content.
    return programfixtures::serialize(EncodedProgram());
}

// The program_source set of a program and the bytes it assembles to.
struct SerializedProgram
{
    Bytes set;
    Bytes assembled;
};

SerializedProgram serializedProgram(programfixtures::HandBuilt built)
{
    std::unique_ptr<EncodedProgram> encoded;
    EXPECT_EQ(EncodeProgram(built.program.get(), &encoded), PATCH_OK);
    return {programfixtures::streamSet(programfixtures::serialize(*encoded)), built.region};
}

const Bytes kContent = text(300);

struct RestoreCase
{
    const char *name;
    Bytes file;
    Messages messages;
    friend void PrintTo(const RestoreCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<RestoreCase> restoreFailures()
{
    const Bytes program = programfixtures::streamSet(emptyProgram());
    const Bytes delta = deltaOf({}, kContent);
    const Bytes sum = checksumOf(kContent);
    // Copies the empty program's streams with one of them replaced, and wraps them as a program
    // set.
    auto withProgramStream = [](int stream, const Bytes &bytes) {
        Streams streams = emptyProgram();
        streams[stream] = bytes;
        return programfixtures::streamSet(streams);
    };
    // NoBlock ends right after the directive. A body needs at least a program set and a delta, so
    // none or only one stream is too small, and a first stream of plain text is no program set.
    return {
        {"NoBlock",
         concat({varint(kPackedFileMagic), sum, varint(2)}),
         {"ERROR: Error read LZMA2 properties", "ERROR: could not decompress file"}},
        {"NotAStreamSet",
         preprocessedFile(sum, kContent),
         {"ERROR: could not init dif_and_dis set"}},
        {"NoStreams",
         preprocessedFile(sum, programfixtures::streamSet({})),
         {"ERROR: dis_and_diff too small"}},
        {"OnlyTheDelta",
         preprocessedFile(sum, programfixtures::streamSet({delta})),
         {"ERROR: dis_and_diff too small"}},
        {"ProgramNotAStreamSet",
         preprocessedFile(sum, programfixtures::streamSet({kContent, delta})),
         {"ERROR: could not init program_source set"}},
        {"ProgramWithBytesInStream8",
         preprocessedFile(sum, programfixtures::streamSet({withProgramStream(8, {0}), delta})),
         {"ERROR: could not read encoded program"}},
        {"ProgramWithUnknownOp",
         preprocessedFile(sum, programfixtures::streamSet({withProgramStream(1, {1, 9}), delta})),
         {"ERROR: could not assemble program"}},
        {"EmptyDelta",
         preprocessedFile(sum, programfixtures::streamSet({program, {}})),
         {"ERROR: could not apply diff"}},
        // The delta was made against bytes that the programs do not give.
        {"DeltaReadsPastTheAssembledBytes",
         preprocessedFile(sum, programfixtures::streamSet({program, deltaOf(kContent, kContent)})),
         {"ERROR: could not apply diff"}},
        {"ChecksumOffByOne",
         preprocessedFile(varint(ComputeChecksum(kContent.data(), uint32_t(kContent.size())) + 1),
                          programfixtures::streamSet({program, delta})),
         {"ERROR: crc mismatch"}},
    };
}

class PreprocessedPackingRestore : public ::testing::TestWithParam<RestoreCase>
{
protected:
    enginetest::ScratchDir dir;
};

TEST_P(PreprocessedPackingRestore, FailsWithMessageAndWritesNothing)
{
    const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
    enginetest::writeBytes(packed, GetParam().file);
    LogCapture log;
    EXPECT_FALSE(DecompressPackedFile(packed, output));
    EXPECT_EQ(log.messages, GetParam().messages);
    // After each failure the output path must not exist.
    EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Cases, PreprocessedPackingRestore, ::testing::ValuesIn(restoreFailures()),
                         enginetest::caseName<::testing::TestParamInfo<RestoreCase>>);

class PreprocessedPackingTest : public ::testing::Test
{
protected:
    // Restores a hand-made file and returns what was written.
    Bytes restore(const Bytes &file)
    {
        // Every call uses the same two paths, so a later restore overwrites the earlier output.
        const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
        enginetest::writeBytes(packed, file);
        EXPECT_TRUE(DecompressPackedFile(packed, output));
        // log lives as long as the fixture, so this checks every message since the test began, not
        // only this restore's.
        EXPECT_EQ(log.messages, Messages{});
        return enginetest::readBytes(output);
    }

    enginetest::ScratchDir dir;
    LogCapture log;
};

TEST_F(PreprocessedPackingTest, ProgramsAreAssembledInStreamOrder)
{
    const SerializedProgram pe = serializedProgram(programfixtures::peX86Program());
    const SerializedProgram elf = serializedProgram(programfixtures::elfX86Program());
    const Bytes content = concat({elf.assembled, text(40), pe.assembled});
    // The delta is made against elf.assembled followed by pe.assembled. The content comes back
    // only if the sets are assembled in stream order and joined to form the delta's old bytes.
    const Bytes delta = deltaOf(concat({elf.assembled, pe.assembled}), content);
    EXPECT_EQ(restore(preprocessedFile(checksumOf(content),
                                       programfixtures::streamSet({elf.set, pe.set, delta}))),
              content);
}

TEST_F(PreprocessedPackingTest, NineProgramsFillTheLargestSet)
{
    // Nine empty program sets and one delta from nothing give a ten-stream body that restores to
    // kContent.
    Streams streams(9, programfixtures::streamSet(emptyProgram()));
    streams.push_back(deltaOf({}, kContent));
    EXPECT_EQ(restore(preprocessedFile(checksumOf(kContent), programfixtures::streamSet(streams))),
              kContent);
}

// Every damaged byte of a real body's streams either fails cleanly or
// restores; the sanitizer build checks that no read strays.
TEST(PreprocessedPacking, DamagedBodiesFailCleanly)
{
    const std::string input = fixtures::path("elf64_x64");
    HV3_REQUIRE_FIXTURE(input);
    enginetest::ScratchDir dir;
    const std::string packed = dir.file("p._lzma2_");
    LogCapture log;
    ASSERT_TRUE(CompressPackedFile(input, packed, true));
    const Bytes file = enginetest::readBytes(packed);
    ByteSource source(file.data(), uint32_t(file.size()));
    // The three header varints are skipped and the block is unpacked, giving the body: a set of
    // two streams, the program set and the delta.
    uint32_t header[3];
    ASSERT_TRUE(source.TakeVarint(&header[0]) && source.TakeVarint(&header[1]) &&
                source.TakeVarint(&header[2]));
    ByteSink decompressed;
    ASSERT_TRUE(ReadLzma2Block(&source, &decompressed));
    const Bytes good = programfixtures::contents(decompressed);

    // The program and the delta's header are read field by field; the diff
    // and extra bytes behind them are only data, so a sample does there.
    ByteSourceSet set;
    ASSERT_TRUE(set.Parse(good.data(), uint32_t(good.size())));
    ASSERT_EQ(set.Count(), 2u);
    // Offset of the delta stream within the body, taken from where its source starts.
    const size_t deltaStart = size_t(set.At(1)->Start() - good.data());
    // Every byte is damaged up to 64 bytes into the delta, then every 97th. Each damaged offset
    // gets its lowest and its highest bit flipped in turn, making two damaged bodies per offset.
    for (size_t at = 0; at < good.size(); at += at < deltaStart + 64 ? 1 : 97) {
        for (uint8_t mask : {0x01, 0x80}) {
            Bytes bad = good;
            bad[at] ^= mask;
            const Bytes body = storedBlock(bad);
            ByteSource damaged(body.data(), uint32_t(body.size()));
            ByteSink output;
            // The result is not checked: a damaged body may restore or fail, and the sanitizer
            // build reports any stray read.
            RestorePreprocessedBody(&damaged, &output);
        }
    }
}

} // namespace
