// The common part of the 32-bit little-endian ELF disassemblers: the header
// check, the absolute addresses named by relative relocations, and the walk
// over the file section by section. The subclasses decide which relocations
// count, how a relocation section is emitted and how relative branches are
// found in code.
#pragma once

#include "patchengine/disassembledprogram.h"
#include "patchengine/disassembler.h"
#include "patchengine/growabletable.h"
#include "patchengine/rangeindex.h"
#include "patchengine/regionreader.h"

#include <cstdint>
#include <memory>

namespace patchengine {

// The fields of a section header that the disassemblers read.
struct Elf32SectionHeader
{
    uint32_t sh_type;
    uint32_t sh_addr;
    uint32_t sh_offset;
    uint32_t sh_size;
    uint32_t sh_entsize;
};

// The fields of a program header that the disassemblers read.
struct Elf32ProgramHeader
{
    uint32_t p_type;
    uint32_t p_offset;
    uint32_t p_vaddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
};

class DisassemblerElf32 : public Disassembler
{
public:
    // A relative branch or call found in code: where its operand lies and
    // where it goes.
    class TypedRVA
    {
    public:
        explicit TypedRVA(uint32_t rva) : rva(rva) {}
        virtual ~TypedRVA() = default;

        // Reads the op at op, which the caller has checked to hold
        // OperandSize() bytes of the region, and sets relativeTarget.
        virtual bool ResolveTarget(const uint8_t *op) = 0;
        virtual bool EmitInto(DisassembledProgram &program, uint32_t targetRva) = 0;
        virtual uint16_t OperandSize() const = 0;

        uint32_t rva;
        // Signed in use; kept unsigned so that rva + relativeTarget wraps
        // modulo 2^32 as addresses do.
        uint32_t relativeTarget = 0;
        uint32_t fileOffset = 0xFFFFFFFF; // mapped by EmitFile
    };

    ~DisassemblerElf32() override;

    ExecutableKind GetExecutableKind() const override = 0;
    bool ReadHeader() override;
    bool DisassembleInto(DisassembledProgram &program) override;

protected:
    DisassemblerElf32(const uint8_t *start, uint32_t length);

    virtual uint16_t ElfMachine() const = 0;
    // True with *rva when the entry is the class's relative relocation.
    virtual bool RelocationEntryRVA(uint32_t r_offset, uint32_t r_info, uint32_t *rva) const = 0;
    virtual bool EmitRelocationSection(const Elf32SectionHeader &section,
                                       DisassembledProgram &program) = 0;
    virtual bool ScanRel32InSection(const Elf32SectionHeader &section) = 0;

    // The body of a section (DisassembleInto has checked that every PROGBITS
    // and REL body lies inside the region); empty when it does not.
    RegionReader SectionBody(const Elf32SectionHeader &section) const;
    // The 8-byte REL entry at offset; false when it is not inside the region.
    bool ReadRelocation(uint64_t offset, uint32_t *r_offset, uint32_t *r_info) const;
    bool IsInLoadSegment(uint32_t rva) const;
    // Appends the bytes [a, b) as one run; nothing when a >= b. False when
    // they are not inside the region or the program refuses them.
    bool EmitPlainRegion(uint64_t a, uint64_t b, DisassembledProgram &program) const;

    const uint8_t *header = nullptr;
    const uint8_t *sectionHeaders = nullptr;
    uint16_t sectionCount = 0;
    const uint8_t *programHeaders = nullptr;
    uint16_t programHeaderCount = 0;
    GrowableTable<uint32_t> abs32Locations;
    GrowableTable<std::unique_ptr<TypedRVA>> rel32Locations;

private:
    // Where EmitFile stands in the two location lists.
    struct EmitCursors
    {
        GrowableTable<uint32_t> abs32Offsets; // file offsets, in the order of abs32Locations
        uint32_t abs32 = 0;
        uint32_t rel32 = 0;
    };

    Elf32SectionHeader SectionHeader(uint32_t index) const;
    Elf32ProgramHeader ProgramHeader(uint32_t index) const;
    uint32_t ComputeImageExtent(uint32_t e_shoff, uint32_t e_phoff) const;
    bool CheckSectionBodies() const;
    bool IndexHeaders();
    bool RvaToFileOffset(uint32_t rva, uint32_t *offset) const;
    bool IsInProgbitsOrRelSection(uint32_t offset) const;
    bool CollectAbs32Locations();
    bool CollectRel32Locations();
    bool EmitFile(DisassembledProgram &program);
    bool EmitProgbitsSection(const Elf32SectionHeader &section, EmitCursors &cursors,
                             DisassembledProgram &program);

    // The lookups behind RvaToFileOffset, IsInLoadSegment and
    // IsInProgbitsOrRelSection, built once the headers are known good.
    RangeIndex fileBackedSegments;
    RangeIndex loadSegments;
    RangeIndex progbitsAndRelSections;
};

} // namespace patchengine
