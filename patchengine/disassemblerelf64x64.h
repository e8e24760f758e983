// ELF64 executables and shared objects for x86-64. Relocations are not
// taken into account (the file's RELA sections come out as plain bytes);
// relative calls, jumps and RIP-relative operands in code become labels.
#pragma once

#include "patchengine/disassemblerelf64.h"

namespace patchengine {

class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    // The 4 operand bytes of a relative call, jump or RIP-relative operand.
    class TypedRVAX64 : public TypedRVA
    {
    public:
        using TypedRVA::TypedRVA;
        // relativeTarget = the 32-bit value at offset, plus 4: the target is
        // measured from the end of the operand.
        bool ResolveTarget(const RegionReader &region, uint32_t offset) override;
        bool EmitInto(DisassembledProgram &program, uint32_t target) override;
        uint16_t OperandSize() const override { return 4; }
    };

    DisassemblerElf64X64(const uint8_t *start, uint32_t length) : DisassemblerElf64(start, length)
    {
    }

    ExecutableKind GetExecutableKind() const override { return ELF_64_X64; }

protected:
    uint16_t ElfMachine() const override { return 62; }
    bool RelocationEntryRVA(uint64_t, uint64_t, uint32_t *) const override { return false; }
    bool EmitRelocationSection(const SectionHeader &section, DisassembledProgram &program) override;
    bool ScanRel32InSection(const SectionHeader &section) override;
};

} // namespace patchengine
