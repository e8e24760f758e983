// Small hand-made ELF32 files and readable dumps of the programs the
// disassemblers make from them, shared by the ELF32 suites.
#pragma once

#include "enginetest.h"

#include "patchengine/disassembledprogram.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace elfimage {

using enginetest::Bytes;
using Lines = std::vector<std::string>;

constexpr uint16_t kMachineX86 = 3;
constexpr uint16_t kMachineArm = 40;

struct Section
{
    uint32_t type;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
    uint32_t entsize = 0;
};

struct Segment
{
    uint32_t type;
    uint32_t offset;
    uint32_t vaddr;
    uint32_t filesz;
    uint32_t memsz;
};

inline void put16(Bytes &bytes, uint32_t at, uint16_t value)
{
    bytes.at(at) = value & 0xFF;
    bytes.at(at + 1) = value >> 8;
}

inline void put32(Bytes &bytes, uint32_t at, uint32_t value)
{
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

inline void putBytes(Bytes &bytes, uint32_t at, const Bytes &data)
{
    for (size_t i = 0; i < data.size(); ++i)
        bytes.at(at + i) = data[i];
}

// A file of size bytes: the 52-byte header, the program headers right
// behind it and the section header table at shoff. Bodies are the caller's.
inline Bytes elfFile(uint16_t machine, uint32_t size, const std::vector<Segment> &segments,
                     uint32_t shoff, const std::vector<Section> &sections)
{
    Bytes bytes(size);
    putBytes(bytes, 0, {0x7F, 'E', 'L', 'F', 1, 1, 1});
    put16(bytes, 16, 3); // shared object, as a PIE is
    put16(bytes, 18, machine);
    put32(bytes, 20, 1);
    put32(bytes, 28, segments.empty() ? 0 : 52);
    put32(bytes, 32, shoff);
    put16(bytes, 40, 52);
    put16(bytes, 42, 32);
    put16(bytes, 44, static_cast<uint16_t>(segments.size()));
    put16(bytes, 46, 40);
    put16(bytes, 48, static_cast<uint16_t>(sections.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
        const uint32_t at = 52 + 32 * static_cast<uint32_t>(i);
        put32(bytes, at, segments[i].type);
        put32(bytes, at + 4, segments[i].offset);
        put32(bytes, at + 8, segments[i].vaddr);
        put32(bytes, at + 12, segments[i].vaddr);
        put32(bytes, at + 16, segments[i].filesz);
        put32(bytes, at + 20, segments[i].memsz);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        const uint32_t at = shoff + 40 * static_cast<uint32_t>(i);
        put32(bytes, at + 4, sections[i].type);
        put32(bytes, at + 12, sections[i].addr);
        put32(bytes, at + 16, sections[i].offset);
        put32(bytes, at + 20, sections[i].size);
        put32(bytes, at + 36, sections[i].entsize);
    }
    return bytes;
}

// The usual test layout: one loadable segment over the whole file at RVA
// 0x1000 + offset; code at 0x100, relocations at 0x200, data at 0x300 and
// the four section headers (null, code, REL, data) at 0x340.
constexpr uint32_t kCode = 0x100;
constexpr uint32_t kRel = 0x200;
constexpr uint32_t kData = 0x300;
constexpr uint32_t kSectionTable = 0x340;
constexpr uint32_t kLayoutSize = kSectionTable + 4 * 40;
constexpr uint32_t kBase = 0x1000;

struct Relocation
{
    uint32_t offset;
    uint32_t info;
};

inline Bytes layoutFile(uint16_t machine, const Bytes &code, const std::vector<Relocation> &rel,
                        const Bytes &data)
{
    const uint32_t relSize = 8 * static_cast<uint32_t>(rel.size());
    Bytes bytes =
        elfFile(machine, kLayoutSize, {{1, 0, kBase, kLayoutSize, kLayoutSize}}, kSectionTable,
                {{0, 0, 0, 0},
                 {1, kBase + kCode, kCode, static_cast<uint32_t>(code.size())},
                 {9, kBase + kRel, kRel, relSize, 8},
                 {1, kBase + kData, kData, static_cast<uint32_t>(data.size())}});
    putBytes(bytes, kCode, code);
    for (size_t i = 0; i < rel.size(); ++i) {
        put32(bytes, kRel + 8 * static_cast<uint32_t>(i), rel[i].offset);
        put32(bytes, kRel + 8 * static_cast<uint32_t>(i) + 4, rel[i].info);
    }
    putBytes(bytes, kData, data);
    return bytes;
}

inline std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// One line per instruction: "bytes OFFSET+COUNT" (offsets into region),
// "origin RVA", "rel32 TARGET", "abs32 TARGET", "arm OP TARGET", "elf relocs",
// "elf arm relocs"; numbers in hexadecimal.
inline Lines describe(const patchengine::DisassembledProgram &program, const uint8_t *region)
{
    using namespace patchengine;
    Lines lines;
    for (uint32_t i = 0; i < program.InstructionCount(); ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        switch (instruction.Kind()) {
        case KIND_BYTES:
            lines.push_back("bytes " + hex(static_cast<uint32_t>(instruction.bytes - region)) +
                            "+" + hex(instruction.value));
            break;
        case KIND_ORIGIN:
            lines.push_back("origin " + hex(instruction.value));
            break;
        case KIND_REL32:
            lines.push_back("rel32 " + hex(instruction.label->rva));
            break;
        case KIND_ABS32:
            lines.push_back("abs32 " + hex(instruction.label->rva));
            break;
        case KIND_REL32_ARM:
            lines.push_back("arm " + hex(instruction.compressedOp) + " " +
                            hex(instruction.label->rva));
            break;
        case KIND_ELF_RELOCS:
            lines.push_back("elf relocs");
            break;
        case KIND_ELF_ARM_RELOCS:
            lines.push_back("elf arm relocs");
            break;
        default:
            lines.push_back("kind " + std::to_string(instruction.Kind()));
        }
    }
    return lines;
}

} // namespace elfimage
