#include "patchengine/disassemblerelf32x86.h"

#include "patchengine/rel32operand.h"

#include <new>

namespace patchengine {

namespace {

constexpr uint32_t R_386_RELATIVE = 8;

} // namespace

bool DisassemblerElf32X86::TypedRVAX86::ResolveTarget(const uint8_t *op)
{
    uint32_t displacement;
    if (!op || !RegionReader(op, OperandSize()).ReadU32(0, &displacement))
        return false;
    // The displacement counts from the end of the 4 operand bytes.
    relativeTarget = displacement + 4;
    return true;
}

bool DisassemblerElf32X86::TypedRVAX86::EmitInto(DisassembledProgram &program, uint32_t targetRva)
{
    Label *label = program.Rel32LabelAt(targetRva);
    return label && program.AddRel32(label);
}

DisassemblerElf32X86::DisassemblerElf32X86(const uint8_t *start, uint32_t length)
    : DisassemblerElf32(start, length)
{
}

bool DisassemblerElf32X86::RelocationEntryRVA(uint32_t r_offset, uint32_t r_info,
                                              uint32_t *rva) const
{
    if (r_info != R_386_RELATIVE)
        return false;
    *rva = r_offset;
    return true;
}

bool DisassemblerElf32X86::EmitRelocationSection(const Elf32SectionHeader &section,
                                                 DisassembledProgram &program)
{
    const uint64_t begin = section.sh_offset;
    const uint64_t end = begin + section.sh_size;
    const uint32_t n = abs32Locations.Count();
    const uint32_t m = section.sh_size / section.sh_entsize;
    if (n == 0 || n > m)
        return EmitPlainRegion(begin, end, program);
    // The table is rebuilt from the addresses only when it starts with
    // exactly their relocations, in their order.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t r_offset, r_info;
        if (!ReadRelocation(begin + uint64_t{8} * i, &r_offset, &r_info) ||
            r_info != R_386_RELATIVE || r_offset != abs32Locations[i])
            return EmitPlainRegion(begin, end, program);
    }
    return program.AddElfRelocationTable() &&
           EmitPlainRegion(begin + uint64_t{8} * n, end, program);
}

// The branch forms of the x86 candidates count (the memory forms hold
// absolute addresses in 32-bit code); after an accepted operand the scan goes
// on behind it, after a refused one at the next byte.
bool DisassemblerElf32X86::ScanRel32InSection(const Elf32SectionHeader &section)
{
    const RegionReader body = SectionBody(section);
    // Positions whose byte starts no candidate form are passed in bulk.
    for (uint32_t p = NextRel32OperandStart(body, 0); p < body.Size();
         p = NextRel32OperandStart(body, p)) {
        Rel32Operand operand;
        if (!FindRel32Operand(body, p, &operand) || operand.memoryForm) {
            ++p;
            continue;
        }
        TypedRVAX86 candidate(section.sh_addr + operand.offset);
        if (!candidate.ResolveTarget(body.PointerTo(operand.offset, 4)))
            return false;
        if (!IsInLoadSegment(candidate.rva + candidate.relativeTarget)) {
            ++p;
            continue;
        }
        std::unique_ptr<TypedRVA> kept(new (std::nothrow) TypedRVAX86(candidate));
        if (!kept || !rel32Locations.Append(std::move(kept)))
            return false;
        p = operand.offset + 4;
    }
    return true;
}

} // namespace patchengine
