/*
 * Drives the built hvpack tool through the shell: a 100 MiB pack and unpack that must restore
 * every byte, corrupted packed files that must fail with a message and leave no output, the
 * --preprocess mode whose choice shows in the packed header, and malformed command lines. Only
 * standard error is captured, and the exit code comes from the wait status that std::system
 * returns.
 */
#include "enginetest.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>

using enginetest::Bytes;

namespace {

// Exit code of a run, -1 if the process did not exit normally, and its standard error.
struct ToolRun
{
    int status;
    std::string errors;
};

class HvpackTest : public ::testing::Test
{
protected:
    ToolRun hvpack(const std::string &arguments)
    {
        const std::string errors = dir.file("stderr");
        const int raw =
            std::system((std::string(HVPACK_PATH) + " " + arguments + " 2>" + errors).c_str());
        const Bytes text = enginetest::readBytes(errors);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(text.begin(), text.end())};
    }

    enginetest::ScratchDir dir;
};

// Compares two files in pieces, without holding either in memory.
bool sameFiles(const std::string &a, const std::string &b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    // Each pass reads up to 1 MiB from both; a short read sets eof and fail and ends the loop. Two
    // 1.5 MiB files compare 1 MiB, then 0.5 MiB, and both end at eof; a file that cannot be opened
    // never enters the loop and is not at eof, so the result is false.
    while (x && y) {
        x.read(bx.data(), std::streamsize(bx.size()));
        y.read(by.data(), std::streamsize(by.size()));
        // Different read lengths mean different sizes; only the bytes actually read are compared.
        if (x.gcount() != y.gcount() ||
            !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
            return false;
    }
    return x.eof() && y.eof();
}

TEST_F(HvpackTest, RoundTripsOneHundredMegabytesExactly)
{
#ifdef HV3_UNDER_ASAN
    GTEST_SKIP() << "size test; the sanitizer build checks the same paths on small files";
#endif
    // A real executable several times, some noise, then zeros stamped with
    // their offset: 100 MiB that level-9 compression handles in seconds.
    const std::string input = dir.file("big"), packed = dir.file("big._lzma2_"),
                      output = dir.file("big.out");
    {
        std::ofstream out(input, std::ios::binary);
        const Bytes executable = enginetest::readBytes("/usr/bin/ls");
        for (int i = 0; i < 8; ++i)
            out.write(reinterpret_cast<const char *>(executable.data()),
                      std::streamsize(executable.size()));
        // A fixed seed and a 32-bit linear congruential step, wrapping modulo 2^32, give 1 MiB
        // (2^18 words of 4 bytes) of repeatable pseudo-random data.
        uint32_t noise = 12345;
        for (int i = 0; i < (1 << 18); ++i) {
            noise = noise * 1103515245u + 12345u;
            out.write(reinterpret_cast<const char *>(&noise), 4);
        }
        std::vector<char> zeros(1 << 20);
        // Each 1 MiB block carries its start offset in its first 8 bytes, the rest staying zero;
        // the last block is cut to what remains, so the file ends at exactly 100 << 20 bytes.
        while (out.tellp() < (100 << 20)) {
            const uint64_t at = uint64_t(out.tellp());
            std::memcpy(zeros.data(), &at, sizeof at);
            out.write(zeros.data(),
                      std::streamsize(std::min<uint64_t>(zeros.size(), (100 << 20) - at)));
        }
    }
    ASSERT_EQ(hvpack("pack " + input + " " + packed).status, 0);
    const ToolRun run = hvpack("unpack " + packed + " " + output);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(sameFiles(input, output));
}

TEST_F(HvpackTest, RejectsCorruptedFilesWithMessage)
{
    const std::string input = dir.file("small"), packed = dir.file("small._lzma2_");
    Bytes content;
    for (int i = 0; i < 5000; ++i)
        content.push_back(static_cast<uint8_t>(i * 7 % 251));
    enginetest::writeBytes(input, content);
    ASSERT_EQ(hvpack("pack " + input + " " + packed).status, 0);
    const Bytes good = enginetest::readBytes(packed);

    const struct
    {
        size_t at; // byte to flip, or the length to cut to
        bool cut;
        const char *message;
    } cases[] = {
        {0, false, "|ERROR   |              |   |not lzma file\n"},
        {4, false, "|ERROR   |              |   |crc mismatch\n"},
        {good.size() - 1, true, "|ERROR   |              |   |could not decompress file\n"},
    };
    for (const auto &c : cases) {
        // Every case starts again from the intact packed bytes, so only one change is applied at a
        // time: flipping bit 0 of byte 0, flipping bit 0 of byte 4, or dropping the last byte,
        // each with its own message.
        Bytes bad = good;
        if (c.cut)
            bad.resize(c.at);
        else
            bad[c.at] ^= 0x01;
        enginetest::writeBytes(packed, bad);
        const std::string output = dir.file("out");
        const ToolRun run = hvpack("unpack " + packed + " " + output);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        // A failed unpack must not leave a partial output file behind.
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// The third varint of a packed file.
uint32_t directiveOf(const std::string &packed)
{
    const Bytes bytes = enginetest::readBytes(packed);
    patchengine::ByteSource source(bytes.data(), uint32_t(bytes.size()));
    uint32_t value = 0;
    // Each TakeVarint overwrites value, so after three calls it holds the third; a failed read is
    // recorded by the EXPECT, but the loop still goes on.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(source.TakeVarint(&value));
    return value;
}

TEST_F(HvpackTest, PreprocessedPackingRoundTripsExecutablesAndOtherFiles)
{
    const std::string executable = fixtures::path("elf64_x64");
    HV3_REQUIRE_FIXTURE(executable);
    const std::string text = dir.file("text");
    enginetest::writeBytes(text, Bytes(5000, 'x'));
    const struct
    {
        std::string input;
        uint32_t directive;
    } cases[] = {{executable, 2}, {text, 1}};
    for (const auto &c : cases) {
        const std::string packed = dir.file("p._lzma2_"), output = dir.file("out");
        const ToolRun pack = hvpack("pack --preprocess " + c.input + " " + packed);
        ASSERT_EQ(pack.status, 0) << pack.errors;
        EXPECT_EQ(directiveOf(packed), c.directive) << c.input;
        const ToolRun run = hvpack("unpack " + packed + " " + output);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(sameFiles(c.input, output)) << c.input;
    }
}

TEST_F(HvpackTest, WrongArgumentsFail)
{
    // An unknown command, an unknown option, --preprocess with unpack, too few files and too many;
    // a and b need not exist, because each line must fail on its arguments with the usage text.
    for (const char *arguments :
         {"squash a b", "pack --fast a b", "unpack --preprocess a b", "pack a", "pack a b c d"}) {
        const ToolRun run = hvpack(arguments);
        EXPECT_EQ(run.status, 1) << arguments;
        EXPECT_NE(run.errors.find("usage: hvpack"), std::string::npos) << arguments;
    }
}

} // namespace
