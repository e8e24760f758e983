/*
 * Tests EncodedProgram: building programs by appends, writing them into the stream layout, reading
 * them back and assembling them into bytes. The small tests check exact stream contents and exact
 * assembled bytes for copies, address tables, relocation tables and ARM branches. Parameterized
 * suites feed changed fields or damaged streams and expect the reader or the assembler to fail
 * with a status while allocating little. Larger tests build long programs, assemble them in shares
 * or into a nearly full sink, and round-trip a real executable when one is found. throughStreams
 * is the common path: serialize, read, check that a second serialization is equal, then assemble.
 */
#include "allocationprobe.h"
#include "enginetest.h"
#include "programfixtures.h"

#include "patchengine/encodedprogram.h"
#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace patchengine;
using namespace programfixtures;

namespace {

using enginetest::caseName;
using enginetest::concat;
using enginetest::LogCapture;

Bytes varints(std::initializer_list<uint32_t> values)
{
    // The values are written in order with PutVarint, with no count in front.
    ByteSink sink;
    for (uint32_t value : values)
        sink.PutVarint(value);
    return contents(sink);
}

// The streams of a program given field by field, in the stream layout:
// 0 image base and origins, 1 ops, 2 copy bytes, 3 abs32 indexes, 4 rel32
// indexes, 5 abs32 and 6 rel32 addresses (delta-coded), 7 copy counts.
struct Fields
{
    // Each default holds only a count of 0, an empty list, so a test changes just the fields it
    // needs.
    Bytes origins = varints({0});
    Bytes ops = varints({0});
    Bytes copyBytes = varints({0});
    Bytes abs32Indexes = varints({0});
    Bytes rel32Indexes = varints({0});
    Bytes abs32Addresses = varints({0});
    Bytes rel32Addresses = varints({0});
    Bytes copyCounts = varints({0});

    Streams streams() const
    {
        // Stream 0 carries the image base 0x400000 in front of the origin list.
        return {concat({varints({0x400000}), origins}),
                ops,
                copyBytes,
                abs32Indexes,
                rel32Indexes,
                abs32Addresses,
                rel32Addresses,
                copyCounts};
    }
};

Bytes assemble(EncodedProgram *program)
{
    ByteSink sink;
    // The output is returned even when assembly fails, so a later comparison reports what was
    // written.
    EXPECT_EQ(AssembleProgramStatus(program, &sink), PATCH_OK);
    return contents(sink);
}

// Serializes, reads back and assembles.
Bytes throughStreams(const EncodedProgram &program)
{
    const Bytes set = streamSet(serialize(program));
    std::unique_ptr<EncodedProgram> read;
    EXPECT_EQ(readProgram(set, &read), PATCH_OK);
    if (!read)
        return {};
    // Reading must keep every list, so writing the program again gives the same streams.
    EXPECT_EQ(serialize(*read), serialize(program));
    return assemble(read.get());
}

TEST(EncodedProgram, EmptyProgramHasTheMinimalStreams)
{
    EncodedProgram program;
    // Ten streams: stream 0 holds image base 0 and an empty origin list, streams 1 to 7 hold a
    // count of 0, and the last two are empty.
    const Streams expected = {{0x00, 0x00}, {0x00}, {0x00}, {0x00}, {0x00},
                              {0x00},       {0x00}, {0x00}, {},     {}};
    EXPECT_EQ(serialize(program), expected);
    EXPECT_EQ(throughStreams(program), Bytes());
}

TEST(EncodedProgram, CopiesMergeIntoRuns)
{
    EncodedProgram program;
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Trace: the three adjacent one-byte copies merge into a run of 3, the lone copy after the
    // rel32 becomes OP_COPY_BYTE, and the 2-byte and 1-byte copies after the origin merge into
    // another run of 3. That gives 5 ops, run counts 3 and 3, and 7 copy bytes.
    ASSERT_TRUE(program.AppendCopy(1, abc));
    ASSERT_TRUE(program.AppendCopy(1, abc + 1));
    ASSERT_TRUE(program.AppendCopy(1, abc + 2));
    ASSERT_TRUE(program.SetRel32Address(0, 0));
    ASSERT_TRUE(program.AppendRel32(0));
    ASSERT_TRUE(program.AppendCopy(1, abc));
    ASSERT_TRUE(program.AppendOrigin(0x10));
    ASSERT_TRUE(program.AppendCopy(2, abc + 1));
    ASSERT_TRUE(program.AppendCopy(1, abc));

    const Streams streams = serialize(program);
    EXPECT_EQ(streams[1],
              varints({5, OP_COPY_RUN, OP_REL32, OP_COPY_BYTE, OP_SET_ORIGIN, OP_COPY_RUN}));
    EXPECT_EQ(streams[7], varints({2, 3, 3}));
    EXPECT_EQ(streams[2], Bytes({7, 'a', 'b', 'c', 'a', 'b', 'c', 'a'}));
    // The rel32 at offset 3 points to address 0, so it writes 0 - (3 + 4) = -7, that is F9 FF FF
    // FF. The origin writes no bytes.
    EXPECT_EQ(throughStreams(program),
              Bytes({'a', 'b', 'c', 0xF9, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'a'}));
}

TEST(EncodedProgram, AddressGapsTakeThePreviousAddress)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetAbs32Address(0, 0x1000));
    ASSERT_TRUE(program.SetAbs32Address(3, 0x2000));
    ASSERT_TRUE(program.SetRel32Address(2, 0x500));
    EXPECT_FALSE(program.SetRel32Address(-1, 0x500));
    // Abs32 indexes 1 and 2 take 0x1000 from index 0, and rel32 indexes 0 and 1, which have no
    // earlier address, stay 0. The lists are delta-coded, so 0x1000, 0x1000, 0x1000, 0x2000
    // becomes 0x1000, 0, 0, 0x1000.
    ASSERT_TRUE(program.FillAddressGaps());
    const Streams streams = serialize(program);
    EXPECT_EQ(streams[5], varints({4, 0x1000, 0, 0, 0x1000}));
    EXPECT_EQ(streams[6], varints({3, 0, 0, 0x500}));
}

TEST(EncodedProgram, AddressTablesAreDeltaCodedModulo32Bits)
{
    EncodedProgram program;
    const uint32_t addresses[] = {0x1000, 0x0FF0, 0xFFFFFFF0, 0x10};
    for (int32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(program.SetAbs32Address(i, addresses[i]));
        ASSERT_TRUE(program.SetRel32Address(3 - i, addresses[i]));
    }
    const Streams streams = serialize(program);
    // Deltas modulo 2^32: 0x0FF0 - 0x1000 is 0xFFFFFFF0, 0xFFFFFFF0 - 0x0FF0 is 0xFFFFF000, and
    // 0x10 - 0xFFFFFFF0 is 0x20; the bytes are those varints spelled out.
    EXPECT_EQ(streams[5], concat({{0x04, 0x80, 0x20, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x80, 0xE0, 0xFF,
                                   0xFF, 0x0F, 0x20}}));
    // The rel32 table is filled in reverse, so in index order it holds 0x10, 0xFFFFFFF0, 0x0FF0
    // and 0x1000.
    EXPECT_EQ(streams[6], varints({4, 0x10, 0xFFFFFFE0, 0x1000, 0x10}));
    // Only the checks inside throughStreams apply here: the read status, the second serialization
    // and the assembly status.
    throughStreams(program);
}

struct AssemblyCase : NamedCase
{
    std::function<void(EncodedProgram *)> build;
    Bytes expected;
};

bool appendAbs32At(EncodedProgram *program, uint32_t origin)
{
    // Places one abs32 reference to address index 0 at the given RVA.
    return program->AppendOrigin(origin) && program->AppendAbs32(0);
}

const Bytes kPeTable32 = {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x30, 0x04, 0x30,
                          0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x30, 0x00, 0x00};
// With image base 0x12345678 and abs32 address 0, each abs32 reference writes 0x12345678
// little-endian; three references give three copies.
const Bytes kThreeValues = {0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};

const AssemblyCase kAssemblyCases[] = {
    {"PeTable",
     [](EncodedProgram *p) {
         // The places are appended out of address order and one is placed with no new origin,
         // right after the reference at 0x1000.
         p->AppendPeRelocTable(WIN_32_X86);
         appendAbs32At(p, 0x3008);
         appendAbs32At(p, 0x1000);
         p->AppendAbs32(0);
     },
     concat({kPeTable32, kThreeValues})},
    {"Pe64Table",
     [](EncodedProgram *p) {
         p->AppendPeRelocTable(WIN_32_X64);
         appendAbs32At(p, 0x1000);
         p->AppendAbs32(0);
         appendAbs32At(p, 0x3008);
     },
     concat({{0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x04, 0xA0,
              0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0xA0, 0x00, 0x00},
             kThreeValues})},
    {"PeTableHeldBackFromItsPlace",
     [](EncodedProgram *p) {
         const uint8_t code[] = {0xAA, 0xBB};
         appendAbs32At(p, 0x1000);
         p->AppendCopy(2, code);
         p->AppendPeRelocTable(WIN_32_X86);
         p->AppendCopy(1, code);
     },
     {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
      0x30, 0x00, 0x00, 0xAA}},
    {"ElfTable",
     [](EncodedProgram *p) {
         appendAbs32At(p, 0x9000);
         p->AppendElfRelocTable();
         appendAbs32At(p, 0x8004);
     },
     {0x78, 0x56, 0x34, 0x12, 0x04, 0x80, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
      0x00, 0x90, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
    {"ElfArmTable",
     [](EncodedProgram *p) {
         p->AppendElfArmRelocTable();
         appendAbs32At(p, 0x8004);
     },
     {0x04, 0x80, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
    {"NoPlacesNoBlocks",
     [](EncodedProgram *p) {
         const uint8_t code[] = {0xAA};
         p->AppendPeRelocTable(WIN_32_X86);
         // A table with no abs32 places writes no bytes, so only the copied byte comes out.
         p->AppendCopy(1, code);
     },
     {0xAA}},
    {"ArmBranchesEachKind",
     [](EncodedProgram *p) {
         // Index 0 already holds address 0 from the test body, and index 1 is set to 0x8100. Each
         // of the five kinds writes 4 bytes, except 0x10D0 and 0x201C, which write 2, giving 16
         // bytes.
         p->SetRel32Address(1, 0x8100);
         p->FillAddressGaps();
         p->AppendOrigin(0x8000);
         p->AppendRel32Arm(0x44F7, 1);
         p->AppendRel32Arm(0x30EB, 1);
         p->AppendRel32Arm(0x10D0, 0);
         p->AppendRel32Arm(0x201C, 0);
         p->AppendRel32Arm(0x5000, 1);
     },
     {0x00, 0xF0, 0x7E, 0xF8, 0x3D, 0x00, 0x00, 0xEB, 0xFA, 0xD0, 0xF9, 0xE7, 0x00, 0xF0, 0x78,
      0x80}},
};

class EncodedProgramAssemblyTest : public ::testing::TestWithParam<AssemblyCase>
{
};

TEST_P(EncodedProgramAssemblyTest, WritesExactBytes)
{
    EncodedProgram program;
    // Set for every case before its build, so each abs32 reference assembles to 0x12345678.
    program.SetImageBase(0x12345678);
    ASSERT_TRUE(program.SetAbs32Address(0, 0));
    GetParam().build(&program);
    EXPECT_EQ(throughStreams(program), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, EncodedProgramAssemblyTest, ::testing::ValuesIn(kAssemblyCases),
                         caseName<::testing::TestParamInfo<AssemblyCase>>);

TEST(EncodedProgram, FullPageOfRelocationsStartsAnotherBlock)
{
    // Repeated origins can put more places into one page than a block holds.
    EncodedProgram program;
    ASSERT_TRUE(program.SetAbs32Address(0, 0));
    ASSERT_TRUE(program.AppendPeRelocTable(WIN_32_X86));
    // 4097 places fall on only 1024 distinct offsets of the page 0x1000..0x1FFC.
    for (uint32_t i = 0; i < 4097; ++i)
        ASSERT_TRUE(appendAbs32At(&program, 0x1000 + (i % 1024) * 4));
    const Bytes out = throughStreams(program);
    // 8200 bytes for the first block, 12 for a second block in the same page, then 4097 values of
    // 4 bytes.
    ASSERT_EQ(out.size(), 8200u + 12u + 4097u * 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
              Bytes({0x00, 0x10, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00, 0x00, 0x30, 0x00, 0x30}));
    EXPECT_EQ(Bytes(out.begin() + 8200, out.begin() + 8212),
              Bytes({0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFC, 0x3F, 0x00, 0x00}));
}

TEST(EncodedProgram, LeftoverOriginsAreAllowed)
{
    Fields fields;
    // Two origins but only one OP_SET_ORIGIN: the unused origin is accepted and the program
    // assembles to nothing.
    fields.origins = varints({2, 0x10, 0x20});
    fields.ops = varints({1, OP_SET_ORIGIN});
    std::unique_ptr<EncodedProgram> program;
    const Bytes set = streamSet(fields.streams());
    ASSERT_EQ(readProgram(set, &program), PATCH_OK);
    EXPECT_EQ(assemble(program.get()), Bytes());
}

struct BadProgramCase : NamedCase
{
    // Changes that the reader accepts but that assembly must refuse.
    std::function<void(Fields *)> change;
};

// The index and copy cases point past their tables: abs32 index 1 with one address, a rel32 index
// into an empty table, an ARM index of 0xFFFFFFFF, a run of 4 over 3 bytes, and a run of
// 0xFFFFFFFF over 1 byte. The Leftover cases leave entries unused, which fails, unlike unused
// origins.
const BadProgramCase kBadPrograms[] = {
    {"Op9",
     [](Fields *f) {
         f->ops = varints({1, 9});
     }},
    {"Op0x6000",
     [](Fields *f) {
         f->ops = varints({1, 0x6000});
     }},
    {"Op0xFFF",
     [](Fields *f) {
         f->ops = varints({1, 0xFFF});
     }},
    {"TwoPeTables",
     [](Fields *f) {
         f->ops = varints({2, OP_PE_RELOC_TABLE, OP_PE64_RELOC_TABLE});
     }},
    {"TwoElfTables",
     [](Fields *f) {
         f->ops = varints({2, OP_ELF_RELOC_TABLE, OP_ELF_ARM_RELOC_TABLE});
     }},
    {"OriginMissing",
     [](Fields *f) {
         f->ops = varints({1, OP_SET_ORIGIN});
     }},
    {"Abs32IndexPastTable",
     [](Fields *f) {
         f->ops = varints({1, OP_ABS32});
         f->abs32Indexes = varints({1, 1});
         f->abs32Addresses = varints({1, 0x10});
     }},
    {"Rel32IndexPastTable",
     [](Fields *f) {
         f->ops = varints({1, OP_REL32});
         f->rel32Indexes = varints({1, 0});
     }},
    {"Rel32IndexMissing",
     [](Fields *f) {
         f->ops = varints({1, OP_REL32});
     }},
    {"ArmIndexPastTable",
     [](Fields *f) {
         f->ops = varints({1, 0x30EB});
         f->rel32Indexes = varints({1, 0xFFFFFFFF});
         f->rel32Addresses = varints({1, 0x10});
     }},
    {"CopyRunPastCopyBytes",
     [](Fields *f) {
         f->ops = varints({1, OP_COPY_RUN});
         f->copyCounts = varints({1, 4});
         f->copyBytes = Bytes({3, 1, 2, 3});
     }},
    {"CopyRunOfAllOnes",
     [](Fields *f) {
         f->ops = varints({1, OP_COPY_RUN});
         f->copyCounts = varints({1, 0xFFFFFFFF});
         f->copyBytes = Bytes({1, 1});
     }},
    {"CopyCountMissing",
     [](Fields *f) {
         f->ops = varints({1, OP_COPY_RUN});
     }},
    {"CopyByteWithoutBytes",
     [](Fields *f) {
         f->ops = varints({1, OP_COPY_BYTE});
     }},
    {"LeftoverCopyBytes",
     [](Fields *f) {
         f->copyBytes = Bytes({1, 7});
     }},
    {"LeftoverCopyCount",
     [](Fields *f) {
         f->copyCounts = varints({1, 0});
     }},
    {"LeftoverAbs32Index",
     [](Fields *f) {
         f->abs32Indexes = varints({1, 0});
         f->abs32Addresses = varints({1, 0x10});
     }},
    {"LeftoverRel32Index",
     [](Fields *f) {
         f->rel32Indexes = varints({1, 0});
         f->rel32Addresses = varints({1, 0x10});
     }},
};

class EncodedProgramRejectTest : public ::testing::TestWithParam<BadProgramCase>
{
};

TEST_P(EncodedProgramRejectTest, AssemblyFails)
{
    Fields fields;
    GetParam().change(&fields);
    const Bytes set = streamSet(fields.streams());
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(readProgram(set, &program), PATCH_OK);
    ByteSink sink;
    EXPECT_EQ(AssembleProgramStatus(program.get(), &sink), PATCH_ASSEMBLY_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Programs, EncodedProgramRejectTest, ::testing::ValuesIn(kBadPrograms),
                         caseName<::testing::TestParamInfo<BadProgramCase>>);

struct BadStreamsCase : NamedCase
{
    // Changes that readProgram must refuse before making a program.
    std::function<void(Streams *)> change;
};

// The cases give too few streams, a nonempty stream 8, a byte after a list, no image base, a
// varint with too many continuation bytes, and counts far larger than the bytes that follow them.
// 0x40000000 ops is refused by its count alone.
const BadStreamsCase kBadStreams[] = {
    {"SevenStreams", [](Streams *s) { s->resize(7); }},
    {"Stream8NotEmpty", [](Streams *s) { (*s)[8] = {0x00}; }},
    {"TrailingByteInStream3", [](Streams *s) { (*s)[3].push_back(0x00); }},
    {"ImageBaseMissing", [](Streams *s) { (*s)[0].clear(); }},
    {"MalformedVarint", [](Streams *s) { (*s)[1] = {0x01, 0x80, 0x80, 0x80, 0x80, 0x80}; }},
    {"OpsCountLies",
     [](Streams *s) {
         (*s)[1] = concat({varints({0x3FFFFFF0}), {0x00}});
     }},
    {"OpsCountAboveLimit", [](Streams *s) { (*s)[1] = varints({0x40000000}); }},
    {"OriginsCountLies",
     [](Streams *s) {
         (*s)[0] = varints({0, 0x10000000, 1});
     }},
    {"CopyCountsCountLies",
     [](Streams *s) {
         (*s)[7] = varints({0x20000000, 1, 2});
     }},
    {"Abs32AddressCountLies",
     [](Streams *s) {
         (*s)[5] = varints({0x3FFFFFFF, 5});
     }},
    {"Rel32IndexCountLies", [](Streams *s) { (*s)[4] = varints({0x0FFFFFFF}); }},
    {"CopyLengthLies",
     [](Streams *s) {
         (*s)[2] = concat({varints({0xFFFFFF00}), {1, 2, 3}});
     }},
};

class EncodedProgramReadTest : public ::testing::TestWithParam<BadStreamsCase>
{
};

TEST_P(EncodedProgramReadTest, FailsWithoutLargeAllocation)
{
    Streams streams = Fields().streams();
    // Fields gives the eight program streams; two empty ones are added to match the ten that
    // serialize writes.
    streams.resize(10);
    GetParam().change(&streams);
    const Bytes set = streamSet(streams);
    std::unique_ptr<EncodedProgram> program;
    allocationprobe::Reset();
    EXPECT_EQ(readProgram(set, &program), PATCH_PROGRAM_UNREADABLE);
    // The reader must refuse a lying count before it reserves room for it, so no single allocation
    // reaches 4096 bytes.
    EXPECT_LT(allocationprobe::Largest(), 4096u);
    EXPECT_EQ(program, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Streams, EncodedProgramReadTest, ::testing::ValuesIn(kBadStreams),
                         caseName<::testing::TestParamInfo<BadStreamsCase>>);

TEST(EncodedProgram, WriteFailsWithoutEightStreams)
{
    EncodedProgram program;
    ByteSinkSet sinks;
    sinks.SetCount(7);
    // Writing needs eight sinks, so a set of seven gives a stream error.
    EXPECT_EQ(WriteProgramStatus(&program, &sinks), PATCH_STREAM_ERROR);
}

TEST(EncodedProgram, LogSummaryCountsEveryTable)
{
    EncodedProgram program;
    program.SetImageBase(0x400000);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(program.SetAbs32Address(1, 0x10));
    ASSERT_TRUE(program.AppendCopy(3, bytes));
    ASSERT_TRUE(program.AppendAbs32(0));
    LogCapture log;
    program.LogSummary();
    // Setting index 1 makes the abs32 table 2 long, the three-byte copy is one op with one count
    // and three bytes, and 0x400000 prints as 4194304.
    EXPECT_EQ(log.messages, std::vector<std::string>{"DEBUG: EncodedProgram Summary"
                                                     "\n  image base  4194304"
                                                     "\n  abs32 rvas  2"
                                                     "\n  rel32 rvas  0"
                                                     "\n  ops         2"
                                                     "\n  origins     0"
                                                     "\n  copy_counts 1"
                                                     "\n  copy_bytes  3"
                                                     "\n  abs32_ix    1"
                                                     "\n  rel32_ix    0"});
}

// Random damage to the streams of real programs: every read and assembly
// ends in a status, never a crash, an endless loop or a large allocation.
TEST(EncodedProgramMutation, DamagedStreamsNeverCrash)
{
    constexpr int kMutationsPerProgram = 2000;
    // Fixed seed, so a failing mutation repeats.
    std::mt19937 random(20090218);
    int assembled = 0, rejected = 0;
    for (auto build : {peX86Program, elfX86Program, elfArmProgram}) {
        HandBuilt built = build();
        // Labels are trimmed before the program is encoded.
        ASSERT_EQ(TrimLabelsStatus(built.program.get()), PATCH_OK);
        const std::unique_ptr<EncodedProgram> encoded = built.program->ToEncodedProgram();
        ASSERT_NE(encoded, nullptr);
        const Streams original = serialize(*encoded);
        for (int i = 0; i < kMutationsPerProgram; ++i) {
            Streams streams = original;
            // Each copy gets one to three damages, in streams 0 to 7 only.
            const int damages = 1 + random() % 3;
            for (int d = 0; d < damages; ++d) {
                Bytes &stream = streams[random() % 8];
                const size_t at = stream.empty() ? 0 : random() % stream.size();
                // Flip a bit, set a random byte, set 0xFF so a varint runs on, insert a byte,
                // erase one, or cut the stream at the position.
                switch (random() % 6) {
                case 0:
                    if (!stream.empty())
                        stream[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                    break;
                case 1:
                    if (!stream.empty())
                        stream[at] = static_cast<uint8_t>(random());
                    break;
                case 2:
                    if (!stream.empty())
                        stream[at] = 0xFF;
                    break;
                case 3:
                    stream.insert(stream.begin() + at, static_cast<uint8_t>(random()));
                    break;
                case 4:
                    if (!stream.empty())
                        stream.erase(stream.begin() + at);
                    break;
                default:
                    stream.resize(at);
                    break;
                }
            }
            const Bytes set = streamSet(streams);
            std::unique_ptr<EncodedProgram> program;
            allocationprobe::Reset();
            const PatchStatus read = readProgram(set, &program);
            ASSERT_TRUE(read == PATCH_OK || read == PATCH_PROGRAM_UNREADABLE) << read;
            if (read == PATCH_OK) {
                ByteSink sink;
                const PatchStatus status = AssembleProgramStatus(program.get(), &sink);
                ASSERT_TRUE(status == PATCH_OK || status == PATCH_ASSEMBLY_FAILED) << status;
                ++(status == PATCH_OK ? assembled : rejected);
            }
            // No allocation in the read or the assembly may reach 1 MiB.
            ASSERT_LT(allocationprobe::Largest(), 1u << 20);
        }
    }
    // The damage must reach the assembler, not only the reader.
    EXPECT_GT(assembled, 100);
    // Both counts must be large, so the damage reaches the assembler often and gives both outcomes
    // there.
    EXPECT_GT(rejected, 100);
}

// ---- large programs: the streams are written and read side by side ----

// The streams as a plain writer gives them: each one read a varint at a
// time in the layout and written again with PutVarint. Equal streams are
// whole, in the shortest form, and hold the counts they claim.
Streams rewrittenPlainly(const Streams &streams)
{
    // Streams past the first eight stay empty, so an input equals the result only if those are
    // empty too.
    Streams plain(streams.size());
    for (size_t i = 0; i < streams.size() && i < 8; ++i) {
        ByteSource source(streams[i].data(), static_cast<uint32_t>(streams[i].size()));
        ByteSink sink;
        uint32_t value = 0, count = 0;
        // Only stream 0 has the image base in front of its count.
        if (i == 0 && source.TakeVarint(&value))
            sink.PutVarint(value);
        if (!source.TakeVarint(&count))
            return {};
        sink.PutVarint(count);
        if (i == 2) {
            // Stream 2 holds raw copy bytes after its count, not varints.
            sink.PutBytes(source.Current(), count);
            source.Advance(count);
        }
        for (uint32_t k = 0; i != 2 && k < count; ++k) {
            if (!source.TakeVarint(&value))
                return {};
            sink.PutVarint(value);
        }
        if (source.Remaining() != 0)
            return {};
        plain[i] = contents(sink);
    }
    return plain;
}

TEST(EncodedProgramLarge, RegionComesBackThroughPlainStreams)
{
    // A large hand-built ELF program; its streams must be plain and must assemble back to the
    // region it was built from.
    HandBuilt built = largeElfProgram(200000);
    std::unique_ptr<EncodedProgram> encoded;
    ASSERT_EQ(EncodeProgram(built.program.get(), &encoded), PATCH_OK);
    const Streams streams = serialize(*encoded);
    EXPECT_EQ(rewrittenPlainly(streams), streams);
    EXPECT_EQ(throughStreams(*encoded), built.region);
}

// A program read into room that an earlier step left keeps its copy bytes
// in that buffer when they fit it closely, and frees room too small or far
// too large before taking fresh memory; either way it reads the same.
TEST(EncodedProgram, CopyBytesAreReadIntoRoomThatFits)
{
    Bytes code(100000);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(i * 7 + i / 251);
    EncodedProgram program;
    ASSERT_TRUE(program.AppendCopy(uint32_t(code.size()), code.data()));
    const Streams streams = serialize(program);
    const Bytes set = streamSet(streams);
    const struct
    {
        const char *name;
        uint32_t capacity;
        bool fits;
    } cases[] = {{"Fits", uint32_t(code.size()), true},
                 {"LargerByAnEighth", uint32_t(code.size() + code.size() / 8), true},
                 {"TooSmall", uint32_t(code.size()) - 1, false},
                 {"FarTooLarge", uint32_t(code.size() + code.size() / 8 + 1), false}};
    for (const auto &c : cases) {
        ByteSink room;
        ASSERT_TRUE(room.EnsureCapacity(c.capacity));
        ByteSourceSet sources;
        ASSERT_TRUE(sources.Parse(set.data(), uint32_t(set.size())));
        std::unique_ptr<EncodedProgram> read;
        allocationprobe::Reset();
        ASSERT_EQ(ReadProgramStatus(&sources, &read, &room), PATCH_OK) << c.name;
        // When the room fits, no allocation as large as the code is made.
        EXPECT_EQ(allocationprobe::Largest() >= code.size(), !c.fits) << c.name;
        // Either way the room is given up: the program takes its buffer or it is freed.
        EXPECT_EQ(room.Data(), nullptr) << c.name;
        EXPECT_EQ(room.Capacity(), 0u) << c.name;
        EXPECT_EQ(serialize(*read), streams) << c.name;
        EXPECT_TRUE(assemble(read.get()) == code) << c.name;
    }
}

struct LargeDamageCase : NamedCase
{
    std::function<void(Streams *)> change;
    PatchStatus read;
};

const LargeDamageCase kLargeDamage[] = {
    {"OpsEndEarly", [](Streams *s) { (*s)[1].pop_back(); }, PATCH_PROGRAM_UNREADABLE},
    {"LastRel32IndexRunsPastTheEnd", [](Streams *s) { (*s)[4].back() |= 0x80; },
     PATCH_PROGRAM_UNREADABLE},
    {"CopyBytesEndEarly", [](Streams *s) { (*s)[2].pop_back(); }, PATCH_PROGRAM_UNREADABLE},
    {"AddressTableEndsEarly", [](Streams *s) { (*s)[6].pop_back(); }, PATCH_PROGRAM_UNREADABLE},
    {"TrailingByteInCopyCounts", [](Streams *s) { (*s)[7].push_back(0); },
     PATCH_PROGRAM_UNREADABLE},
    {"LastRel32IndexOutOfRange",
     [](Streams *s) {
         Bytes &stream = (*s)[4];
         ByteSource source(stream.data(), static_cast<uint32_t>(stream.size()));
         uint32_t count;
         ASSERT_TRUE(source.TakeVarint(&count));
         std::vector<uint32_t> indexes(count);
         ASSERT_TRUE(source.TakeVarints(indexes.data(), count));
         indexes.back() = 0xFFFFFFFF;
         ByteSink sink;
         sink.PutVarint(count);
         for (uint32_t index : indexes)
             sink.PutVarint(index);
         stream = contents(sink);
     },
     PATCH_OK},
};

class EncodedProgramLargeDamageTest : public ::testing::TestWithParam<LargeDamageCase>
{
};

// Damage near the ends of the streams of a large program, where the reader
// leaves its unchecked fast path: the read or the assembly fails cleanly.
TEST_P(EncodedProgramLargeDamageTest, FailsCleanly)
{
    // Static, so the large program is built and serialized once for all cases.
    static const Streams original = [] {
        HandBuilt built = largeElfProgram(200000);
        return serialize(*built.program->ToEncodedProgram());
    }();
    Streams streams = original;
    GetParam().change(&streams);
    const Bytes set = streamSet(streams);
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(readProgram(set, &program), GetParam().read);
    // When the read succeeds, as with an index of 0xFFFFFFFF, the assembly must fail.
    if (program) {
        ByteSink sink;
        EXPECT_EQ(AssembleProgramStatus(program.get(), &sink), PATCH_ASSEMBLY_FAILED);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, EncodedProgramLargeDamageTest, ::testing::ValuesIn(kLargeDamage),
                         caseName<::testing::TestParamInfo<LargeDamageCase>>);

// A program of many ops without relocation tables, as appends make it:
// origins in the middle of the list (one where the RVAs wrap past 2^32),
// copies of every length, rel32 and abs32 references and ARM branches. With
// table, an ELF relocation table closes it, which keeps it out of the
// assembly in shares: its table comes after everything else, so its output
// starts with what the same program without the table assembles to.
void appendManyOps(EncodedProgram *program, bool table)
{
    // Fixed seed, so the ops, and the shares they fall into, are the same each run.
    std::mt19937 random(7);
    program->SetImageBase(0x400000);
    for (int32_t i = 0; i < 64; ++i) {
        // Rel32 addresses 0x1000 + 0x9000 * i and abs32 addresses 0x2000 + 0x300 * i fill indexes
        // 0 to 63.
        ASSERT_TRUE(program->SetRel32Address(i, 0x1000 + 0x9000 * uint32_t(i)));
        ASSERT_TRUE(program->SetAbs32Address(i, 0x2000 + 0x300 * uint32_t(i)));
    }
    // Each ARM branch gets a label of its own just ahead of it, in reach of
    // every kind.
    int32_t nextLabel = 64;
    const uint16_t armOps[] = {0x44F7, 0x30EB, 0x10D0, 0x201C, 0x5000};
    Bytes code(300);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(i * 29 + 3);
    // rva follows the position of each op so the ARM labels can be placed 64 bytes ahead of it.
    uint32_t rva = 0x1000;
    ASSERT_TRUE(program->AppendOrigin(rva));
    for (uint32_t i = 0; i < 300000; ++i) {
        if (i == 100000 || i == 250000) {
            // After the origin 0xFFFFF000 the RVAs pass 2^32 after 4096 bytes; the origin 0x700000
            // follows later.
            rva = i == 100000 ? 0xFFFFF000 : 0x00700000;
            ASSERT_TRUE(program->AppendOrigin(rva));
        }
        const uint32_t pick = random() % 16;
        // Picks 0 to 4 (5 in 16) copy one byte, 5 to 8 copy up to 299 bytes, with pick 5 a copy of
        // 0 bytes, 9 to 11 add rel32, 12 to 14 add abs32, and 15 an ARM branch.
        if (pick < 5) {
            ASSERT_TRUE(program->AppendCopy(1, &code[pick]));
            rva += 1;
        } else if (pick < 9) {
            const uint32_t n = pick == 5 ? 0 : random() % 300;
            ASSERT_TRUE(program->AppendCopy(n, code.data()));
            rva += n;
        } else if (pick < 12) {
            ASSERT_TRUE(program->AppendRel32(random() % 64));
            rva += 4;
        } else if (pick < 15) {
            ASSERT_TRUE(program->AppendAbs32(random() % 64));
            rva += 4;
        } else {
            const uint16_t op = armOps[random() % 5];
            ASSERT_TRUE(program->SetRel32Address(nextLabel, rva + 64));
            ASSERT_TRUE(program->AppendRel32Arm(op, uint32_t(nextLabel++)));
            // The kinds below 0x3000, that is 0x10D0 and 0x201C, take 2 bytes; the others take 4.
            rva += op < 0x3000 ? 2 : 4;
        }
    }
    if (table) {
        ASSERT_TRUE(program->AppendElfRelocTable());
    }
}

// Rewrites the varint list of a stream, keeping the lead varints in front.
void changeList(Streams *streams, uint32_t stream, uint32_t lead,
                const std::function<void(std::vector<uint32_t> *)> &change)
{
    Bytes &bytes = (*streams)[stream];
    ByteSource source(bytes.data(), uint32_t(bytes.size()));
    // Stream 0 keeps its image base with lead 1; anything after the list is dropped.
    std::vector<uint32_t> leading(lead);
    ASSERT_TRUE(source.TakeVarints(leading.data(), lead));
    uint32_t count;
    ASSERT_TRUE(source.TakeVarint(&count));
    std::vector<uint32_t> list(count);
    ASSERT_TRUE(source.TakeVarints(list.data(), count));
    change(&list);
    ByteSink sink;
    for (uint32_t value : leading)
        sink.PutVarint(value);
    sink.PutVarint(uint32_t(list.size()));
    for (uint32_t value : list)
        sink.PutVarint(value);
    bytes = contents(sink);
}

struct ManyOpsCase : NamedCase
{
    std::function<void(Streams *)> change;
    bool assembles;
};

// Indexes out of range are 2^20 for rel32 and 64 for abs32, past the last index 63.
const ManyOpsCase kManyOps[] = {
    {"Whole", [](Streams *) {}, true},
    {"UnknownOpLate",
     [](Streams *s) { changeList(s, 1, 0, [](auto *ops) { (*ops)[ops->size() * 3 / 4] = 9; }); },
     false},
    {"Rel32IndexOutOfRangeLate",
     [](Streams *s) {
         changeList(s, 4, 0, [](auto *indexes) { (*indexes)[indexes->size() * 3 / 4] = 1u << 20; });
     },
     false},
    {"Abs32IndexOutOfRangeEarly",
     [](Streams *s) { changeList(s, 3, 0, [](auto *indexes) { (*indexes)[10] = 64; }); }, false},
    {"LastRunLongerThanTheBytes",
     [](Streams *s) { changeList(s, 7, 0, [](auto *counts) { ++counts->back(); }); }, false},
    {"CopyBytesLeftOver",
     [](Streams *s) {
         // Shortening a run in the second half shifts the bytes of later runs and leaves one copy
         // byte unused at the end.
         changeList(s, 7, 0, [](auto *counts) {
             auto run = std::find_if(counts->begin() + counts->size() / 2, counts->end(),
                                     [](uint32_t n) { return n > 1; });
             --*run;
         });
     },
     false},
    {"OriginsRunOut",
     [](Streams *s) { changeList(s, 0, 1, [](auto *origins) { origins->pop_back(); }); }, false},
    {"OriginsLeftOver",
     [](Streams *s) { changeList(s, 0, 1, [](auto *origins) { origins->push_back(5); }); }, true},
    {"OpMissingInTheMiddle",
     [](Streams *s) {
         changeList(s, 1, 0, [](auto *ops) { ops->erase(ops->begin() + ops->size() / 2); });
     },
     false},
    {"Abs32IndexLeftOver",
     [](Streams *s) { changeList(s, 3, 0, [](auto *indexes) { indexes->push_back(0); }); }, false},
};

class EncodedProgramManyOpsTest : public ::testing::TestWithParam<ManyOpsCase>
{
};

// A long program is assembled in shares side by side: whole, it writes what
// the one-by-one assembly writes, and whatever is wrong with its lists
// fails it exactly when it fails the one-by-one assembly.
TEST_P(EncodedProgramManyOpsTest, AssemblesInSharesAsOneByOne)
{
    // Both arrays are indexed by the bool table, 0 without the ELF table and 1 with it.
    Bytes outputs[2];
    PatchStatus statuses[2];
    for (bool table : {false, true}) {
        EncodedProgram built;
        appendManyOps(&built, table);
        Streams streams = serialize(built);
        GetParam().change(&streams);
        const Bytes set = streamSet(streams);
        std::unique_ptr<EncodedProgram> read;
        ASSERT_EQ(readProgram(set, &read), PATCH_OK);
        ByteSink sink;
        statuses[table] = AssembleProgramStatus(read.get(), &sink);
        outputs[table] = contents(sink);
    }
    EXPECT_EQ(statuses[0], GetParam().assembles ? PATCH_OK : PATCH_ASSEMBLY_FAILED);
    EXPECT_EQ(statuses[1], statuses[0]);
    if (statuses[0] == PATCH_OK) {
        // The whole output exceeds 1 MB, and the one with the table is longer but starts with the
        // same bytes.
        ASSERT_GT(outputs[0].size(), 1000000u);
        ASSERT_LT(outputs[0].size(), outputs[1].size());
        EXPECT_TRUE(std::equal(outputs[0].begin(), outputs[0].end(), outputs[1].begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EncodedProgramManyOpsTest, ::testing::ValuesIn(kManyOps),
                         caseName<::testing::TestParamInfo<ManyOpsCase>>);

// A sink holds up to 2^32 - 2 bytes (a capacity of all-ones marks a failed
// one). Output that ends exactly there fits, short and long programs alike,
// with or without a relocation table, although an ARM branch that writes 2
// bytes could write 4 for all its index tells.
TEST(EncodedProgram, OutputFillsTheLargestSink)
{
    // 2^32 - 2, the largest length that is not the failed marker.
    constexpr uint32_t kLargest = ByteSink::failed - 1;
    // One buffer of that size, handed from case to case.
    ByteSink room;
    // Needs nearly 4 GiB; without it the test is skipped.
    if (!room.EnsureRoom(kLargest))
        GTEST_SKIP() << "no memory for a sink of 4 GiB";
    for (uint32_t branches : {1u, 200000u}) {
        for (bool table : {false, true}) {
            SCOPED_TRACE(std::to_string(branches) + (table ? " with table" : ""));
            EncodedProgram program, alone;
            for (EncodedProgram *p : {&program, &alone}) {
                ASSERT_TRUE(p->SetRel32Address(0, 0x1000));
                for (uint32_t i = 0; i < branches; ++i)
                    ASSERT_TRUE(p->AppendRel32Arm(0x10D0, 0));
            }
            if (table) {
                ASSERT_TRUE(program.AppendElfRelocTable());
            }
            const Bytes expected = assemble(&alone);
            ASSERT_EQ(expected.size(), 2 * branches);
            ByteSink sink;
            ASSERT_TRUE(sink.TakeRoomOf(&room));
            // Marks all but the last 2 * branches bytes as written, so the assembly must end
            // exactly at kLargest.
            ASSERT_TRUE(sink.Commit(kLargest - 2 * branches));
            ASSERT_EQ(AssembleProgramStatus(&program, &sink), PATCH_OK);
            // With the table the length is still kLargest, so a table with no places adds no bytes
            // here.
            ASSERT_EQ(sink.Length(), kLargest);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                                   sink.Data() + kLargest - expected.size()));
            // The buffer goes back to room for the next case.
            ASSERT_TRUE(room.TakeRoomOf(&sink));
        }
    }
}

// A large real executable of this machine, when there is one: encoded as
// the ensemble does it, its streams are plain and it assembles back to the
// file.
TEST(EncodedProgramLarge, RealExecutableRoundTrips)
{
    for (const char *path : {"/usr/bin/git", "/usr/bin/perl", "/usr/bin/gdb", "/usr/bin/cmake"}) {
        const Bytes file = enginetest::readBytes(path);
        std::unique_ptr<DisassembledProgram> program;
        // An unreadable path or one that does not parse is skipped; only the first that parses is
        // tested.
        if (file.empty() ||
            ParseExecutable(file.data(), static_cast<uint32_t>(file.size()), &program) != PATCH_OK)
            continue;
        std::unique_ptr<EncodedProgram> encoded;
        ASSERT_EQ(EncodeProgram(program.get(), &encoded), PATCH_OK);
        const Streams streams = serialize(*encoded);
        ByteSinkSet written;
        // Consumes the program; the streams it writes must equal the serialized ones stream for
        // stream.
        ASSERT_EQ(EncodeWriteAndDeleteProgram(std::move(program), &written), PATCH_OK);
        ASSERT_EQ(written.Count(), streams.size());
        for (uint32_t i = 0; i < written.Count(); ++i)
            EXPECT_TRUE(contents(*written.At(i)) == streams[i]) << path << " stream " << i;
        EXPECT_EQ(rewrittenPlainly(streams), streams);
        EXPECT_TRUE(throughStreams(*encoded) == file) << path;
        return;
    }
    GTEST_SKIP() << "no large executable here";
}

} // namespace
