/*
 * Runs the built hvdisasm tool through the shell on fixture executables, on a system binary and on
 * input it must reject, and checks its exit status, standard output and standard error. The
 * expected report is rebuilt in process from DetectExecutableKind and ParseExecutable, so the
 * tool's summary has to agree line for line with the engine it wraps.
 */
#include "elfimage.h"
#include "enginetest.h"
#include "fixtures.h"

#include "patchengine/executabledetection.h"
#include "patchengine/packedfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>

using namespace patchengine;
using enginetest::Bytes;

namespace {

// One finished tool run: status is the exit code, or -1 when the process did not exit normally,
// such as on a signal.
struct ToolRun
{
    int status;
    std::string output;
    std::string errors;
};

class HvdisasmTest : public ::testing::Test
{
protected:
    // Both streams are redirected to files in the scratch directory, since std::system returns
    // only the wait status, from which WEXITSTATUS takes the code. The path goes into the command
    // unquoted, so an empty string runs the tool with no argument at all.
    ToolRun hvdisasm(const std::string &file)
    {
        const std::string output = dir.file("stdout"), errors = dir.file("stderr");
        const int raw = std::system(
            (std::string(HVDISASM_PATH) + " " + file + " >" + output + " 2>" + errors).c_str());
        const Bytes out = enginetest::readBytes(output), err = enginetest::readBytes(errors);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
                std::string(err.begin(), err.end())};
    }

    // What the tool must print for an executable the engine disassembles.
    static std::string expectedReport(const Bytes &bytes)
    {
        ExecutableKind kind;
        uint32_t extent;
        EXPECT_EQ(DetectExecutableKind(bytes.data(), uint32_t(bytes.size()), &kind, &extent),
                  PATCH_OK);
        std::unique_ptr<DisassembledProgram> program;
        EXPECT_EQ(ParseExecutable(bytes.data(), uint32_t(bytes.size()), &program), PATCH_OK);
        // Parsing failed; the EXPECT above already records it, and the empty report then matches
        // no tool output.
        if (!program)
            return {};
        return std::string("kind ") + ExecutableKindName(kind) + "\nextent " +
               std::to_string(extent) + "\ninstructions " +
               std::to_string(program->InstructionCount()) + "\nabs32 labels " +
               std::to_string(program->Abs32Labels().size()) + "\nrel32 labels " +
               std::to_string(program->Rel32Labels().size()) + "\n";
    }

    enginetest::ScratchDir dir;
};

TEST_F(HvdisasmTest, ReportsEveryFixtureAndTheSystemsLs)
{
    const struct
    {
        std::string file;
        const char *kind;
    } cases[] = {
        {fixtures::path("elf32_x86", 1), "EXE_ELF_32_X86"},
        {fixtures::path("elf32_x86", 2), "EXE_ELF_32_X86"},
        {fixtures::path("elf32_arm", 1), "ELF_32_ARM"},
        {fixtures::path("elf32_arm", 2), "ELF_32_ARM"},
        {fixtures::path("elf32_thumb", 1), "ELF_32_ARM"},
        {fixtures::path("elf32_thumb", 2), "ELF_32_ARM"},
        {fixtures::path("elf64_x64", 1), "ELF_64_X64"},
        {fixtures::path("pe32", 1, ".exe"), "WIN_32_X86"},
        {fixtures::path("pe64", 1, ".exe"), "WIN_32_X64"},
        {fixtures::path("macho64", 1), "MACHO_X64"},
        {"/usr/bin/ls", "ELF_64_X64"},
    };
    for (const auto &c : cases) {
        HV3_REQUIRE_FIXTURE(c.file);
        const Bytes bytes = enginetest::readBytes(c.file);
        const ToolRun run = hvdisasm(c.file);
        EXPECT_EQ(run.status, 0) << c.file;
        // rfind with position 0 can only match at the start, so this checks on its own that the
        // report opens with the expected kind line.
        EXPECT_EQ(run.output.rfind(std::string("kind ") + c.kind + "\n", 0), 0u) << run.output;
        EXPECT_EQ(run.output, expectedReport(bytes));
        EXPECT_EQ(run.errors, "");
    }
}

TEST_F(HvdisasmTest, FailsOnWhatItCannotDisassemble)
{
    const std::string text = dir.file("text"), damaged = dir.file("damaged");
    enginetest::writeBytes(text, Bytes(100, 'x'));
    // A relocation section whose entry size is 0.
    Bytes bytes = elfimage::layoutFile(elfimage::kMachineX86, {0x90}, {{0x1300, 8}}, {0, 0, 0, 0});
    // The field is overwritten in place, so the file size, and with it the reported extent, stays
    // at bytes.size().
    elfimage::put32(bytes, elfimage::kSectionTable + 2 * 40 + 36, 0);
    enginetest::writeBytes(damaged, bytes);

    // Even an unrecognised file gets its kind and extent lines on standard output; only the later
    // lines are missing.
    ToolRun run = hvdisasm(text);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "kind UNKNOWN\nextent 0\n");

    // Detection succeeds here, so the kind line is real, but parsing fails: the report stops after
    // the extent and the engine's status goes to standard error.
    run = hvdisasm(damaged);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "kind EXE_ELF_32_X86\nextent " + std::to_string(bytes.size()) + "\n");
    EXPECT_EQ(run.errors, "hvdisasm: disassembly failed (status 25)\n");

    run = hvdisasm(dir.file("missing"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors.find("cannot read"), std::string::npos) << run.errors;

    EXPECT_EQ(hvdisasm("").status, 1);
}

} // namespace
