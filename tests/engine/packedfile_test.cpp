/*
 * Tests packing a file and restoring it from a layout of a varint magic, a varint checksum of the
 * content, a varint directive and then one LZMA2 block. Files either come from CompressPackedFile
 * or are assembled by hand with packedFile and blockOf, so each field can be spoiled on its own.
 * Parameterised tables list the failures DecompressPackedFile must report, each with its exact log
 * messages and no output file left behind, and the cases for its optional size limit. One test
 * truncates the file and flips bits at every position, and requires either an exact restore or no
 * output.
 */
#include "enginetest.h"
#include "patchengine/checksum.h"
#include "patchengine/lzma2block.h"
#include "patchengine/packedfile.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::concat;
using enginetest::LogCapture;
using enginetest::Messages;
using enginetest::varint;

namespace {

// The bytes every packed file starts with, as the round trip checks; hand-built files put
// varint(kPackedFileMagic) in the same place.
const Bytes kMagic = {0xE9, 0xAE, 0xA8, 0x3F};

const Bytes kContent = {'h', 'e', 'l', 'l', 'o', '\n'};

Bytes blockOf(const Bytes &content)
{
    ByteSink sink;
    WriteLzma2Block(content.data(), static_cast<uint32_t>(content.size()), &sink);
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// Writes the fields in the order the restorer reads them, so a test can set any one of them to a
// wrong value.
Bytes packedFile(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes &body)
{
    return concat({varint(magic), varint(checksum), varint(directive), body});
}

// The checksum that hand-built files store; the mismatch case stores one more than it.
const uint32_t kChecksum = ComputeChecksum(kContent.data(), uint32_t(kContent.size()));

TEST(PackedFile, HeaderBytes)
{
    ByteSink sink;
    // A checksum of 0xFFFFFFFF takes five bytes, four of 0xFF and a final 0x0F, right after the
    // magic.
    ASSERT_TRUE(WritePackedFileHeader(&sink, 0xFFFFFFFF));
    EXPECT_EQ(Bytes(sink.Data(), sink.Data() + sink.Length()),
              concat({kMagic, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}));
}

class PackedFileTest : public ::testing::Test
{
protected:
    enginetest::ScratchDir dir;
    LogCapture log;
};

TEST_F(PackedFileTest, RoundTripIgnoresTrailingBytes)
{
    const std::string input = dir.file("in"), packed = dir.file("in._lzma2_"),
                      output = dir.file("out");
    enginetest::writeBytes(input, kContent);
    ASSERT_TRUE(CompressPackedFile(input, packed, false));
    Bytes bytes = enginetest::readBytes(packed);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), kMagic);
    // Bytes after the block stay unread by the LZMA2 reader, so restoring still succeeds and logs
    // nothing.
    bytes.insert(bytes.end(), {1, 2, 3});
    enginetest::writeBytes(packed, bytes);
    ASSERT_TRUE(DecompressPackedFile(packed, output));
    EXPECT_EQ(enginetest::readBytes(output), kContent);
    EXPECT_EQ(log.messages, Messages{});
}

TEST_F(PackedFileTest, EmptyContentRestoresToEmptyFile)
{
    const std::string packed = dir.file("empty._lzma2_"), output = dir.file("out");
    // 0xFFFFFFFF is the checksum of no bytes, as the checksum vectors show, and directive 1 marks
    // a plain block.
    enginetest::writeBytes(packed, packedFile(kPackedFileMagic, 0xFFFFFFFF, 1, blockOf({})));
    ASSERT_TRUE(DecompressPackedFile(packed, output));
    ASSERT_TRUE(std::filesystem::exists(output));
    EXPECT_EQ(std::filesystem::file_size(output), 0u);
}

TEST_F(PackedFileTest, EmptyInputCannotBePacked)
{
    const std::string input = dir.file("in");
    enginetest::writeBytes(input, {});
    // An empty input logs the same message as a missing one does below, and no output is created.
    EXPECT_FALSE(CompressPackedFile(input, dir.file("out"), false));
    EXPECT_EQ(log.messages, Messages{"ERROR: could not open file"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

struct RestoreCase
{
    const char *name;
    Bytes file;
    Messages messages;
    friend void PrintTo(const RestoreCase &c, std::ostream *os) { *os << c.name; }
};

// Cases follow the order of the header fields: a file cut before or inside a field, a wrong magic,
// an unknown directive, a wrong checksum, then a block that cannot be read. Block errors log the
// LZMA2 reader's message first and the restorer's own after it.
std::vector<RestoreCase> restoreCases()
{
    // Removing the block's final byte makes the reader fail with error 9.
    Bytes corrupt = blockOf(kContent);
    corrupt.resize(corrupt.size() - 1);
    return {
        {"empty file", {}, {"ERROR: could not open lzma file"}},
        {"magic only", kMagic, {"ERROR: could not read lzma header"}},
        {"cut inside the checksum",
         concat({kMagic, {0xFF, 0xFF}}),
         {"ERROR: could not read lzma header"}},
        {"wrong magic",
         packedFile(0x07EA1768, kChecksum, 1, blockOf(kContent)),
         {"ERROR: not lzma file"}},
        {"directive 3",
         packedFile(kPackedFileMagic, kChecksum, 3, blockOf(kContent)),
         {"ERROR: Unknown preprocessing dirrective"}},
        {"directive 0",
         packedFile(kPackedFileMagic, kChecksum, 0, blockOf(kContent)),
         {"ERROR: Unknown preprocessing dirrective"}},
        {"directive 2 over a plain body",
         packedFile(kPackedFileMagic, kChecksum, 2, blockOf(kContent)),
         {"ERROR: could not init dif_and_dis set"}},
        {"checksum off by one",
         packedFile(kPackedFileMagic, kChecksum + 1, 1, blockOf(kContent)),
         {"ERROR: crc mismatch"}},
        {"no block",
         packedFile(kPackedFileMagic, kChecksum, 1, {}),
         {"ERROR: Error read LZMA2 properties", "ERROR: could not decompress file"}},
        {"truncated block",
         packedFile(kPackedFileMagic, kChecksum, 1, corrupt),
         {"ERROR: Error uncompressing data 9", "ERROR: could not decompress file"}},
    };
}

class PackedFileRestore : public ::testing::TestWithParam<RestoreCase>
{
protected:
    enginetest::ScratchDir dir;
};

TEST_P(PackedFileRestore, FailsWithMessageAndWritesNothing)
{
    LogCapture log;
    const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
    enginetest::writeBytes(packed, GetParam().file);
    EXPECT_FALSE(DecompressPackedFile(packed, output));
    EXPECT_EQ(log.messages, GetParam().messages);
    // No partial output may remain, whichever stage refused the file.
    EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedFileRestore, ::testing::ValuesIn(restoreCases()),
                         enginetest::caseName<::testing::TestParamInfo<RestoreCase>>);

TEST_F(PackedFileTest, MissingFilesAndFolders)
{
    EXPECT_FALSE(DecompressPackedFile(dir.file("missing"), dir.file("out")));
    const std::string packed = dir.file("p._lzma2_");
    enginetest::writeBytes(packed, packedFile(kPackedFileMagic, kChecksum, 1, blockOf(kContent)));
    EXPECT_FALSE(DecompressPackedFile(packed, dir.file("no/folder/out")));
    EXPECT_FALSE(CompressPackedFile(dir.file("missing"), dir.file("out"), false));
    // Messages arrive in call order: missing packed file, output folder that does not exist,
    // missing input for packing.
    EXPECT_EQ(log.messages,
              (Messages{"ERROR: could not open lzma file", "ERROR: could not write output file",
                        "ERROR: could not open file"}));
}

TEST_F(PackedFileTest, EveryTruncationAndByteFlipFailsCleanlyOrRestoresExactly)
{
    Bytes content;
    // Text cycled every 12 bytes with i / 12 added, so the repeats differ slightly from one
    // another.
    for (int i = 0; i < 300; ++i)
        content.push_back(static_cast<uint8_t>("packed file "[i % 12] + i / 12));
    const Bytes good =
        packedFile(kPackedFileMagic, ComputeChecksum(content.data(), uint32_t(content.size())), 1,
                   blockOf(content));
    const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
    std::vector<Bytes> variants;
    // Every proper prefix, from the empty file up to one byte short.
    for (size_t length = 0; length < good.size(); ++length)
        variants.emplace_back(good.begin(), good.begin() + long(length));
    for (size_t at = 0; at < good.size(); ++at) {
        // The lowest and the highest bit of each byte are flipped in turn.
        for (uint8_t mask : {0x01, 0x80}) {
            variants.push_back(good);
            variants.back()[at] ^= mask;
        }
    }
    for (const Bytes &bad : variants) {
        // Removed before each attempt, so the existence check reflects only this variant.
        std::filesystem::remove(output);
        enginetest::writeBytes(packed, bad);
        // A flipped bit may change nothing that is checked; a restore must then still give the
        // content exactly.
        if (DecompressPackedFile(packed, output))
            EXPECT_EQ(enginetest::readBytes(output), content);
        else
            EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// A caller that knows how large the content may be: the size the block states is compared before
// anything is reserved; an oversized or unsized file is refused and nothing is written.
struct LimitCase
{
    const char *name;
    Bytes file;
    uint32_t maxSize;
    bool restored;
    bool tooLarge;
    Messages messages;
    friend void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<LimitCase> limitCases()
{
    const Bytes plain = packedFile(kPackedFileMagic, kChecksum, 1, blockOf(kContent));
    const uint32_t size = uint32_t(kContent.size());
    Bytes cutInSize = blockOf(kContent);
    // Keeps only the property byte, so the block states no size to compare with the limit.
    cutInSize.resize(1);
    return {
        {"exactly the limit", plain, size, true, false, {}},
        {"one byte over", plain, size - 1, false, true, {"ERROR: content larger than allowed"}},
        {"preprocessed",
         packedFile(kPackedFileMagic, kChecksum, 2, blockOf(kContent)),
         0xFFFFFFFF,
         false,
         false,
         {"ERROR: preprocessed content has no stated size"}},
        {"no stated size",
         packedFile(kPackedFileMagic, kChecksum, 1, cutInSize),
         size,
         false,
         false,
         {"ERROR: Error read LZMA2 unpack size", "ERROR: could not decompress file"}},
    };
}

class PackedFileLimit : public ::testing::TestWithParam<LimitCase>
{
protected:
    enginetest::ScratchDir dir;
};

TEST_P(PackedFileLimit, RefusesContentAboveTheLimitBeforeRestoring)
{
    const LimitCase &c = GetParam();
    LogCapture log;
    const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
    enginetest::writeBytes(packed, c.file);
    // Starts as the opposite of the expected value, so the check passes only if
    // DecompressPackedFile writes the flag.
    bool tooLarge = !c.tooLarge;
    EXPECT_EQ(DecompressPackedFile(packed, output, c.maxSize, &tooLarge), c.restored);
    EXPECT_EQ(tooLarge, c.tooLarge);
    EXPECT_EQ(log.messages, c.messages);
    if (c.restored)
        EXPECT_EQ(enginetest::readBytes(output), kContent);
    else
        EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedFileLimit, ::testing::ValuesIn(limitCases()),
                         enginetest::caseName<::testing::TestParamInfo<LimitCase>>);

TEST(PackedFile, ExecutableKindNames)
{
    // Kinds 1 to 7 have their own names; 0 and 8 both name UNKNOWN.
    const char *names[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM", "WIN_32_X64",
                           "ELF_64_X64", "MACHO_X86",  "MACHO_X64",      "UNKNOWN"};
    for (int kind = 0; kind <= 8; ++kind)
        EXPECT_STREQ(ExecutableKindName(static_cast<ExecutableKind>(kind)), names[kind]);
    // A value far beyond the listed kinds also names UNKNOWN.
    EXPECT_STREQ(ExecutableKindName(static_cast<ExecutableKind>(0xFFFFFFFFu)), "UNKNOWN");
}

} // namespace
