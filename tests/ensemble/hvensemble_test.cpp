/*
 * Runs the hvensemble command-line tool inside a scratch folder and checks its create and apply
 * commands end to end. Each round trip writes an old and a new file, creates a patch, applies it
 * to the old file and compares the output with the new bytes. The printed summary is compared line
 * by line, with the patch size read back from the written file. A last test gives apply a few
 * bytes it cannot use and checks the exit status and the error line.
 */
#include "deltatest.h"
#include "enginetest.h"
#include "fixtures.h"

#include <gtest/gtest.h>

using enginetest::Bytes;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::ToolRun;
using enginetest::writeBytes;

namespace {

// Prefixes the tool's built-in path to the argument string; the returned ToolRun carries the exit
// status, standard output and standard error that the tests check.
ToolRun hvensemble(const ScratchDir &dir, const std::string &arguments)
{
    return enginetest::runTool(dir, std::string(HVENSEMBLE_PATH) + " " + arguments);
}

// Files that hold no executable get a patch without transformations.
TEST(Hvensemble, RoundTripWithoutExecutables)
{
    ScratchDir dir;
    const Bytes old = deltatest::periodicData(20000, 3);
    const Bytes now = deltatest::editedCopy(old, 4);
    writeBytes(dir.file("old"), old);
    writeBytes(dir.file("new"), now);

    const ToolRun created =
        hvensemble(dir, "create " + dir.file("old") + " " + dir.file("new") + " " + dir.file("p"));
    ASSERT_EQ(created.status, 0) << created.errors;
    // The size line is built from the patch file itself, so only the wording is fixed, not the
    // size.
    EXPECT_EQ(created.output, "transformations: 0\n"
                              "no transformations: no executable pair found\n"
                              "patch: " +
                                  std::to_string(readBytes(dir.file("p")).size()) + " bytes\n");
    const ToolRun applied =
        hvensemble(dir, "apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out"));
    ASSERT_EQ(applied.status, 0) << applied.errors;
    EXPECT_TRUE(readBytes(dir.file("out")) == now);
}

// An executable pair can be patched as bytes alone.
TEST(Hvensemble, RoundTripWithoutTransformationsOnRequest)
{
    ScratchDir dir;
    const std::string old = fixtures::path("elf64_x64", 1), now = fixtures::path("elf64_x64", 2);
    HV3_REQUIRE_FIXTURE(old);
    const ToolRun created =
        hvensemble(dir, "create --no-transformations " + old + " " + now + " " + dir.file("p"));
    ASSERT_EQ(created.status, 0) << created.errors;
    // When transformations are turned off on request, no reason line is printed, unlike the
    // plain-data case above.
    EXPECT_EQ(created.output, "transformations: 0\npatch: " +
                                  std::to_string(readBytes(dir.file("p")).size()) + " bytes\n");
    const ToolRun applied =
        hvensemble(dir, "apply " + old + " " + dir.file("p") + " " + dir.file("out"));
    ASSERT_EQ(applied.status, 0) << applied.errors;
    EXPECT_TRUE(readBytes(dir.file("out")) == readBytes(now));
}

TEST(Hvensemble, ApplyReportsTheStatus)
{
    ScratchDir dir;
    writeBytes(dir.file("old"), {1, 2, 3});
    // Four bytes are written as the patch; apply must refuse them.
    writeBytes(dir.file("p"), {0xC3, 0xDE, 0xD5, 0x04});
    const ToolRun applied =
        hvensemble(dir, "apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out"));
    EXPECT_EQ(applied.status, 1);
    // The tool exits with 1 and passes the engine's status number through in its message.
    EXPECT_EQ(applied.errors, "hvensemble: could not apply the patch: status 5\n");
}

} // namespace
