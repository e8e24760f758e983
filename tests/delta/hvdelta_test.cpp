/*
 * Runs the hvdelta command-line tool against a system executable and an edited copy of it. It
 * checks that deltas written by create and read back by apply rebuild the edited file exactly, and
 * that corrupt deltas, bad arguments and missing files end with status 1 and an error text
 * containing "hvdelta: ". SetUp writes the files "old" and "new" into the fixture's scratch
 * directory, and every tool call goes through one helper that puts the HVDELTA_PATH binary in
 * front of the arguments.
 */
#include "deltatest.h"
#include "enginetest.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace deltatest;
using enginetest::Bytes;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::ToolRun;
using enginetest::writeBytes;

namespace {

ToolRun hvdelta(const ScratchDir &dir, const std::string &arguments)
{
    // The arguments arrive as one string, so callers build the whole command line, spaces
    // included.
    return enginetest::runTool(dir, std::string(HVDELTA_PATH) + " " + arguments);
}

class HvdeltaTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // When none of the listed executables can be read, the tests are skipped instead of
        // failing.
        old = readExecutable();
        if (old.empty())
            GTEST_SKIP() << "no executable to patch";
        // Seed 21 fixes the edits, so every run patches the same pair of files.
        now = editedCopy(old, 21);
        writeBytes(dir.file("old"), old);
        writeBytes(dir.file("new"), now);
    }
    // Holds "old" and "new" plus each test's delta and output files.
    ScratchDir dir;
    // old is the executable as read; now is the edited copy that every successful apply must
    // reproduce.
    Bytes old, now;
};

TEST_F(HvdeltaTool, RoundTripsEveryMethodWithAndWithoutHeader)
{
    // Methods 0, 1 and 2, each with and without the header flag, give six round trips; create and
    // apply always get the same header flag.
    for (const char *method : {"0", "1", "2"}) {
        for (const std::string header : {"", " --header"}) {
            const std::string d = dir.file("delta"), out = dir.file("out");
            ASSERT_EQ(0, hvdelta(dir, std::string("create --method ") + method + header + " " +
                                          dir.file("old") + " " + dir.file("new") + " " + d)
                             .status);
            const ToolRun run =
                hvdelta(dir, "apply" + header + " " + dir.file("old") + " " + d + " " + out);
            EXPECT_EQ(0, run.status) << run.errors;
            EXPECT_TRUE(readBytes(out) == now) << "method " << method << header;
        }
    }
}

// A flipped byte of a delta with header is refused with a message and
// status 1, or gives back exactly the new file. The engine's suite flips
// every byte; here a spread of about fifty positions goes through the
// tool.
TEST_F(HvdeltaTool, RefusesFlippedBytesWithHeader)
{
    const std::string good = dir.file("good"), bad = dir.file("bad"), out = dir.file("out");
    ASSERT_EQ(0, hvdelta(dir, "create --method 1 --header " + dir.file("old") + " " +
                                  dir.file("new") + " " + good)
                     .status);
    const Bytes delta = readBytes(good);
    ASSERT_FALSE(delta.empty());
    // A 5000-byte delta gives stride 100, so about fifty positions are tried; the max keeps the
    // stride at 1 for deltas under 50 bytes, where dividing gives 0 and the loop would never
    // advance.
    const size_t stride = std::max<size_t>(1, delta.size() / 50);
    for (size_t i = 0; i < delta.size(); i += stride) {
        Bytes flipped = delta;
        flipped[i] ^= 0xFF;
        writeBytes(bad, flipped);
        const ToolRun run =
            hvdelta(dir, "apply --header " + dir.file("old") + " " + bad + " " + out);
        // Status 0 passes only when the output equals the new file byte for byte.
        if (run.status == 0) {
            EXPECT_TRUE(readBytes(out) == now) << "byte " << i;
        } else {
            EXPECT_EQ(1, run.status) << "byte " << i;
            EXPECT_NE(std::string::npos, run.errors.find("hvdelta: ")) << "byte " << i;
        }
    }
}

TEST_F(HvdeltaTool, ReportsTheEngineMessage)
{
    const std::string d = dir.file("delta");
    ASSERT_EQ(0,
              hvdelta(dir, "create --header " + dir.file("old") + " " + dir.file("new") + " " + d)
                  .status);
    Bytes delta = readBytes(d);
    delta.back() ^= 0x01; // an extra or diff byte: the checksum no longer matches
    writeBytes(d, delta);
    const ToolRun run =
        hvdelta(dir, "apply --header " + dir.file("old") + " " + d + " " + dir.file("out"));
    EXPECT_EQ(1, run.status);
    // The exact text requires the engine's own error line to come before the tool's summary line.
    EXPECT_EQ("hvdelta: ERROR: crc mismatch\nhvdelta: could not apply the delta\n", run.errors);
}

TEST_F(HvdeltaTool, RejectsBadUsageAndMissingFiles)
{
    // Apply is given three paths, but the old file does not exist.
    const std::string missing = "apply " + dir.file("missing") + " " + dir.file("new") + " x";
    // The cases are no arguments, an unknown command, method 3, apply with only two paths, and the
    // missing file; each must fail with status 1.
    for (const std::string &arguments :
         {std::string(), std::string("merge a b c"), std::string("create --method 3 a b c"),
          std::string("apply a b"), missing}) {
        const ToolRun run = hvdelta(dir, arguments);
        EXPECT_EQ(1, run.status) << arguments;
        EXPECT_NE(std::string::npos, run.errors.find("hvdelta: ")) << arguments;
    }
}

} // namespace
