// Stream-set helpers and hand-built programs shared by the program suites.
#pragma once

#include "enginetest.h"
#include "patchengine/armbranch.h"
#include "patchengine/bytestream.h"
#include "patchengine/disassembledprogram.h"
#include "patchengine/encodedprogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace programfixtures {

using enginetest::Bytes;
using Streams = std::vector<Bytes>;

// A table case whose failures print its name instead of a byte dump.
struct NamedCase
{
    std::string name;
    friend std::ostream &operator<<(std::ostream &os, const NamedCase &c) { return os << c.name; }
};

inline Bytes contents(const patchengine::ByteSink &sink)
{
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// The ten streams that a program serializes into.
inline Streams serialize(const patchengine::EncodedProgram &program)
{
    patchengine::ByteSinkSet sinks;
    EXPECT_TRUE(program.Serialize(&sinks));
    Streams streams;
    for (uint32_t i = 0; i < sinks.Count(); ++i)
        streams.push_back(contents(*sinks.At(i)));
    return streams;
}

// A serialized stream set holding these streams.
inline Bytes streamSet(const Streams &streams)
{
    patchengine::ByteSinkSet sinks;
    sinks.SetCount(static_cast<uint32_t>(streams.size()));
    for (uint32_t i = 0; i < streams.size(); ++i)
        sinks.At(i)->PutBytes(streams[i].data(), static_cast<uint32_t>(streams[i].size()));
    patchengine::ByteSink set;
    EXPECT_TRUE(sinks.Serialize(&set));
    return contents(set);
}

// Reads a program from streams. The set's bytes must outlive the sources.
inline patchengine::PatchStatus readProgram(const Bytes &set,
                                            std::unique_ptr<patchengine::EncodedProgram> *program)
{
    patchengine::ByteSourceSet sources;
    if (!sources.Parse(set.data(), static_cast<uint32_t>(set.size())))
        return patchengine::PATCH_STREAM_ERROR;
    return patchengine::ReadProgramStatus(&sources, program);
}

// The bytes a program gives back on the updater's road: encoded,
// serialized, read back and assembled.
inline Bytes reassembleProgram(const patchengine::DisassembledProgram &program)
{
    using namespace patchengine;
    std::unique_ptr<EncodedProgram> encoded;
    EXPECT_EQ(EncodeProgram(&program, &encoded), PATCH_OK);
    if (!encoded)
        return {};
    const Bytes set = streamSet(serialize(*encoded));
    std::unique_ptr<EncodedProgram> read;
    EXPECT_EQ(readProgram(set, &read), PATCH_OK);
    if (!read)
        return {};
    ByteSink sink;
    EXPECT_EQ(AssembleProgramStatus(read.get(), &sink), PATCH_OK);
    return contents(sink);
}

// A hand-built program and the region bytes it stands for.
struct HandBuilt
{
    std::unique_ptr<patchengine::DisassembledProgram> program;
    Bytes region;
};

// A PE32 x86 image: calls and jumps, absolute addresses on two pages and
// the base-relocation table between them.
inline HandBuilt peX86Program()
{
    using namespace patchengine;
    HandBuilt built;
    built.region = {
        0x55, 0x8B, 0xEC, 0xE8, 0x18, 0x00, 0x00, 0x00, 0xA1, 0x00, 0x20, 0x40, 0x00, // 0x1000
        0xE9, 0xEE, 0xFF, 0xFF, 0xFF,                                                 // 0x100D
        0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x09, 0x30, 0x00, 0x00,       // reloc block
        0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,       // reloc block
        0x00, 0x10, 0x40, 0x00, 0x01, 0x02, 0x03,                                     // 0x2000
    };
    built.program = std::make_unique<DisassembledProgram>(WIN_32_X86);
    DisassembledProgram &p = *built.program;
    p.imageBase = 0x400000;
    bool ok = p.AddOrigin(0x1000) && p.AddByte(0x55) && p.AddByte(0x8B) && p.AddByte(0xEC) &&
              p.AddByte(0xE8) && p.AddRel32(p.Rel32LabelAt(0x1020)) && p.AddByte(0xA1) &&
              p.AddAbs32(p.Abs32LabelAt(0x2000)) && p.AddByte(0xE9) &&
              p.AddRel32(p.Rel32LabelAt(0x1000)) && p.AddPeRelocationTable() &&
              p.AddOrigin(0x2000) && p.AddAbs32(p.Abs32LabelAt(0x1000)) &&
              p.AddBytes(built.region.data() + 46, 3);
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    return built;
}

// An ELF32 x86 executable: a header stretch, code with a call and absolute
// addresses, and the relative relocations in front of the data.
inline HandBuilt elfX86Program()
{
    using namespace patchengine;
    HandBuilt built;
    built.region = {
        0x7F, 0x45, 0x4C, 0x46,                                           // header
        0x90, 0x90, 0xE8, 0xF9, 0xFF, 0xFF, 0xFF, 0x00, 0x90, 0x00, 0x00, // 0x8000
        0x07, 0x80, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,                   // R_386_RELATIVE
        0x00, 0x90, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,                   // R_386_RELATIVE
        0x00, 0x80, 0x00, 0x00,                                           // 0x9000
    };
    built.program = std::make_unique<DisassembledProgram>(EXE_ELF_32_X86);
    DisassembledProgram &p = *built.program;
    const uint8_t *r = built.region.data();
    bool ok = p.AddBytes(r, 4) && p.AddOrigin(0x8000) && p.AddBytes(r + 4, 3) &&
              p.AddRel32(p.Rel32LabelAt(0x8000)) && p.AddAbs32(p.Abs32LabelAt(0x9000)) &&
              p.AddElfRelocationTable() && p.AddOrigin(0x9000) &&
              p.AddAbs32(p.Abs32LabelAt(0x8000));
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    return built;
}

// Appends the branch at region offset `offset` (RVA 0x8000 + rvaOffset) as
// the ARM disassembler does: its op bits compressed, its target a label.
inline bool addArmBranch(patchengine::DisassembledProgram *program, const Bytes &region,
                         uint32_t offset, uint32_t rva, patchengine::ArmBranchKind kind)
{
    using namespace patchengine;
    const uint8_t *p = region.data() + offset;
    const uint32_t first = p[0] | p[1] << 8;
    const uint32_t second = p[2] | p[3] << 8;
    uint32_t bits = first;
    uint16_t size = 2;
    if (kind == ARM_B) {
        bits = first | second << 16;
        size = 4;
    } else if (kind == THUMB2_BL || kind == THUMB2_BCOND) {
        bits = first << 16 | second;
        size = 4;
    }
    uint16_t compressed;
    uint32_t relative;
    return CompressArmBranch(kind, bits, rva, &compressed, &relative) &&
           program->AddRel32Arm(compressed, program->Rel32LabelAt(rva + relative), p, size);
}

// An ELF32 ARM executable: every branch kind, one target used seven times
// (kept by trimming) and two used rarely (turned back into bytes), a
// literal with its relative relocation.
inline HandBuilt elfArmProgram()
{
    using namespace patchengine;
    HandBuilt built;
    built.region = {
        0x00, 0xF0, 0x7E, 0xF8, 0x00, 0xF0, 0x7C, 0xF8, // 0x8000 BL 0x8100, BL 0x8100
        0x00, 0xF0, 0x7A, 0xF8, 0x00, 0xF0, 0x78, 0xF8, // 0x8008 BL 0x8100, BL 0x8100
        0x00, 0xF0, 0x76, 0xF8, 0x00, 0xF0, 0x74, 0xF8, // 0x8010 BL 0x8100, BL 0x8100
        0x00, 0xF0, 0xF2, 0xE8,                         // 0x8018 BLX 0x8200
        0xF0, 0xE7,                                     // 0x801C B 0x8000
        0x00, 0xF0, 0xF0, 0xE8,                         // 0x801E BLX 0x8200
        0xED, 0xD0,                                     // 0x8022 BEQ 0x8000
        0x00, 0xF0, 0x6C, 0x80,                         // 0x8024 BEQ.W 0x8100
        0x74, 0x00, 0x00, 0xEB,                         // 0x8028 BL 0x8200 (ARM)
        0x00, 0x81, 0x00, 0x00,                         // 0x802C literal 0x8100
        0x2C, 0x80, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, // R_ARM_RELATIVE 0x802C
        0x00, 0xBF,                                     // 0x8030 NOP
    };
    built.program = std::make_unique<DisassembledProgram>(ELF_32_ARM);
    DisassembledProgram &p = *built.program;
    struct Branch
    {
        uint32_t offset;
        ArmBranchKind kind;
    };
    const Branch branches[] = {
        {0x00, THUMB2_BL}, {0x04, THUMB2_BL},   {0x08, THUMB2_BL},    {0x0C, THUMB2_BL},
        {0x10, THUMB2_BL}, {0x14, THUMB2_BL},   {0x18, THUMB2_BL},    {0x1C, THUMB_B},
        {0x1E, THUMB2_BL}, {0x22, THUMB_BCOND}, {0x24, THUMB2_BCOND}, {0x28, ARM_B},
    };
    bool ok = p.AddOrigin(0x8000);
    for (const Branch &branch : branches)
        ok = ok &&
             addArmBranch(&p, built.region, branch.offset, 0x8000 + branch.offset, branch.kind);
    ok = ok && p.AddAbs32(p.Abs32LabelAt(0x8100)) && p.AddElfArmRelocationTable() &&
         p.AddBytes(built.region.data() + 0x38, 2);
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    return built;
}

inline void putU32(Bytes *bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An ELF32 x86 region of random code: byte runs, single bytes, calls to
// random targets and absolute addresses, with the relative relocations of
// those addresses in the middle, as the disassembler would find them.
inline HandBuilt largeElfProgram(uint32_t pieces)
{
    using namespace patchengine;
    constexpr uint32_t kBase = 0x1000, kImageBase = 0x400000;
    std::mt19937 random(pieces);
    struct Piece
    {
        InstructionKind kind;
        uint32_t at;    // offset in the code
        uint32_t value; // run length or target RVA
    };
    std::vector<Piece> list;
    Bytes code;
    std::vector<uint32_t> places;
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t at = static_cast<uint32_t>(code.size());
        const uint32_t target = kBase + random() % (pieces * 8);
        switch (random() % 4) {
        case 0:
            list.push_back({KIND_BYTE, at, 1});
            code.push_back(static_cast<uint8_t>(random()));
            break;
        case 1: {
            const uint32_t n = random() % 300;
            list.push_back({KIND_BYTES, at, n});
            for (uint32_t k = 0; k < n; ++k)
                code.push_back(static_cast<uint8_t>(random()));
            break;
        }
        case 2:
            list.push_back({KIND_REL32, at, target});
            putU32(&code, target - (kBase + at + 4));
            break;
        default:
            list.push_back({KIND_ABS32, at, target});
            putU32(&code, target + kImageBase);
            places.push_back(kBase + at);
            break;
        }
    }
    std::sort(places.begin(), places.end());
    const uint32_t middle = list[list.size() / 2].at;
    HandBuilt built;
    built.region.assign(code.begin(), code.begin() + middle);
    for (uint32_t place : places) {
        putU32(&built.region, place);
        putU32(&built.region, 8);
    }
    const uint32_t tableSize = 8 * static_cast<uint32_t>(places.size());
    built.region.insert(built.region.end(), code.begin() + middle, code.end());

    built.program = std::make_unique<DisassembledProgram>(EXE_ELF_32_X86);
    DisassembledProgram &p = *built.program;
    p.imageBase = kImageBase;
    bool ok = p.AddOrigin(kBase);
    for (const Piece &piece : list) {
        if (piece.at == middle && &piece == &list[list.size() / 2])
            ok = ok && p.AddElfRelocationTable();
        const uint8_t *bytes =
            built.region.data() + piece.at + (piece.at >= middle ? tableSize : 0);
        switch (piece.kind) {
        case KIND_BYTE:
            ok = ok && p.AddByte(*bytes);
            break;
        case KIND_BYTES:
            ok = ok && p.AddBytes(bytes, piece.value);
            break;
        case KIND_REL32:
            ok = ok && p.AddRel32(p.Rel32LabelAt(piece.value));
            break;
        default:
            ok = ok && p.AddAbs32(p.Abs32LabelAt(piece.value));
            break;
        }
    }
    EXPECT_TRUE(ok);
    p.AssignLabelIndexes();
    return built;
}

} // namespace programfixtures
