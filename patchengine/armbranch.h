// Relative branches of 32-bit ARM and Thumb code split into the bits that
// say which branch it is (a 16-bit compressed op) and its relative target,
// and rebuilt from the two, so that a moved target changes no op bits.
#pragma once

#include <cstdint>

namespace patchengine {

// A fixed underlying type: kinds also come out of patch data, where any
// 32-bit value may stand.
enum ArmBranchKind : uint32_t
{
    THUMB_BCOND = 0,  // 16-bit Thumb conditional branch
    THUMB_B = 1,      // 16-bit Thumb unconditional branch
    ARM_B = 2,        // 32-bit ARM B or BL
    THUMB2_BL = 3,    // 32-bit Thumb-2 B.W, BL or BLX
    THUMB2_BCOND = 4, // 32-bit Thumb-2 conditional B.W
};

// op holds a 16-bit op in its low half for kinds 0 and 1, the ARM word for
// kind 2, and (first halfword << 16) | second halfword for kinds 3 and 4.
// The branch at rva jumps to rva + *relativeTarget. False for a kind above
// 4, with both outputs unset.
bool CompressArmBranch(ArmBranchKind kind, uint32_t op, uint32_t rva, uint16_t *compressed,
                       uint32_t *relativeTarget);

// Rebuilds the op bits of a branch whose target lies offset bytes from the
// op (modulo 2^32). False for a kind above 4, with *op unset.
bool DecompressArmBranch(ArmBranchKind kind, uint16_t compressed, uint32_t offset, uint32_t *op);

} // namespace patchengine
