/*
 * Turns a relative ARM or Thumb branch into a 16-bit compressed op plus a relative target, and
 * rebuilds the op from the two. In each packed value, bits 12 to 15 hold a tag that is one more
 * than the kind. The low bits keep the op's condition and opcode bits. DecompressArmBranch masks
 * the tag away, or shifts it out, and rebuilds the immediate from the offset with the same bit
 * layout that CompressArmBranch read it with. Adding the PC bias (4, 8 or k) on the way in and
 * subtracting it on the way out lets the two round-trip.
 */
#include "patchengine/armbranch.h"

namespace patchengine {

namespace {

uint32_t bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1;
}

} // namespace

bool CompressArmBranch(ArmBranchKind kind, uint32_t op, uint32_t rva, uint16_t *compressed,
                       uint32_t *relativeTarget)
{
    uint32_t target;
    uint32_t packed;
    switch (kind) {
    case THUMB_BCOND: {
        const uint32_t t = op << 1;
        // Example: op 0xD0FE (imm8 0xFE) gives t = 0x1A1FC. Bit 7 is set, so t | 0xFFFFFE00 =
        // 0xFFFFFFFC, and adding 4 gives 0: a branch to itself.
        target = (bit(op, 7) ? t | 0xFFFFFE00 : t & 0x1FE) + 4;
        packed = (op >> 8) | 0x1000;
        break;
    }
    case THUMB_B: {
        const uint32_t t = op << 1;
        target = (bit(op, 10) ? t | 0xFFFFF000 : t & 0xFFE) + 4;
        packed = (op >> 11) | 0x2000;
        break;
    }
    case ARM_B: {
        const uint32_t t = op << 2;
        target = (bit(op, 23) ? t | 0xFC000000 : t & 0x3FFFFFC) + 8;
        packed = (op >> 24) | 0x3000;
        break;
    }
    case THUMB2_BL: {
        const uint32_t s = bit(op, 26);
        uint32_t v = ((op << 1) & 0xFFE) | ((op >> 4) & 0x3FF000) | (s << 24) |
                     ((~(bit(op, 13) ^ s) & 1) << 23) | ((~(bit(op, 11) ^ s) & 1) << 22);
        if (s)
            v |= 0xFE000000;
        // BLX switches to ARM code, whose target is word-aligned against the
        // op's address rounded down to a word.
        uint32_t k = 4;
        // k is stored in bits 8 to 11 of packed, so DecompressArmBranch can subtract the same
        // bias. An rva of 0x1002 gives k = 2.
        if (bit(op, 14) && !bit(op, 12))
            k = (rva & 3) == 0 ? 4 : 2;
        target = v + k;
        packed = 0x4000 | (k << 8) | ((op >> 24) & 0xF8) | (bit(op, 15) << 2) | (bit(op, 14) << 1) |
                 bit(op, 12);
        break;
    }
    case THUMB2_BCOND: {
        // Builds a 21-bit signed offset from the immediate fields. Op bit 13 goes to bit 19, op
        // bit 11 to bit 18, and op bit 26 to bit 20, which is also the sign.
        uint32_t v = ((op << 1) & 0xFFE) | ((op >> 4) & 0x3F000) | ((op << 6) & 0x80000) |
                     ((op >> 6) & 0x100000) | ((op << 7) & 0x40000);
        if (bit(op, 26))
            v |= 0xFFE00000;
        target = v + 4;
        packed = ((op >> 22) & 0xF) | 0x5000;
        break;
    }
    default:
        return false;
    }
    *compressed = static_cast<uint16_t>(packed);
    *relativeTarget = target;
    return true;
}

bool DecompressArmBranch(ArmBranchKind kind, uint16_t compressed, uint32_t offset, uint32_t *op)
{
    const uint32_t c = compressed;
    uint32_t result;
    switch (kind) {
    case THUMB_BCOND:
        // Adding 0x1FC is subtracting 4 modulo 2^9. For example, packed 0x10D0 with offset 0 gives
        // 0xD000 | 0xFE = 0xD0FE, the op traced in CompressArmBranch.
        result = ((c << 8) & 0xFFF00) | (((offset + 0x1FC) >> 1) & 0xFF);
        break;
    case THUMB_B:
        result = ((c << 11) & 0x7FF800) | (((offset + 0xFFC) >> 1) & 0x7FF);
        break;
    case ARM_B:
        // The tag shifted by 24 falls off the top of the word. 0x3FFFFF8 is -8 modulo 2^26.
        result = (c << 24) | (((offset + 0x3FFFFF8) >> 2) & 0xFFFFFF);
        break;
    case THUMB2_BL: {
        // Undoes the + k that CompressArmBranch added for this kind.
        const uint32_t x = offset - ((c >> 8) & 0xF);
        const uint32_t s = bit(x, 24);
        result = ((c & 0xF8) << 24) | ((c & 4) << 13) | ((c & 2) << 13) | ((c & 1) << 12) |
                 (s << 26) | ((x << 4) & 0x3FF0000) | ((x >> 1) & 0x7FF) |
                 ((~(bit(x, 23) ^ s) & 1) << 13) | ((~(bit(x, 22) ^ s) & 1) << 11);
        break;
    }
    case THUMB2_BCOND: {
        const uint32_t x = offset + 0x1FFFFC;
        result = 0xF0008000 | ((c & 0xF) << 22) | ((x << 6) & 0x4000000) | ((x >> 7) & 0x800) |
                 ((x >> 6) & 0x2000) | ((x >> 1) & 0x7FF) | ((x << 4) & 0x3F0000);
        break;
    }
    default:
        return false;
    }
    *op = result;
    return true;
}

} // namespace patchengine
