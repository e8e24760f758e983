// 32-bit ARM ELF executables and shared objects (machine 40): R_ARM_RELATIVE
// relocations give the absolute addresses, the ARM, Thumb and Thumb-2 branch
// ops the relative ones.
#pragma once

#include "patchengine/armbranch.h"
#include "patchengine/disassemblerelf32.h"

namespace patchengine {

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    // A branch op, kept as its compressed form and its target; rva is the
    // op's first byte.
    class TypedRVAARM : public TypedRVA
    {
    public:
        TypedRVAARM(ArmBranchKind kind, uint32_t rva) : TypedRVA(rva), branchKind(kind) {}
        bool ResolveTarget(const uint8_t *op) override;
        bool EmitInto(DisassembledProgram &program, uint32_t targetRva) override;
        uint16_t OperandSize() const override;

        ArmBranchKind branchKind;
        uint16_t compressedOp = 0;
        const uint8_t *opPointer = nullptr;
    };

    DisassemblerElf32ARM(const uint8_t *start, uint32_t length);

    ExecutableKind GetExecutableKind() const override { return ELF_32_ARM; }

protected:
    uint16_t ElfMachine() const override { return 40; }
    bool RelocationEntryRVA(uint32_t r_offset, uint32_t r_info, uint32_t *rva) const override;
    bool EmitRelocationSection(const Elf32SectionHeader &section,
                               DisassembledProgram &program) override;
    bool ScanRel32InSection(const Elf32SectionHeader &section) override;
};

} // namespace patchengine
