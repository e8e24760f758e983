#include "patchengine/disassemblerelf64x64.h"

#include "patchengine/rel32operand.h"

#include <new>

namespace patchengine {

bool DisassemblerElf64X64::TypedRVAX64::ResolveTarget(const RegionReader &region, uint32_t offset)
{
    uint32_t value;
    if (!region.ReadU32(offset, &value))
        return false;
    relativeTarget = value + 4;
    return true;
}

bool DisassemblerElf64X64::TypedRVAX64::EmitInto(DisassembledProgram &program, uint32_t target)
{
    return program.AddRel32(program.Rel32LabelAt(target));
}

bool DisassemblerElf64X64::EmitRelocationSection(const SectionHeader &section,
                                                 DisassembledProgram &program)
{
    return EmitPlainRegion(SectionStart(section), SectionEnd(section), program);
}

// Every candidate form counts, wherever in a loaded segment its target lies;
// after an accepted operand the scan goes on behind it, after a refused one
// at the next byte.
bool DisassemblerElf64X64::ScanRel32InSection(const SectionHeader &section)
{
    RegionReader body;
    if (!SectionBody(section, &body))
        return false;
    const uint32_t sectionRva = static_cast<uint32_t>(section.sh_addr);
    uint32_t p = 0;
    while (p < body.Size()) {
        Rel32Operand operand;
        if (!FindRel32Operand(body, p, &operand)) {
            ++p;
            continue;
        }
        TypedRVAX64 candidate(sectionRva + operand.offset);
        if (!candidate.ResolveTarget(body, operand.offset) ||
            !IsInLoadSegment(candidate.rva + candidate.relativeTarget)) {
            ++p;
            continue;
        }
        std::unique_ptr<TypedRVA> kept(new (std::nothrow) TypedRVAX64(candidate.rva));
        if (!kept)
            return false;
        kept->relativeTarget = candidate.relativeTarget;
        if (!rel32Locations.Append(std::move(kept)))
            return false;
        p = operand.offset + 4;
    }
    return true;
}

} // namespace patchengine
