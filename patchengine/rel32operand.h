// The candidate forms of a 4-byte relative operand in x86 and x86-64 code,
// which the code scans of the disassemblers look for. Each scan then decides
// by its own target rule whether a candidate counts.
#pragma once

#include "patchengine/regionreader.h"

#include <cstdint>

namespace patchengine {

struct Rel32Operand
{
    uint32_t offset; // of the 4 operand bytes, in the same reader
    bool memoryForm; // a RIP-relative memory operand rather than a branch
};

// The operand of the instruction that would start at p in code, if one of
// these starts there and fits before the end of code:
//   E8, E9               CALL, JMP rel32
//   0F 80..8F            Jcc rel32, except 0F 8A and 0F 8B (JP, JNP)
//   FF 15, FF 25         CALL, JMP through a RIP-relative pointer (memory form)
//   48/49 8B/8D, ModRM with mod 00 and r/m 101
//                        RIP-relative MOV, LEA (memory form)
// In 32-bit code the memory forms hold absolute addresses instead.
inline bool FindRel32Operand(const RegionReader &code, uint32_t p, Rel32Operand *operand)
{
    uint8_t op[3] = {0, 0, 0};
    if (!code.ReadU8(p, &op[0]))
        return false;
    const uint32_t remaining = code.Size() - p;
    for (uint32_t i = 1; i < 3 && i < remaining; ++i)
        code.ReadU8(p + i, &op[i]);

    if (remaining >= 5 && (op[0] & 0xFE) == 0xE8) {
        *operand = {p + 1, false};
        return true;
    }
    if (remaining >= 6 && op[0] == 0xFF && (op[1] == 0x15 || op[1] == 0x25)) {
        *operand = {p + 2, true};
        return true;
    }
    if (remaining >= 6 && op[0] == 0x0F && (op[1] & 0xF0) == 0x80 && (op[1] & 0xFE) != 0x8A) {
        *operand = {p + 2, false};
        return true;
    }
    if (remaining >= 7 && (op[0] & 0xFE) == 0x48 && (op[1] == 0x8B || op[1] == 0x8D) &&
        (op[2] & 0xC7) == 0x05) {
        *operand = {p + 3, true};
        return true;
    }
    return false;
}

} // namespace patchengine
