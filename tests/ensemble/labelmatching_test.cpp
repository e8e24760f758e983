#include "deltatest.h"
#include "labelmatching.h"

#include "patchengine/disassembledprogram.h"

#include <gtest/gtest.h>

#include <map>

using namespace patchengine;
using deltatest::randomData;
using enginetest::Bytes;

namespace {

// A piece of a hand-made program: plain bytes, or a rel32 reference.
struct Piece
{
    Bytes bytes;
    uint32_t target = 0;
};

Piece code(size_t n, uint32_t seed)
{
    return {randomData(n, seed)};
}

Piece call(uint32_t target)
{
    return {{}, target};
}

// A program starting at RVA 0x1000; pieces must outlive it.
std::unique_ptr<DisassembledProgram> program(const std::vector<Piece> &pieces)
{
    auto result = std::make_unique<DisassembledProgram>(ELF_64_X64);
    EXPECT_TRUE(result->AddOrigin(0x1000));
    for (const Piece &piece : pieces) {
        if (piece.bytes.empty())
            EXPECT_TRUE(result->AddRel32(result->Rel32LabelAt(piece.target)));
        else
            EXPECT_TRUE(result->AddBytes(piece.bytes.data(), uint32_t(piece.bytes.size())));
    }
    result->AssignLabelIndexes();
    return result;
}

std::map<uint32_t, int32_t> indexes(const LabelMap &labels)
{
    std::map<uint32_t, int32_t> result;
    for (const auto &entry : labels)
        result[entry.first] = entry.second.index;
    return result;
}

// 32 bytes are inserted at the start, so every target moves by 0x20, and a
// call to a new target between the first two old ones is added. The label
// at 0x1028 is called only from code that changed, so only its own bytes,
// which line up, tell that it is the same target; the one at 0x9000 lies
// beyond the program's bytes, so only the call to it tells.
TEST(LabelMatching, NewLabelsKeepTheOldIndexesOfTheirTargets)
{
    const Piece p0 = code(64, 1), p1 = code(48, 2), p2 = code(48, 3), p3 = code(48, 6),
                p4 = code(48, 7);
    const std::vector<Piece> oldPieces = {p0,          p1,           call(0x1010), p2, call(0x9000),
                                          code(32, 4), call(0x1028), code(32, 5),  p3, call(0x1038),
                                          p4};
    const std::vector<Piece> newPieces = {
        code(32, 9),  p0,           p1,           call(0x1030), p2,
        call(0x9020), code(32, 10), call(0x1048), code(32, 11), p3,
        call(0x1058), code(16, 12), call(0x1020), code(16, 13), p4};
    auto old = program(oldPieces);
    auto now = program(newPieces);
    ASSERT_EQ(indexes(now->Rel32Labels()),
              (std::map<uint32_t, int32_t>{
                  {0x1020, 0}, {0x1030, 1}, {0x1048, 2}, {0x1058, 3}, {0x9020, 4}}));

    hvensemble::MatchCounts counts;
    ASSERT_TRUE(hvensemble::MatchLabelIndexes(*old, now.get(), &counts));
    // 0x1020 is new: its neighbours' numbers are taken, so it gets the first free one.
    EXPECT_EQ(indexes(now->Rel32Labels()),
              (std::map<uint32_t, int32_t>{
                  {0x1020, 4}, {0x1030, 0}, {0x1048, 1}, {0x1058, 2}, {0x9020, 3}}));
    EXPECT_EQ(counts.rel32Matched, 4u);
    EXPECT_EQ(counts.rel32Labels, 5u);
    EXPECT_EQ(counts.abs32Labels, 0u);
}

} // namespace
