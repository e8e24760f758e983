/*
 * Tests DisassembledProgram's label maps, instruction appending and sharing, label placement, ARM
 * label trimming and encoding, and the PieceTable that stores instructions. Round-trip tests push
 * hand-built programs through trim, encode, write, serialize, read and assemble and compare the
 * result with the source region. Encoding tests hold encoding in shares, and encoding while
 * writing and freeing, to a reference that appends one instruction at a time. LogCapture pins the
 * exact messages each path logs.
 */
#include "enginetest.h"
#include "programfixtures.h"

#include "patchengine/disassembledprogram.h"
#include "patchengine/logmessagestream.h"
#include "patchengine/piecetable.h"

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

// Flattens a label map into (RVA, index) pairs in the map's own order, which the expectations take
// to be ascending RVA.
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
    // Each lookup of the same RVA returns the same label and counts one more use, so ten calls
    // give a count of 10.
    for (int i = 1; i < 10; ++i)
        ASSERT_EQ(program.Rel32LabelAt(0x300), first);
    EXPECT_EQ(first->count, 10);
    EXPECT_EQ(first->index, -1);
    program.Rel32LabelAt(0x200);
    program.Rel32LabelAt(0x100);
    program.Abs32LabelAt(0x50);
    program.Abs32LabelAt(0x10);

    LogCapture log;
    // Each map is numbered from 0 by ascending RVA on its own: rel32 0x100, 0x200 and 0x300 get 0,
    // 1 and 2, while abs32 0x10 and 0x50 get 0 and 1.
    program.AssignLabelIndexes();
    using Indexes = std::vector<std::pair<uint32_t, int32_t>>;
    EXPECT_EQ(indexes(program.Rel32Labels()), (Indexes{{0x100, 0}, {0x200, 1}, {0x300, 2}}));
    EXPECT_EQ(indexes(program.Abs32Labels()), (Indexes{{0x10, 0}, {0x50, 1}}));
    EXPECT_TRUE(log.messages.empty());

    // Numbering twice is a failed check of the caller, reported but not fatal.
    program.AssignLabelIndexes();
    // Five errors, matching one for each of the five labels in both maps, and the numbers already
    // given stay.
    EXPECT_EQ(log.messages, Messages(5, "ERROR: REACHED UNREACHABLE"));
    EXPECT_EQ(indexes(program.Rel32Labels()), (Indexes{{0x100, 0}, {0x200, 1}, {0x300, 2}}));

    // Clearing puts every index back to -1, the mark of a label not yet numbered.
    program.ClearLabelIndexes();
    EXPECT_EQ(indexes(program.Abs32Labels()), (Indexes{{0x10, -1}, {0x50, -1}}));
}

struct FillCase : NamedCase
{
    std::vector<int32_t> before; // by ascending RVA; -1 for none
    std::vector<int32_t> after;
    Messages log;
};

// In MixedPasses only the first label is filled forward, to 0; the two after index 4 take the
// lowest free indexes, 2 and 3, by infill.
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
        // Labels lie 0x10 apart from 0x1000, so the order of before and after is ascending RVA.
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
    // 0x141 lands on the same instruction as 0x41, so only the low eight bits of the value count.
    ASSERT_TRUE(program.AddByte(0x141));
    ASSERT_TRUE(
        program.AppendInstruction(std::make_unique<Instruction>(Instruction{KIND_BYTE | 0x410})));
    ASSERT_EQ(program.InstructionCount(), 3u);
    // Addresses are compared: all three entries refer to one shared instruction object.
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
    // Four refusals append nothing and log three errors between them.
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
    // Rel32LabelOf answers for both rel32 kinds, plain and ARM, and Abs32LabelOf only for abs32;
    // an origin yields no label.
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(0)), rel);
    EXPECT_EQ(Abs32LabelOf(program.InstructionAt(0)), nullptr);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(1)), nullptr);
    EXPECT_EQ(Abs32LabelOf(program.InstructionAt(1)), abs);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(2)), rel);
    EXPECT_EQ(Rel32LabelOf(program.InstructionAt(3)), nullptr);
}

// Rel32 instructions emitted with their places get their labels from the
// list; other instructions, and rel32 ones emitted with a label, stay as
// they are. A place the list does not hold leaves the program unusable.
TEST(DisassembledProgram, LabelsArePutInTheirPlaces)
{
    for (const uint32_t missing : {0u, 1u, 2u}) {
        DisassembledProgram program(ELF_64_X64);
        Label *a = program.Rel32LabelAt(0x10);
        Label *b = program.Rel32LabelAt(0x20);
        Label *abs = program.Abs32LabelAt(0x30);
        const uint8_t bytes[3] = {1, 2, 3};
        ASSERT_TRUE(program.AddRel32(DisassembledProgram::Rel32LabelPlace(1)) &&
                    program.AddBytes(bytes, 3) && program.AddRel32(a) && program.AddAbs32(abs) &&
                    program.AddRel32(DisassembledProgram::Rel32LabelPlace(0)) &&
                    program.AddRel32(DisassembledProgram::Rel32LabelPlace(missing ? 3 : 1)));
        // The list is indexed by place and holds label pointers as integers, so place 0 is a and
        // place 1 is b.
        std::vector<uint64_t> labels = {reinterpret_cast<uintptr_t>(a),
                                        reinterpret_cast<uintptr_t>(b), 0};
        if (missing == 1)
            labels[1] = 0; // the place has no label; with 2, place 3 lies outside the list
        const bool put = program.PutRel32LabelsInPlace(labels);
        if (missing) {
            EXPECT_FALSE(put);
            // After a failed put even an origin is refused.
            EXPECT_FALSE(program.AddOrigin(0)) << "usable after a failed put";
            continue;
        }
        ASSERT_TRUE(put);
        // Place 1 gives b and place 0 gives a; the copy and the abs32 instruction keep no rel32
        // label, and a, added with its label, stays.
        const Label *expected[] = {b, nullptr, a, nullptr, a, b};
        ASSERT_EQ(program.InstructionCount(), 6u);
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(Rel32LabelOf(program.InstructionAt(i)), expected[i]) << i;
        EXPECT_EQ(Abs32LabelOf(program.InstructionAt(3)), abs);
        // The copy points at the caller's array rather than a copy of it, so that array must
        // outlive the instruction.
        EXPECT_EQ(program.InstructionAt(1).bytes, bytes);
    }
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
        // Even i below 10 (0, 2, 4, 6 and 8) target 0x100 five times; 1, 3, 5, 7, 9 and 10 target
        // 0x200 six times.
        const uint32_t target = i % 2 == 0 && i < 10 ? 0x100 : 0x200;
        ASSERT_TRUE(program.AddRel32Arm(0x1000, program.Rel32LabelAt(target), ops + 2 * i, 2));
    }
    program.AssignLabelIndexes();

    LogCapture log;
    ASSERT_EQ(TrimLabelsStatus(&program), PATCH_OK);
    // With a threshold of 5 the label used exactly five times is the one dropped.
    EXPECT_EQ(log.messages, Messages{"DEBUG: TrimLabels: threshold 5"});
    ASSERT_EQ(program.Rel32Labels().size(), 1u);
    EXPECT_EQ(program.Rel32Labels().begin()->first, 0x200u);
    // The kept label holds the index 1 it was given before trimming; trimming does not renumber
    // it.
    EXPECT_EQ(program.Rel32Labels().begin()->second.index, 1);
    for (uint32_t i = 0; i < 11; ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        if (i % 2 == 0 && i < 10) {
            EXPECT_EQ(instruction.Kind(), KIND_BYTES) << i;
            // Each dropped branch becomes a copy of its own op bytes, with the op size, 2, as the
            // length.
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
    // An op size of 0 leaves trimming no bytes to copy in place of the branch.
    ASSERT_TRUE(program.AddRel32Arm(0x1000, program.Rel32LabelAt(0x10), op, 0));
    program.AssignLabelIndexes();
    EXPECT_EQ(TrimLabelsStatus(&program), PATCH_TRIM_FAILED);
}

TEST(DisassembledProgram, EncodingNeedsLabelIndexes)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.AddAbs32(program.Abs32LabelAt(0x10)));
    std::unique_ptr<EncodedProgram> encoded = std::make_unique<EncodedProgram>();
    // A failed encoding resets the output to null even though it held a program before.
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_FAILED);
    EXPECT_EQ(encoded, nullptr);
    program.AssignLabelIndexes();
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_OK);
    EXPECT_NE(encoded, nullptr);
}

TEST(DisassembledProgram, UnknownInstructionIsReportedAndSkipped)
{
    DisassembledProgram program(WIN_32_X86);
    // Kind 9 is not a kind the encoder knows, so it is logged and left out, and only byte 7 is
    // assembled.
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
        // The text is buffered and logged once, when the stream is destroyed.
        logMessageStream message(vexlog::LogLevel_WARNING);
        message << "count " << 3 << ' ' << 4u;
        EXPECT_TRUE(log.messages.empty());
    }
    EXPECT_EQ(log.messages, Messages{"WARNING: count 3 4"});
}

struct RoundTripCase : NamedCase
{
    HandBuilt (*build)();
    // Rel32 labels the program keeps once TrimLabelsStatus has run.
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
    // Trimming runs before encoding, as in the other encoding tests.
    ASSERT_EQ(TrimLabelsStatus(built.program.get()), PATCH_OK);
    EXPECT_EQ(built.program->Rel32Labels().size(), GetParam().rel32LabelsAfterTrim);
    std::unique_ptr<EncodedProgram> encoded;
    ASSERT_EQ(EncodeProgram(built.program.get(), &encoded), PATCH_OK);

    ByteSinkSet sinks;
    ASSERT_EQ(WriteProgramStatus(encoded.get(), &sinks), PATCH_OK);
    ByteSink set;
    ASSERT_TRUE(sinks.Serialize(&set));
    // The encoded program is released and deleted before reading, so what is assembled comes only
    // from the serialized bytes.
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

namespace {

// Region bytes that follow a simple pattern.
Bytes steppedBytes(size_t size, unsigned step)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * step);
    return bytes;
}

// A program of a few thousand instructions of every packed kind, long
// enough to fill several pieces of the instruction list.
HandBuilt longProgram()
{
    HandBuilt built;
    built.region = steppedBytes(4096, 7);
    built.program = std::make_unique<DisassembledProgram>(WIN_32_X86);
    DisassembledProgram &p = *built.program;
    bool ok = p.AddOrigin(0x1000);
    // 1500 rounds of a copy of 1 to 5 region bytes, a rel32 to one of 900 RVAs, a byte, an abs32
    // every third round and a relocation table with a new origin every 500th.
    for (uint32_t i = 0; ok && i < 1500; ++i) {
        // Stepping by 37 modulo 900 spreads the rel32 targets across 0x1000 to 0x1383, so labels
        // are reused many times over.
        ok = p.AddBytes(built.region.data() + i, 1 + i % 5) &&
             p.AddRel32(p.Rel32LabelAt(0x1000 + (i * 37) % 900)) && p.AddByte(i) &&
             (i % 3 != 0 || p.AddAbs32(p.Abs32LabelAt(0x2000 + i % 40))) &&
             (i % 500 != 0 || (p.AddPeRelocationTable() && p.AddOrigin(0x3000 + i)));
    }
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    return built;
}

struct EncodeCase : NamedCase
{
    HandBuilt (*build)();
};

// Large enough to be encoded in shares side by side.
HandBuilt largeProgram()
{
    // 200000 sets the size handed to largeElfProgram.
    return largeElfProgram(200000);
}

// One run of copies from end to end: no share can start inside it.
HandBuilt allCopiesProgram()
{
    HandBuilt built;
    built.region = steppedBytes(300000, 13);
    built.program = std::make_unique<DisassembledProgram>(EXE_ELF_32_X86);
    bool ok = true;
    // Alternating a single byte and a one-byte copy keeps the whole region one unbroken run of
    // copies.
    for (size_t i = 0; ok && i < built.region.size(); i += 2)
        ok = built.program->AddByte(built.region[i]) &&
             built.program->AddBytes(built.region.data() + i + 1, 1);
    EXPECT_TRUE(ok);
    return built;
}

// Label indexes of four varint bytes, a run of copies whose count takes
// four and that goes on past an instruction of a kind encoding does not
// know, and a copy of no bytes.
HandBuilt strayProgram()
{
    HandBuilt built;
    built.region = steppedBytes(3u << 20, 5);
    built.program = std::make_unique<DisassembledProgram>(EXE_ELF_32_X86);
    DisassembledProgram &p = *built.program;
    Label *far = p.Rel32LabelAt(0x5000);
    Label *near = p.Rel32LabelAt(0x1000);
    Label *absolute = p.Abs32LabelAt(0x2000);
    const bool ok = p.AddOrigin(0x1000) && p.AddBytes(built.region.data(), 3u << 20) &&
                    p.AppendInstruction(std::make_unique<Instruction>(Instruction{9})) &&
                    p.AddByte(1) && p.AddRel32(far) && p.AddBytes(built.region.data(), 0) &&
                    p.AddRel32(near) && p.AddAbs32(absolute) && p.AddByte(2);
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    // Indexes above 1 << 21 need 22 bits, so their varints take four bytes of seven bits each; (1
    // << 21) + 5 is 2097157.
    far->index = (1 << 21) + 5;
    absolute->index = (1 << 21) + 3;
    return built;
}

const EncodeCase kEncodeCases[] = {
    {{"PeX86"}, peX86Program}, {{"ElfX86"}, elfX86Program}, {{"ElfArm"}, elfArmProgram},
    {{"Long"}, longProgram},   {{"Large"}, largeProgram},   {{"AllCopies"}, allCopiesProgram},
    {{"Stray"}, strayProgram},
};

// Encoding as the appends of the encoded program describe it, one
// instruction at a time.
std::unique_ptr<EncodedProgram> encodeOneByOne(const DisassembledProgram &program)
{
    auto encoded = std::make_unique<EncodedProgram>();
    // Label addresses are set, and gaps filled, before any instruction is appended.
    encoded->SetImageBase(program.imageBase);
    bool ok = true;
    for (const auto &entry : program.Abs32Labels())
        ok = ok && encoded->SetAbs32Address(entry.second.index, entry.first);
    for (const auto &entry : program.Rel32Labels())
        ok = ok && encoded->SetRel32Address(entry.second.index, entry.first);
    ok = ok && encoded->FillAddressGaps();
    for (uint32_t i = 0; ok && i < program.InstructionCount(); ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        // A byte instruction keeps its value in the op above the low four kind bits, as with
        // KIND_BYTE | 0x41 << 4.
        const uint8_t byte = static_cast<uint8_t>(instruction.op >> 4);
        switch (instruction.Kind()) {
        case KIND_ORIGIN:
            ok = encoded->AppendOrigin(instruction.value);
            break;
        case KIND_PE_RELOCS:
            ok = encoded->AppendPeRelocTable(program.Kind());
            break;
        case KIND_ELF_RELOCS:
            ok = encoded->AppendElfRelocTable();
            break;
        case KIND_BYTE:
            ok = encoded->AppendCopy(1, &byte);
            break;
        case KIND_REL32:
            ok = encoded->AppendRel32(static_cast<uint32_t>(instruction.label->index));
            break;
        case KIND_ABS32:
            ok = encoded->AppendAbs32(static_cast<uint32_t>(instruction.label->index));
            break;
        case KIND_REL32_ARM:
            ok = encoded->AppendRel32Arm(instruction.compressedOp,
                                         static_cast<uint32_t>(instruction.label->index));
            break;
        case KIND_ELF_ARM_RELOCS:
            ok = encoded->AppendElfArmRelocTable();
            break;
        case KIND_BYTES:
            ok = encoded->AppendCopy(instruction.value, instruction.bytes);
            break;
        // Kinds it does not know are left out, as ToEncodedProgram leaves them.
        default:
            break;
        }
    }
    EXPECT_TRUE(ok);
    return encoded;
}

class EncodeAndDeleteTest : public ::testing::TestWithParam<EncodeCase>
{
};

// Encoding in shares gives the program that appending one instruction at a
// time gives, and so do the streams written straight from the instructions
// while freeing them.
TEST_P(EncodeAndDeleteTest, GivesWhatAppendingOneByOneGives)
{
    HandBuilt built = GetParam().build();
    ASSERT_EQ(TrimLabelsStatus(built.program.get()), PATCH_OK);
    // The reference streams come from the one-by-one encoding of the trimmed program.
    const Streams expected = serialize(*encodeOneByOne(*built.program));
    LogCapture encodingLog;
    EXPECT_EQ(serialize(*built.program->ToEncodedProgram()), expected);
    // Copied here so the writing path can be held to the same log.
    const Messages encodingMessages = encodingLog.messages;
    LogCapture writingLog;
    ByteSinkSet written;
    // The program is moved in and freed as it is written, so it cannot be used afterwards.
    ASSERT_EQ(EncodeWriteAndDeleteProgram(std::move(built.program), &written), PATCH_OK);
    Streams streams;
    for (uint32_t i = 0; i < written.Count(); ++i)
        streams.push_back(contents(*written.At(i)));
    EXPECT_EQ(streams, expected);
    EXPECT_EQ(writingLog.messages, encodingMessages);
}

INSTANTIATE_TEST_SUITE_P(Programs, EncodeAndDeleteTest, ::testing::ValuesIn(kEncodeCases),
                         caseName<::testing::TestParamInfo<EncodeCase>>);

// A label without an index fails the labels; a set without the eight
// streams fails the writing.
TEST(DisassembledProgram, EncodeWriteAndDeleteFailsAsEncodingAndWritingDo)
{
    auto unindexed = std::make_unique<DisassembledProgram>(WIN_32_X86);
    ASSERT_TRUE(unindexed->AddAbs32(unindexed->Abs32LabelAt(0x10)));
    ByteSinkSet sinks;
    EXPECT_EQ(EncodeWriteAndDeleteProgram(std::move(unindexed), &sinks), PATCH_FAILED);

    for (uint32_t count : {1u, 5u, 7u}) {
        HandBuilt built = longProgram();
        ByteSinkSet fewer;
        fewer.SetCount(count);
        // Sets of 1, 5 or 7 sinks fall short of the eight streams and give PATCH_STREAM_ERROR.
        EXPECT_EQ(EncodeWriteAndDeleteProgram(std::move(built.program), &fewer), PATCH_STREAM_ERROR)
            << count;
    }
}

// The list keeps instructions packed where it can; whatever a ready-made
// instruction carries comes back unchanged.
TEST(DisassembledProgram, ReadyMadeInstructionsComeBackWhole)
{
    Label label{0x40};
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Seven instructions cover an origin, two rel32 forms, two copies, a relocation table with an
    // op size and kind 12 with every field set.
    std::vector<Instruction> given(7, Instruction{KIND_ORIGIN});
    given[0].value = 0x1234;
    given[1] = Instruction{KIND_REL32};
    given[1].label = &label;
    given[2] = Instruction{KIND_REL32};
    given[2].label = &label;
    given[2].bytes = bytes;
    given[3] = Instruction{KIND_BYTES};
    given[3].bytes = bytes;
    given[3].value = 4;
    given[4] = Instruction{KIND_BYTES | 0x100};
    given[4].bytes = bytes;
    given[4].value = 3;
    given[5] = Instruction{KIND_ELF_RELOCS};
    given[5].opSize = 2;
    given[6] = Instruction{12};
    given[6].value = 9;
    given[6].label = &label;
    given[6].bytes = bytes;
    given[6].compressedOp = 0x1234;

    DisassembledProgram program(ELF_32_ARM);
    for (const Instruction &instruction : given)
        ASSERT_TRUE(program.AppendInstruction(std::make_unique<Instruction>(instruction)));
    ASSERT_EQ(program.InstructionCount(), given.size());
    for (uint32_t i = 0; i < given.size(); ++i) {
        const Instruction &back = program.InstructionAt(i);
        EXPECT_EQ(back.op, given[i].op) << i;
        EXPECT_EQ(back.value, given[i].value) << i;
        EXPECT_EQ(back.label, given[i].label) << i;
        EXPECT_EQ(back.bytes, given[i].bytes) << i;
        EXPECT_EQ(back.compressedOp, given[i].compressedOp) << i;
        EXPECT_EQ(back.opSize, given[i].opSize) << i;
    }
}

TEST(PieceTable, EntriesStayWhereTheyAreAsTheTableGrows)
{
    PieceTable<uint32_t> table;
    ASSERT_TRUE(table.Append(0));
    // The first entry's address is kept to show that growing never moves it.
    const uint32_t *first = &table[0];
    for (uint32_t i = 1; i < 5000; ++i)
        ASSERT_TRUE(table.Append(i));
    EXPECT_EQ(&table[0], first);
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(table[i], i);
}

// Room made at once is where later entries go: they fill it as they would
// have filled pieces made one by one, and none of them moves while it fills.
TEST(PieceTable, PreparedRoomIsWhereLaterEntriesGo)
{
    PieceTable<uint32_t> table;
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(table.Append(i));
    // end lies 77 entries into piece 12.
    const uint32_t end = PieceTable<uint32_t>::PieceStart(12) + 77;
    table.Prepare(50); // less than there is: nothing
    table.Prepare(end);
    std::vector<const uint32_t *> places;
    // Appending runs 10 entries past the prepared room.
    for (uint32_t i = 100; i < end + 10; ++i) {
        ASSERT_TRUE(table.Append(i ^ 0xA5A5A5A5));
        places.push_back(&table[i]);
    }
    for (uint32_t i = 100; i < end + 10; ++i)
        ASSERT_EQ(&table[i], places[i - 100]) << i;
    for (uint32_t k = 0; k < end + 10; ++k)
        ASSERT_EQ(table[k], k < 100 ? k : k ^ 0xA5A5A5A5) << k;
}

TEST(PieceTable, ReleasingARangeKeepsWhatLiesAroundIt)
{
    PieceTable<uint32_t> table;
    for (uint32_t i = 0; i < 100000; ++i)
        ASSERT_TRUE(table.Append(i ^ 0x5A5A5A5A));
    // From the middle of a page of piece 10 to the middle of one of piece 11.
    const uint32_t first = PieceTable<uint32_t>::PieceStart(10) + 5000;
    const uint32_t end = PieceTable<uint32_t>::PieceStart(11) + 5000;
    // Pages wholly inside the range are released; entries outside it keep their values.
    table.ReleaseBetween(first, end);
    for (uint32_t i = 0; i < 100000; ++i) {
        if (i < first || i >= end) {
            ASSERT_EQ(table[i], i ^ 0x5A5A5A5A) << i;
        }
    }
#ifndef HV3_UNDER_ASAN
    // The whole pages inside the range went back: they read as fresh ones.
    // (Under AddressSanitizer the pieces are not mappings and stay whole.)
    EXPECT_EQ(table[PieceTable<uint32_t>::PieceStart(11)], 0u);
#endif
    // The table still takes appends after a release, at index 100000.
    ASSERT_TRUE(table.Append(7));
    EXPECT_EQ(table[100000], 7u);
}

} // namespace
