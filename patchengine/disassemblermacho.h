// Thin little-endian Mach-O images for x86 (kind MACHO_X86) and x86-64
// (MACHO_X64). The engine uses no relocation table of the format, so the
// program has no absolute labels: relative operands in the code sections
// become labels and everything else comes out byte by byte. Addresses are
// rebased so that the lowest segment starts at RVA 0. Fat files are cut
// into their slices before they come here.
#pragma once

#include "patchengine/disassembler.h"
#include "patchengine/growabletable.h"
#include "patchengine/rangeindex.h"

#include <cstdint>

namespace patchengine {

class DisassemblerMacho : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, uint32_t length) : Disassembler(start, length) {}

    ExecutableKind GetExecutableKind() const override { return kind; }
    bool ReadHeader() override;
    bool DisassembleInto(DisassembledProgram &program) override;

    // The file offset of rva through the first segment that spans it, or all
    // ones (with a warning when no segment spans it).
    uint32_t RVAToFileOffset(uint32_t rva) const;
    // The RVA of a file offset through the first segment whose file range
    // holds it, or 0.
    uint32_t SegmentRVAOfOffset(uint32_t offset) const;

private:
    struct Segment
    {
        uint64_t vmaddr; // rebased once the header is read
        uint32_t vmsize;
        uint32_t fileoff;
        uint32_t filesize;
    };

    struct CodeSection
    {
        uint32_t size;
        uint32_t offset;
    };

    // offset: of the load command in the region, whose cmdsize bytes lie
    // inside it.
    bool ParseSegment(uint64_t offset, uint32_t cmdsize);
    bool ParseSegment64(uint64_t offset, uint32_t cmdsize);
    bool AddSegment(const Segment &segment);
    bool AddCodeSection(uint64_t addr, uint64_t size, uint32_t offset, const Segment &segment);
    bool IndexSegments();
    bool ScanCodeSection(const CodeSection &section);
    bool EmitFile(DisassembledProgram &program);
    bool EmitSectionRegion(uint64_t from, uint64_t to, DisassembledProgram &program);
    bool EmitBytes(uint64_t from, uint64_t to, DisassembledProgram &program) const;

    GrowableTable<uint32_t> rel32Locations;
    GrowableTable<Segment> segments;
    GrowableTable<CodeSection> codeSections;
    ExecutableKind kind = UNKNOWN;
    uint32_t fileExtent = 0;
    // The segments by their rebased memory range and by their file range,
    // built once the header is read.
    RangeIndex segmentsInMemory;
    RangeIndex segmentsInFile;
};

} // namespace patchengine
