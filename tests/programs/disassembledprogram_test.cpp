#include "enginetest.h"
#include "programfixtures.h"

#include "patchengine/disassembledprogram.h"
#include "patchengine/logmessagestream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace patchengine;
using namespace programfixtures;

namespace {

using enginetest::caseName;
using enginetest::LogCapture;
using enginetest::Messages;

std::vector<std::pair<uint32_t, int32_t>> indexes(const LabelMap &labels)
{
    std::vector<std::pair<uint32_t, int32_t>> result;
    for (const auto &entry : labels)
        result.emplace_back(entry.first, entry.second.index);
    return result;
}

TEST(DisassembledProgram, LabelsCountUsesAndAreNumberedByRvaPerMap)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    Label *first = program.Rel32LabelAt(0x300);
    for (int i = 1; i < 10; ++i)
        ASSERT_EQ(program.Rel32LabelAt(0x300), first);
    EXPECT_EQ(first->count, 10);
    EXPECT_EQ(first->index, -1);
    program.Rel32LabelAt(0x200);
    program.Rel32LabelAt(0x100);
    program.Abs32LabelAt(0x50);
    program.Abs32LabelAt(0x10);

    LogCapture log;
    program.AssignLabelIndexes();
    using Indexes = std::vector<std::pair<uint32_t, int32_t>>;
    EXPECT_EQ(indexes(program.Rel32Labels()), (Indexes{{0x100, 0}, {0x200, 1}, {0x300, 2}}));
    EXPECT_EQ(indexes(program.Abs32Labels()), (Indexes{{0x10, 0}, {0x50, 1}}));
    EXPECT_TRUE(log.messages.empty());

    // Numbering twice is a failed check of the caller, reported but not fatal.
    program.AssignLabelIndexes();
    EXPECT_EQ(log.messages, Messages(5, "ERROR: REACHED UNREACHABLE"));
    EXPECT_EQ(indexes(program.Rel32Labels()), (Indexes{{0x100, 0}, {0x200, 1}, {0x300, 2}}));

    program.ClearLabelIndexes();
    EXPECT_EQ(indexes(program.Abs32Labels()), (Indexes{{0x10, -1}, {0x50, -1}}));
}

struct FillCase : NamedCase
{
    std::vector<int32_t> before; // by ascending RVA; -1 for none
    std::vector<int32_t> after;
    Messages log;
};

const FillCase kFillCases[] = {
    {"BetweenNeighboursForward",
     {0, -1, 2},
     {0, 1, 2},
     {"DEBUG: 2 of 3 labels pre-assigned", "DEBUG:   fill forward 1  backward 0  infill 0"}},
    {"NonePreassigned",
     {-1, -1, -1},
     {0, 1, 2},
     {"DEBUG: 0 of 3 labels pre-assigned", "DEBUG:   fill forward 3  backward 0  infill 0"}},
    {"BeforeNeighbourBackward",
     {-1, 2, 0},
     {1, 2, 0},
     {"DEBUG: 2 of 3 labels pre-assigned", "DEBUG:   fill forward 0  backward 1  infill 0"}},
    {"LowestFreeInfill",
     {3, -1},
     {3, 0},
     {"DEBUG: 1 of 2 labels pre-assigned", "DEBUG:   fill forward 0  backward 0  infill 1"}},
    {"MixedPasses",
     {-1, 4, -1, -1, 1},
     {0, 4, 2, 3, 1},
     {"DEBUG: 2 of 5 labels pre-assigned", "DEBUG:   fill forward 1  backward 0  infill 2"}},
};

class FillLabelIndexesTest : public ::testing::TestWithParam<FillCase>
{
};

TEST_P(FillLabelIndexesTest, KeepsGivenIndexesAndFillsTheRest)
{
    const FillCase &c = GetParam();
    LabelMap labels;
    for (uint32_t i = 0; i < c.before.size(); ++i) {
        Label *label = FindOrMakeLabel(&labels, 0x1000 + 0x10 * i);
        ASSERT_NE(label, nullptr);
        label->index = c.before[i];
    }
    LogCapture log;
    ASSERT_TRUE(FillLabelIndexes(&labels));
    std::vector<int32_t> after;
    for (const auto &entry : labels)
        after.push_back(entry.second.index);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(log.messages, c.log);
}

INSTANTIATE_TEST_SUITE_P(Maps, FillLabelIndexesTest, ::testing::ValuesIn(kFillCases),
                         caseName<::testing::TestParamInfo<FillCase>>);

TEST(DisassembledProgram, BytesShareOneInstructionPerValue)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.AddByte(0x41));
    ASSERT_TRUE(program.AddByte(0x141));
    ASSERT_TRUE(
        program.AppendInstruction(std::make_unique<Instruction>(Instruction{KIND_BYTE | 0x410})));
    ASSERT_EQ(program.InstructionCount(), 3u);
    EXPECT_EQ(&program.InstructionAt(1), &program.InstructionAt(0));
    EXPECT_EQ(&program.InstructionAt(2), &program.InstructionAt(0));
    EXPECT_EQ(program.InstructionAt(0).op, KIND_BYTE | 0x41u << 4);
}

TEST(DisassembledProgram, MissingLabelIsRefusedAndReported)
{
    DisassembledProgram program(WIN_32_X86);
    LogCapture log;
    EXPECT_FALSE(program.AddRel32(nullptr));
    EXPECT_FALSE(program.AddAbs32(nullptr));
    const uint8_t op[2] = {};
    EXPECT_FALSE(program.AddRel32Arm(0x1000, nullptr, op, 2));
    EXPECT_FALSE(program.AppendInstruction(nullptr));
    EXPECT_EQ(program.InstructionCount(), 0u);
    EXPECT_EQ(log.messages, Messages(3, "ERROR: REACHED UNREACHABLE"));
}

TEST(DisassembledProgram, LabelAccessorsFollowTheKind)
{
    DisassembledProgram program(ELF_32_ARM);
    Label *rel = program.Rel32LabelAt(0x10);
    Label *abs = program.Abs32LabelAt(0x20);
    const uint8_t op[2] = {};
    ASSERT_TRUE(program.AddRel32(rel) && program.AddAbs32(abs) &&
                program.AddRel32Arm(0x1000, rel, op, 2) && program.AddOrigin(0));
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(0)), rel);
    EXPECT_EQ(Abs32LabelOf(program.InstructionAt(0)), nullptr);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(1)), nullptr);
    EXPECT_EQ(Abs32LabelOf(program.InstructionAt(1)), abs);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(2)), rel);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(3)), nullptr);
}

TEST(DisassembledProgram, TrimLabelsLeavesNonArmProgramsAlone)
{
    HandBuilt built = elfX86Program();
    const uint32_t count = built.program->InstructionCount();
    LogCapture log;
    EXPECT_EQ(TrimLabelsStatus(built.program.get()), PATCH_OK);
    EXPECT_EQ(built.program->InstructionCount(), count);
    EXPECT_EQ(built.program->Rel32Labels().size(), 1u);
    EXPECT_TRUE(log.messages.empty());
}

TEST(DisassembledProgram, TrimLabelsTurnsRareArmTargetsIntoBytes)
{
    DisassembledProgram program(ELF_32_ARM);
    const uint8_t ops[22] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                             0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
    // 0x100 is used 5 times (dropped), 0x200 6 times (kept).
    for (int i = 0; i < 11; ++i) {
        const uint32_t target = i % 2 == 0 && i < 10 ? 0x100 : 0x200;
        ASSERT_TRUE(program.AddRel32Arm(0x1000, program.Rel32LabelAt(target), ops + 2 * i, 2));
    }
    program.AssignLabelIndexes();

    LogCapture log;
    ASSERT_EQ(TrimLabelsStatus(&program), PATCH_OK);
    EXPECT_EQ(log.messages, Messages{"DEBUG: TrimLabels: threshold 5"});
    ASSERT_EQ(program.Rel32Labels().size(), 1u);
    EXPECT_EQ(program.Rel32Labels().begin()->first, 0x200u);
    EXPECT_EQ(program.Rel32Labels().begin()->second.index, 1);
    for (uint32_t i = 0; i < 11; ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        if (i % 2 == 0 && i < 10) {
            EXPECT_EQ(instruction.Kind(), KIND_BYTES) << i;
            EXPECT_EQ(instruction.bytes, ops + 2 * i);
            EXPECT_EQ(instruction.value, 2u);
        } else {
            EXPECT_EQ(instruction.Kind(), KIND_REL32_ARM) << i;
        }
    }
}

TEST(DisassembledProgram, TrimLabelsFailsOnAnOpWithoutSize)
{
    DisassembledProgram program(ELF_32_ARM);
    const uint8_t op[2] = {};
    ASSERT_TRUE(program.AddRel32Arm(0x1000, program.Rel32LabelAt(0x10), op, 0));
    program.AssignLabelIndexes();
    EXPECT_EQ(TrimLabelsStatus(&program), PATCH_TRIM_FAILED);
}

TEST(DisassembledProgram, EncodingNeedsLabelIndexes)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.AddAbs32(program.Abs32LabelAt(0x10)));
    std::unique_ptr<EncodedProgram> encoded = std::make_unique<EncodedProgram>();
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_FAILED);
    EXPECT_EQ(encoded, nullptr);
    program.AssignLabelIndexes();
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_OK);
    EXPECT_NE(encoded, nullptr);
}

TEST(DisassembledProgram, UnknownInstructionIsReportedAndSkipped)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.AppendInstruction(std::make_unique<Instruction>(Instruction{9})));
    ASSERT_TRUE(program.AddByte(7));
    LogCapture log;
    const std::unique_ptr<EncodedProgram> encoded = program.ToEncodedProgram();
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(log.messages, Messages{"ERROR: REACHED UNREACHABLEUnknown Insn OP kind"});
    ByteSink sink;
    ASSERT_EQ(AssembleProgramStatus(encoded.get(), &sink), PATCH_OK);
    EXPECT_EQ(contents(sink), Bytes{7});
}

TEST(DisassembledProgram, LogMessageStreamLogsOnceWhenDone)
{
    LogCapture log;
    {
        logMessageStream message(vexlog::LogLevel_WARNING);
        message << "count " << 3 << ' ' << 4u;
        EXPECT_TRUE(log.messages.empty());
    }
    EXPECT_EQ(log.messages, Messages{"WARNING: count 3 4"});
}

struct RoundTripCase : NamedCase
{
    HandBuilt (*build)();
    uint32_t rel32LabelsAfterTrim;
};

const RoundTripCase kRoundTrips[] = {
    {"PeX86", peX86Program, 2},
    {"ElfX86", elfX86Program, 1},
    {"ElfArm", elfArmProgram, 1},
};

class ProgramRoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{
};

// Program -> encoded -> serialized -> read -> assembled gives the region
// back byte for byte.
TEST_P(ProgramRoundTripTest, ReproducesTheRegion)
{
    HandBuilt built = GetParam().build();
    ASSERT_EQ(TrimLabelsStatus(built.program.get()), PATCH_OK);
    EXPECT_EQ(built.program->Rel32Labels().size(), GetParam().rel32LabelsAfterTrim);
    std::unique_ptr<EncodedProgram> encoded;
    ASSERT_EQ(EncodeProgram(built.program.get(), &encoded), PATCH_OK);

    ByteSinkSet sinks;
    ASSERT_EQ(WriteProgramStatus(encoded.get(), &sinks), PATCH_OK);
    ByteSink set;
    ASSERT_TRUE(sinks.Serialize(&set));
    DeleteEncodedProgram(encoded.release());

    std::unique_ptr<EncodedProgram> read;
    ASSERT_EQ(readProgram(contents(set), &read), PATCH_OK);
    ByteSink out;
    ASSERT_EQ(AssembleProgramStatus(read.get(), &out), PATCH_OK);
    EXPECT_EQ(contents(out), built.region);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         caseName<::testing::TestParamInfo<RoundTripCase>>);

} // namespace
