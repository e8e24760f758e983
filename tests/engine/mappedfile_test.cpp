/*
 * Tests the checksum routine, the memory-mapped file wrapper and the two file-writing helpers.
 * Checksums are checked against fixed vectors and against zlib's crc32, complemented, on one and
 * several threads. Each MappedFile test writes a file into the fixture's scratch folder, then
 * checks what Open, Remap, DropResidentPages and Close leave behind: a failed remap unmaps, while
 * a second Open keeps the first mapping. writeFile and replaceFile are checked for their return
 * values, the bytes written and the permissions kept.
 */
#include "enginetest.h"
#include "patchengine/checksum.h"
#include "patchengine/mappedfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

using namespace patchengine;
using enginetest::Bytes;

namespace {

// Empty input gives 0xFFFFFFFF, the complement of a zero CRC, and "123456789" gives the complement
// of the standard CRC-32 check value; a null pointer with length zero counts as empty.
TEST(ComputeChecksum, Vectors)
{
    const struct
    {
        const char *text;
        uint32_t checksum;
    } cases[] = {
        {"", 0xFFFFFFFF},
        {"abc", 0xCADBBE3D},
        {"123456789", ~0xCBF43926u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ComputeChecksum(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.checksum)
            << c.text;
    EXPECT_EQ(ComputeChecksum(nullptr, 0), 0xFFFFFFFFu);
}

// Large buffers are checked in shares side by side; the joined value must be
// the one-pass one at every split, including a share of one byte more or
// less than the others.
TEST(ComputeChecksum, SharedWorkGivesTheOnePassValue)
{
    constexpr uint32_t kMiB = 1u << 20;
    Bytes bytes(9 * kMiB + 3);
    // A fixed-seed linear congruential generator, keeping the top byte of each state, so every run
    // checks the same bytes.
    uint32_t state = 12345;
    for (uint8_t &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 24);
    }
    // Odd lengths make uneven shares: for example, 2 MiB over 3 threads is 699050.67 bytes each,
    // so one share must differ by a byte.
    for (const uint32_t length :
         {2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 3 * kMiB + 7, 8 * kMiB, 9 * kMiB + 3}) {
        const uint32_t expected = ~static_cast<uint32_t>(crc32(0L, bytes.data(), length));
        for (const int threads : {1, 3, 8})
            EXPECT_EQ(ComputeChecksum(bytes.data(), length, threads), expected)
                << length << " on " << threads << " threads";
    }
}

class MappedFileTest : public ::testing::Test
{
protected:
    enginetest::ScratchDir dir;
};

TEST_F(MappedFileTest, MapsWholeFileAndCloses)
{
    const std::string path = dir.file("ten");
    enginetest::writeBytes(path, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    MappedFile file;
    // A length of 0 maps the whole file, as the mapped length of 10 shows; a nonzero length maps
    // only that many bytes, as in the 4 GiB test.
    ASSERT_TRUE(file.Open(path.c_str(), 0, MapAccessHint::Normal));
    EXPECT_EQ(file.MappedLength(), 10u);
    EXPECT_EQ(file.FileSize(), 10u);
    EXPECT_EQ(std::memcmp(file.Data(), "0123456789", 10), 0);
    EXPECT_EQ(file.ByteAtOrThrow(9), '9');
    // Past the mapping this throws out_of_range; after Close, any index throws invalid_argument
    // instead.
    EXPECT_THROW(file.ByteAtOrThrow(10), std::out_of_range);

    // A second open fails and keeps the first mapping.
    EXPECT_FALSE(file.Open(path.c_str(), 0, MapAccessHint::Sequential));
    EXPECT_TRUE(file.IsMapped());

    // A length beyond the file is cut to the file, so 100 maps ten bytes; starting at 11 in a
    // ten-byte file is refused and unmaps.
    EXPECT_TRUE(file.Remap(0, 100));
    EXPECT_EQ(file.MappedLength(), 10u);
    EXPECT_FALSE(file.Remap(11, 0));
    EXPECT_FALSE(file.IsMapped());

    file.Close();
    EXPECT_FALSE(file.IsMapped());
    EXPECT_EQ(file.FileSize(), 0u);
    EXPECT_EQ(file.MappedLength(), 0u);
    EXPECT_THROW(file.ByteAtOrThrow(0), std::invalid_argument);
}

TEST_F(MappedFileTest, DroppedPagesReadTheFileAgain)
{
    const std::string path = dir.file("pages");
    Bytes bytes(3 * 4096 + 100);
    // Adding i / 4096 makes each 4 KiB page differ, so a page read back at the wrong place shows.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    enginetest::writeBytes(path, bytes);
    MappedFile file;
    ASSERT_TRUE(file.Open(path.c_str(), 0, MapAccessHint::Normal));
    ASSERT_EQ(std::memcmp(file.Data(), bytes.data(), bytes.size()), 0);
    // The mapping stays after the pages are dropped; the next compare reads them back from the
    // file.
    file.DropResidentPages();
    EXPECT_TRUE(file.IsMapped());
    EXPECT_EQ(std::memcmp(file.Data(), bytes.data(), bytes.size()), 0);
    file.Close();
    file.DropResidentPages(); // nothing mapped: nothing to do
}

TEST_F(MappedFileTest, EmptyAndMissingFilesAreNotMapped)
{
    const std::string empty = dir.file("empty");
    enginetest::writeBytes(empty, Bytes{});
    MappedFile a;
    EXPECT_FALSE(a.Open(empty.c_str(), 0, MapAccessHint::Normal));
    // The constructor that opens at once reports failure only through IsMapped and a null Data.
    MappedFile b(dir.file("missing").c_str(), 0, MapAccessHint::Normal);
    EXPECT_FALSE(b.IsMapped());
    EXPECT_EQ(b.Data(), nullptr);
}

TEST_F(MappedFileTest, FileOfFourGiBIsRefusedWhole)
{
    // Sparse, so it costs no disk space.
    const std::string path = dir.file("huge");
    enginetest::writeBytes(path, Bytes{});
    // Exactly 2^32 bytes, one more than a uint32_t can count: mapping it whole is refused, while a
    // 4096-byte length maps.
    std::filesystem::resize_file(path, uint64_t{1} << 32);
    MappedFile file;
    EXPECT_FALSE(file.Open(path.c_str(), 0, MapAccessHint::Normal));
    file.Close();
    ASSERT_TRUE(file.Open(path.c_str(), 4096, MapAccessHint::Normal));
    EXPECT_EQ(file.MappedLength(), 4096u);
    // A refused remap leaves nothing mapped, like every other refusal.
    EXPECT_FALSE(file.Remap(0, 0));
    EXPECT_FALSE(file.IsMapped());
    EXPECT_EQ(file.MappedLength(), 0u);
}

TEST_F(MappedFileTest, WriteFileReportsCountOrFailure)
{
    const std::string path = dir.file("out");
    EXPECT_EQ(writeFile(path.c_str(), "abc", 3), 3);
    EXPECT_EQ(enginetest::readBytes(path), (Bytes{'a', 'b', 'c'}));
    // Writing nothing still creates or truncates the file and returns 0, so only -1 marks failure.
    EXPECT_EQ(writeFile(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(enginetest::readBytes(path), Bytes{});
    // Failure to create is distinguishable from writing nothing.
    EXPECT_EQ(writeFile(dir.file("no/such/folder").c_str(), nullptr, 0), -1);
    EXPECT_EQ(writeFile(dir.file("no/such/folder").c_str(), "abc", 3), -1);
}

// A file with content is replaced whole: new bytes, its permissions, and
// nothing else left in the folder.
TEST_F(MappedFileTest, ReplaceFileKeepsThePermissionsOfWhatItReplaces)
{
    const std::string path = dir.file("out");
    enginetest::writeBytes(path, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
    ASSERT_TRUE(replaceFile(path.c_str(), "abcd", 4));
    EXPECT_EQ(enginetest::readBytes(path), (Bytes{'a', 'b', 'c', 'd'}));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0751u);
    // One entry in the scratch folder means replaceFile left nothing beside the result.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file(".")),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_FALSE(replaceFile(dir.file("no/such/folder").c_str(), "abc", 3));
}

} // namespace
