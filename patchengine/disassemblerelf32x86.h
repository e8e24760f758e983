// 32-bit x86 ELF executables and shared objects (machine 3): R_386_RELATIVE
// relocations give the absolute addresses, CALL, JMP and the near
// conditional jumps the relative ones.
#pragma once

#include "patchengine/disassemblerelf32.h"

namespace patchengine {

class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    // The 4-byte displacement of a CALL or JMP; rva is the displacement's.
    class TypedRVAX86 : public TypedRVA
    {
    public:
        using TypedRVA::TypedRVA;
        bool ResolveTarget(const uint8_t *op) override;
        bool EmitInto(DisassembledProgram &program, uint32_t targetRva) override;
        uint16_t OperandSize() const override { return 4; }
    };

    DisassemblerElf32X86(const uint8_t *start, uint32_t length);

    ExecutableKind GetExecutableKind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t ElfMachine() const override { return 3; }
    bool RelocationEntryRVA(uint32_t r_offset, uint32_t r_info, uint32_t *rva) const override;
    bool EmitRelocationSection(const Elf32SectionHeader &section,
                               DisassembledProgram &program) override;
    bool ScanRel32InSection(const Elf32SectionHeader &section) override;
};

} // namespace patchengine
