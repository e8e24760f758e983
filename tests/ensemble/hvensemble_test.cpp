#include "deltatest.h"
#include "enginetest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using enginetest::Bytes;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::writeBytes;

namespace {

struct ToolRun
{
    int status;
    std::string output;
};

ToolRun run(const ScratchDir &dir, const std::string &tool, const std::string &arguments)
{
    const std::string outputFile = dir.file("output");
    const int raw = std::system((tool + " " + arguments + " >" + outputFile + " 2>&1").c_str());
    const Bytes output = readBytes(outputFile);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(output.begin(), output.end())};
}

ToolRun hvensemble(const ScratchDir &dir, const std::string &arguments)
{
    return run(dir, HVENSEMBLE_PATH, arguments);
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
    ASSERT_EQ(created.status, 0) << created.output;
    EXPECT_EQ(created.output, "transformations: 0\n"
                              "no transformations: no executable pair found\n"
                              "patch: " +
                                  std::to_string(readBytes(dir.file("p")).size()) + " bytes\n");
    const ToolRun applied =
        hvensemble(dir, "apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out"));
    ASSERT_EQ(applied.status, 0) << applied.output;
    EXPECT_TRUE(readBytes(dir.file("out")) == now);
}

TEST(Hvensemble, ApplyReportsTheStatus)
{
    ScratchDir dir;
    writeBytes(dir.file("old"), {1, 2, 3});
    writeBytes(dir.file("p"), {0xC3, 0xDE, 0xD5, 0x04});
    const ToolRun applied =
        hvensemble(dir, "apply " + dir.file("old") + " " + dir.file("p") + " " + dir.file("out"));
    EXPECT_EQ(applied.status, 1);
    EXPECT_EQ(applied.output, "hvensemble: could not apply the patch: status 5\n");
}

} // namespace
