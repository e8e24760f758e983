// Disassemblers of Windows PE images: DisassemblerWin32X86 for PE32 images of
// 32-bit x86, DisassemblerWin32X64 for PE32+ images of x86-64. Absolute
// addresses come from the base-relocation table, relative branch and call
// operands from a scan of the ".text" section. The relocation table itself
// becomes one instruction, since the assembler rebuilds it from the absolute
// addresses. The two share all their code; Kind selects the few points where
// the 64-bit image differs.
#pragma once

#include "patchengine/disassembledprogram.h"
#include "patchengine/disassembler.h"
#include "patchengine/executablekind.h"
#include "patchengine/growabletable.h"

#include <cstdint>

namespace patchengine {

template <ExecutableKind Kind> class DisassemblerWin32 : public Disassembler
{
    static_assert(Kind == WIN_32_X86 || Kind == WIN_32_X64, "a PE kind");

public:
    DisassemblerWin32(const uint8_t *start, uint32_t length) : Disassembler(start, length) {}

    ExecutableKind GetExecutableKind() const override { return Kind; }
    bool ReadHeader() override;
    bool DisassembleInto(DisassembledProgram &program) override;

private:
    struct DataDirectory
    {
        uint32_t VirtualAddress = 0;
        uint32_t Size = 0;
    };

    // The fields of a section header that the disassembler uses.
    struct Section
    {
        bool isText = false; // Name is ".text" followed by a zero byte
        uint32_t VirtualSize = 0;
        uint32_t VirtualAddress = 0;
        uint32_t SizeOfRawData = 0;
        uint32_t PointerToRawData = 0;
    };

    // Slots of dataDirectories: directories 0, 1, 2, 3, 5, 11, 12, 13 and 14
    // in that order; only the base relocations are used after the header check.
    static constexpr uint32_t kDirectoryCount = 9;
    static constexpr uint32_t kBaseRelocationSlot = 4;

    bool ReadDataDirectory(uint32_t index, DataDirectory *directory);
    Section ReadSectionHeader(uint32_t i) const;
    bool SortSectionsInFileOrder();
    bool FileOffsetOfRVA(uint32_t rva, uint64_t *offset) const;
    uint32_t RVAOfFileOffset(uint32_t offset) const;
    bool NextSectionInFile(uint64_t pos, Section *next) const;
    bool ParseBaseRelocations();
    bool CollectRel32Locations();
    bool ScanTextSection(const Section &s);
    bool EmitFile(DisassembledProgram &program);
    bool EmitSectionRegion(uint32_t from, uint32_t to, DisassembledProgram &program);

    GrowableTable<uint32_t> abs32Locations; // RVAs, ascending once collected
    GrowableTable<uint32_t> rel32Locations; // RVAs of the operands, ascending
    bool isPE32Plus = false;
    // Offsets into the region: every read goes through Region().
    uint32_t optionalHeader = 0;
    uint16_t optionalHeaderSize = 0;
    uint16_t dataDirectoryStart = 0; // 96 (PE32) or 112 (PE32+)
    uint16_t sectionCount = 0;
    uint32_t sectionTable = 0;
    bool hasTextSection = false;
    uint64_t imageBase = 0;
    uint32_t sizeOfImage = 0;
    uint32_t dataDirectoryCount = 0;
    DataDirectory dataDirectories[kDirectoryCount];
    // The section table read once, in table order; and the sections with raw
    // data ordered by where it lies in the file (ties in table order), so that
    // a hostile table of 65535 sections cannot make every walk quadratic.
    GrowableTable<Section> sections;
    GrowableTable<Section> sectionsInFile;
};

extern template class DisassemblerWin32<WIN_32_X86>;
extern template class DisassemblerWin32<WIN_32_X64>;

using DisassemblerWin32X86 = DisassemblerWin32<WIN_32_X86>;
using DisassemblerWin32X64 = DisassemblerWin32<WIN_32_X64>;

} // namespace patchengine
