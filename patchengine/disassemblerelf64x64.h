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
        explicit TypedRVAX64(uint32_t rva) : TypedRVA{rva, 0, kUnmapped} {}
        explicit TypedRVAX64(const TypedRVA &operand) : TypedRVA(operand) {}
        // relativeTarget = the 32-bit value at offset, plus 4: the target is
        // measured from the end of the operand.
        bool ResolveTarget(const RegionReader &region, uint32_t offset);
        bool EmitInto(DisassembledProgram &program, Label *label) const;
        static uint16_t OperandSize() { return 4; }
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
    bool EmitRel32(const TypedRVA &operand, Label *label, DisassembledProgram &program) override
    {
        return TypedRVAX64(operand).EmitInto(program, label);
    }
    uint16_t OperandSize(const TypedRVA &) const override { return TypedRVAX64::OperandSize(); }
    // All sections in one round of shares.
    bool ScanRel32InSections(const SectionHeader *sections, size_t count) override;

private:
    // Scans body from position p, handing each accepted operand to found,
    // until it reaches a position at or after stop (at most the end of
    // body), and returns that position.
    template <typename Found>
    uint32_t ScanPositions(const RegionReader &body, uint32_t sectionRva, uint32_t p, uint32_t stop,
                           Found found) const;
};

} // namespace patchengine
