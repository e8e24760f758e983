/*
 * Finds ARM, Thumb and Thumb-2 branch ops in code sections and R_ARM_RELATIVE entries in
 * relocation sections of a 32-bit ELF image, and writes both into a DisassembledProgram.
 * ScanRel32InSection keeps each branch whose target lies in a load segment as a TypedRVAARM. Its
 * ResolveTarget reads the op's bits and compresses them with its target, and EmitInto later hands
 * that form, the op's bytes and the target's label to the program.
 */
#include "patchengine/disassemblerelf32arm.h"

#include <new>

namespace patchengine {

namespace {

constexpr uint32_t R_ARM_RELATIVE = 23;

} // namespace

bool DisassemblerElf32ARM::TypedRVAARM::ResolveTarget(const uint8_t *op)
{
    // Kinds past THUMB2_BCOND have no byte layout here, and OperandSize gives them 0xFFFF.
    if (branchKind > THUMB2_BCOND || !op)
        return false;
    opPointer = op;
    const RegionReader bytes(op, OperandSize());
    uint32_t bits = 0;
    uint16_t first = 0, second = 0;
    switch (branchKind) {
    case THUMB_BCOND:
    case THUMB_B:
        bytes.ReadU16(0, &first);
        bits = first;
        break;
    case ARM_B:
        bytes.ReadU32(0, &bits);
        break;
    default:
        // Thumb-2 ops are two halfwords, the first one the high half.
        bytes.ReadU16(0, &first);
        bytes.ReadU16(2, &second);
        bits = uint32_t{first} << 16 | second;
        break;
    }
    // CompressArmBranch takes the op's rva as well as its bits and fills compressedOp and
    // relativeTarget; its result is this method's.
    return CompressArmBranch(branchKind, bits, rva, &compressedOp, &relativeTarget);
}

bool DisassemblerElf32ARM::TypedRVAARM::EmitInto(DisassembledProgram &program, uint32_t targetRva)
{
    // A missing label at targetRva fails the emit rather than passing a null on.
    Label *label = program.Rel32LabelAt(targetRva);
    return label && program.AddRel32Arm(compressedOp, label, opPointer, OperandSize());
}

uint16_t DisassemblerElf32ARM::TypedRVAARM::OperandSize() const
{
    switch (branchKind) {
    case THUMB_BCOND:
    case THUMB_B:
        return 2;
    case ARM_B:
    case THUMB2_BL:
    case THUMB2_BCOND:
        return 4;
    default:
        return 0xFFFF;
    }
}

DisassemblerElf32ARM::DisassemblerElf32ARM(const uint8_t *start, uint32_t length)
    : DisassemblerElf32(start, length)
{
}

bool DisassemblerElf32ARM::RelocationEntryRVA(uint32_t r_offset, uint32_t r_info,
                                              uint32_t *rva) const
{
    // The whole r_info is compared, so an entry with a nonzero symbol index in the bits above the
    // low byte is not counted even when its type is 23.
    if (r_info != R_ARM_RELATIVE)
        return false;
    *rva = r_offset;
    return true;
}

bool DisassemblerElf32ARM::EmitRelocationSection(const Elf32SectionHeader &section,
                                                 DisassembledProgram &program)
{
    uint64_t pos = section.sh_offset;
    const uint64_t end = pos + section.sh_size;
    const uint32_t n = abs32Locations.Count();
    // Entries are taken as 8 bytes apart whatever sh_entsize says; m only bounds the counts.
    const uint32_t m = section.sh_size / section.sh_entsize;
    if (n == 0)
        return EmitPlainRegion(pos, end, program);
    // Entries in front of the first address's own stay bytes, each a run of
    // its own.
    for (uint32_t entry = 0; entry < m; ++entry) {
        uint32_t r_offset, r_info;
        if (!ReadRelocation(pos, &r_offset, &r_info))
            return false;
        if (r_offset == abs32Locations[0])
            break;
        if (!EmitPlainRegion(pos, pos + 8, program))
            return false;
        pos += 8;
    }
    // More addresses than entries cannot all match, so the rest stays bytes.
    if (n > m)
        return EmitPlainRegion(pos, end, program);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t r_offset, r_info;
        // An entry that would reach past the region counts as different.
        const bool read = ReadRelocation(pos, &r_offset, &r_info);
        pos += 8;
        // The entries compared so far, the differing one included, are
        // carried neither as bytes nor as a table: patches made from this
        // program expect exactly that.
        if (!read || r_info != R_ARM_RELATIVE || r_offset != abs32Locations[i])
            return EmitPlainRegion(pos, end, program);
    }
    // The table marker stands for the n matched entries, which are not emitted as bytes.
    return program.AddElfArmRelocationTable() && EmitPlainRegion(pos, end, program);
}

bool DisassemblerElf32ARM::ScanRel32InSection(const Elf32SectionHeader &section)
{
    const RegionReader body = SectionBody(section);
    const uint64_t size = body.Size();
    uint64_t p = 0;
    bool wordAligned = true; // ARM ops are tried on 32-bit boundaries only
    // Positions step by halfwords and wordAligned flips each step, so from p = 0 it is true at 0,
    // 4 and 8 and false at 2 and 6.
    while (p < size) {
        const uint64_t remaining = size - p;
        uint16_t first = 0, second = 0;
        body.ReadU16(p, &first);
        body.ReadU16(p + 2, &second);
        const uint32_t thumb2 = uint32_t{first} << 16 | second;
        uint32_t word = 0;
        body.ReadU32(p, &word);

        // Each rule wants one byte more than its op.
        bool found = true;
        ArmBranchKind kind = THUMB_BCOND;
        // The Thumb forms are tried first, so a word that matches both a Thumb pattern and the ARM
        // one becomes a Thumb op.
        if (remaining >= 3 && (first & 0xF000) == 0xD000)
            kind = THUMB_BCOND;
        else if (remaining >= 3 && (first & 0xF800) == 0xE000)
            kind = THUMB_B;
        else if (remaining >= 5 && (thumb2 & 0xF8008000) == 0xF0008000)
            kind = (second & 0x5000) != 0 ? THUMB2_BL : THUMB2_BCOND;
        else if (remaining >= 5 && wordAligned && (word & 0x0E000000) == 0x0A000000)
            kind = ARM_B;
        else
            found = false;

        if (found) {
            TypedRVAARM candidate(kind, static_cast<uint32_t>(section.sh_addr + p));
            // A candidate that cannot be read or compressed ends the whole scan with failure, not
            // just this op.
            if (!candidate.ResolveTarget(body.PointerTo(p, candidate.OperandSize())))
                return false;
            if (IsInLoadSegment(candidate.rva + candidate.relativeTarget)) {
                std::unique_ptr<TypedRVA> kept(new (std::nothrow) TypedRVAARM(candidate));
                if (!kept || !rel32Locations.Append(std::move(kept)))
                    return false;
                // An accepted op is skipped whole, so its second halfword is never tried as an op
                // of its own.
                p += candidate.OperandSize();
                wordAligned = true;
                continue;
            }
        }
        p += 2;
        wordAligned = !wordAligned;
    }
    return true;
}

} // namespace patchengine
