// The candidate forms of a 4-byte relative operand in x86 and x86-64 code,
// which the code scans of the disassemblers look for. Each scan then decides
// by its own target rule whether a candidate counts.
#pragma once

#include "patchengine/regionreader.h"

#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// The first position at or after p at which FindRel32Operand finds a form,
// or the end of code.
inline uint32_t NextRel32OperandStart(const RegionReader &code, uint32_t p)
{
    const uint32_t size = code.Size();
#ifdef __SSE2__
    // Sixteen positions at a time while each of them is followed by room for
    // the longest form (7 bytes), so that no form needs its room checked.
    constexpr uint32_t kBlock = 16, kLongest = 7;
    if (size >= kBlock + kLongest - 1) {
        const uint8_t *bytes = code.PointerTo(0, size);
        const auto all = [](int value) { return _mm_set1_epi8(static_cast<char>(value)); };
        const auto is = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
        const auto masked = [&all](__m128i a, int mask) { return _mm_and_si128(a, all(mask)); };
        for (; p <= size - (kBlock + kLongest - 1); p += kBlock) {
            const auto load = [bytes](uint32_t at) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
            };
            const __m128i b0 = load(p), b1 = load(p + 1), b2 = load(p + 2);
            const __m128i branch = is(masked(b0, 0xFE), all(0xE8));
            const __m128i pointer = _mm_and_si128(
                is(b0, all(0xFF)), _mm_or_si128(is(b1, all(0x15)), is(b1, all(0x25))));
            const __m128i jcc =
                _mm_andnot_si128(is(masked(b1, 0xFE), all(0x8A)),
                                 _mm_and_si128(is(b0, all(0x0F)), is(masked(b1, 0xF0), all(0x80))));
            const __m128i ripRelative =
                _mm_and_si128(_mm_and_si128(is(masked(b0, 0xFE), all(0x48)),
                                            _mm_or_si128(is(b1, all(0x8B)), is(b1, all(0x8D)))),
                              is(masked(b2, 0xC7), all(0x05)));
            const int found = _mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(branch, pointer), _mm_or_si128(jcc, ripRelative)));
            if (found != 0)
                return p + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(found)));
        }
    }
#endif
    Rel32Operand operand;
    while (p < size && !FindRel32Operand(code, p, &operand))
        ++p;
    return p < size ? p : size;
}

} // namespace patchengine
