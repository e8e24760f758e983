#include "patchengine/disassemblermacho.h"

#include "patchengine/logmessagestream.h"
#include "patchengine/rel32operand.h"
#include "vexlog/log.h"

#include <algorithm>

namespace patchengine {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;
constexpr uint32_t kLoadCommandHead = 8;
constexpr uint32_t LC_SEGMENT = 1;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t kSegmentCommandSize = 56;
constexpr uint32_t kSegment64CommandSize = 72;
constexpr uint32_t kSectionSize = 68;
constexpr uint32_t kSection64Size = 80;
constexpr uint32_t kNotMapped = 0xFFFFFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// A regular section (type 0) with the pure-instructions attribute.
bool IsCodeSection(uint32_t flags)
{
    return (flags & 0x800000FF) == 0x80000000;
}

bool IsSupportedFiletype(uint32_t filetype)
{
    return filetype == 2 || filetype == 5 || filetype == 6 || filetype == 8;
}

// value lies in [base, base + size), without forming the sum.
bool InRange(uint64_t value, uint64_t base, uint64_t size)
{
    return value >= base && value - base < size;
}

} // namespace

bool DisassemblerMacho::ReadHeader()
{
    fileExtent = 0;
    if (length < 32)
        return Reject("Too small");
    const RegionReader region = Region();
    uint32_t magic = 0, cputype = 0, filetype = 0, ncmds = 0;
    region.ReadU32(0, &magic);
    region.ReadU32(4, &cputype);
    region.ReadU32(12, &filetype);
    region.ReadU32(16, &ncmds);

    uint64_t command;
    if (magic == kMagic64) {
        if (cputype != kCpuX64)
            return Reject("unsupported cpu type");
        kind = MACHO_X64;
        command = 32;
    } else if (magic == kMagic32) {
        if (cputype != kCpuX86)
            return Reject("unsupported cpu type");
        kind = MACHO_X86;
        command = 28;
    } else {
        return Reject("Unknown magic type");
    }
    if (!IsSupportedFiletype(filetype))
        return Reject("Unsupported filetype in header");

    for (uint32_t i = 0; i < ncmds; ++i) {
        uint32_t cmd = 0, cmdsize = 0;
        if (!region.Contains(command, kLoadCommandHead))
            return Reject("file to small in load commands");
        region.ReadU32(command, &cmd);
        region.ReadU32(command + 4, &cmdsize);
        if (!region.Contains(command, cmdsize))
            return Reject("file to small in load commands");
        // Each command must at least hold its own head, so that the walk
        // moves on and ends within the region.
        if (cmdsize < kLoadCommandHead)
            return Reject("load command too small");
        if (cmd == LC_SEGMENT && !ParseSegment(command, cmdsize))
            return false;
        if (cmd == LC_SEGMENT_64 && !ParseSegment64(command, cmdsize))
            return false;
        command += cmdsize;
    }

    uint64_t base = UINT64_MAX;
    for (const Segment &segment : segments)
        base = std::min(base, segment.vmaddr);
    for (Segment &segment : segments) {
        segment.vmaddr -= base;
        if (segment.vmaddr > kMax32 || segment.vmsize > kMax32 - segment.vmaddr)
            return Reject("overflow");
    }

    if (codeSections.Count() == 0)
        return Reject("Resource-only executables are not yet supported");
    std::stable_sort(
        codeSections.begin(), codeSections.end(),
        [](const CodeSection &a, const CodeSection &b) { return a.offset < b.offset; });
    if (!IndexSegments())
        return Reject("out of memory");
    ShrinkLength(fileExtent);
    return Accept();
}

bool DisassemblerMacho::ParseSegment(uint64_t offset, uint32_t cmdsize)
{
    if (kind != MACHO_X86)
        return Reject("LC_SEGMENT not supported");
    if (cmdsize < kSegmentCommandSize)
        return Reject("bad LC_SEGMENT");
    const RegionReader command(Region().PointerTo(offset, cmdsize), cmdsize);
    uint32_t vmaddr = 0, nsects = 0;
    Segment segment = {};
    command.ReadU32(24, &vmaddr);
    command.ReadU32(28, &segment.vmsize);
    command.ReadU32(32, &segment.fileoff);
    command.ReadU32(36, &segment.filesize);
    command.ReadU32(48, &nsects);
    segment.vmaddr = vmaddr;
    if (!AddSegment(segment))
        return false;
    if (kSegmentCommandSize + uint64_t{kSectionSize} * nsects > cmdsize)
        return Reject("sections too small");
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint64_t at = kSegmentCommandSize + uint64_t{kSectionSize} * k;
        uint32_t addr = 0, size = 0, sectionOffset = 0, flags = 0;
        command.ReadU32(at + 32, &addr);
        command.ReadU32(at + 36, &size);
        command.ReadU32(at + 40, &sectionOffset);
        command.ReadU32(at + 56, &flags);
        if (IsCodeSection(flags) && !AddCodeSection(addr, size, sectionOffset, segment))
            return false;
    }
    return true;
}

bool DisassemblerMacho::ParseSegment64(uint64_t offset, uint32_t cmdsize)
{
    if (kind != MACHO_X64)
        return Reject("LC_SEGMENT_64 not supported");
    if (cmdsize < kSegment64CommandSize)
        return Reject("bad LC_SEGMENT_64");
    const RegionReader command(Region().PointerTo(offset, cmdsize), cmdsize);
    uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
    uint32_t nsects = 0;
    command.ReadU64(24, &vmaddr);
    command.ReadU64(32, &vmsize);
    command.ReadU64(40, &fileoff);
    command.ReadU64(48, &filesize);
    command.ReadU32(64, &nsects);
    // Segments without sections (the page-zero and link-edit segments) take
    // no part in rebasing or in the extent.
    if (nsects == 0)
        return true;
    if (vmsize > kMax32 || fileoff > kMax32 || filesize > kMax32)
        return Reject("overflow");
    const Segment segment = {vmaddr, static_cast<uint32_t>(vmsize), static_cast<uint32_t>(fileoff),
                             static_cast<uint32_t>(filesize)};
    if (!AddSegment(segment))
        return false;
    if (kSegment64CommandSize + uint64_t{kSection64Size} * nsects > cmdsize)
        return Reject("sections too small");
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint64_t at = kSegment64CommandSize + uint64_t{kSection64Size} * k;
        uint64_t addr = 0, size = 0;
        uint32_t sectionOffset = 0, flags = 0;
        command.ReadU64(at + 32, &addr);
        command.ReadU64(at + 40, &size);
        command.ReadU32(at + 48, &sectionOffset);
        command.ReadU32(at + 64, &flags);
        if (!IsCodeSection(flags))
            continue;
        if (size > kMax32)
            return Reject("overflow");
        if (!AddCodeSection(addr, size, sectionOffset, segment))
            return false;
    }
    return true;
}

bool DisassemblerMacho::AddSegment(const Segment &segment)
{
    if (!segments.Append(segment))
        return Reject("out of memory");
    const uint64_t end = uint64_t{segment.fileoff} + segment.filesize;
    if (end > length)
        return Reject("segment too large");
    fileExtent = std::max(fileExtent, static_cast<uint32_t>(end));
    return true;
}

// The section must lie inside its segment's memory; the comparison is made
// without forming addr + size, so that no field wraps it back inside.
bool DisassemblerMacho::AddCodeSection(uint64_t addr, uint64_t size, uint32_t offset,
                                       const Segment &segment)
{
    if (addr < segment.vmaddr || addr - segment.vmaddr > segment.vmsize ||
        size > segment.vmsize - (addr - segment.vmaddr))
        return Reject("section larger than segment");
    if (!codeSections.Append(CodeSection{static_cast<uint32_t>(size), offset}))
        return Reject("out of memory");
    return true;
}

// Operands and code sections are looked up in these once each, and a file
// can hold tens of thousands of segments.
bool DisassemblerMacho::IndexSegments()
{
    for (const Segment &segment : segments) {
        if (!segmentsInMemory.Add(segment.vmaddr, segment.vmsize) ||
            !segmentsInFile.Add(segment.fileoff, segment.filesize))
            return false;
    }
    return segmentsInMemory.Build() && segmentsInFile.Build();
}

uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    for (const Segment &segment : segments) {
        if (InRange(rva, segment.vmaddr, segment.vmsize)) {
            const uint64_t into = rva - segment.vmaddr;
            return into < segment.filesize ? segment.fileoff + static_cast<uint32_t>(into)
                                           : kNotMapped;
        }
    }
    logMessageStream(vexlog::LogLevel_WARNING) << "RVAToFileOffset reached invalid point";
    return kNotMapped;
}

uint32_t DisassemblerMacho::SegmentRVAOfOffset(uint32_t offset) const
{
    uint32_t index;
    if (!segmentsInFile.FindFirst(offset, &index))
        return 0;
    const Segment &segment = segments[index];
    return static_cast<uint32_t>(segment.vmaddr + (offset - segment.fileoff));
}

bool DisassemblerMacho::DisassembleInto(DisassembledProgram &program)
{
    if (failureText)
        return false;
    program.imageBase = 0;
    // A section that starts before the end of the one kept before it lies
    // over it and is skipped here as in the emission: it adds nothing, so the
    // scan passes over each byte of the region at most once, however many
    // sections lie over each other.
    uint64_t pos = 0;
    for (const CodeSection &section : codeSections) {
        if (section.offset < pos)
            continue;
        if (!ScanCodeSection(section))
            return false;
        pos = uint64_t{section.offset} + section.size;
    }
    std::sort(rel32Locations.begin(), rel32Locations.end());
    if (!EmitFile(program))
        return false;
    program.AssignLabelIndexes();
    return true;
}

// A candidate counts when its target lies in some segment; after an
// accepted operand the scan goes on behind it, after a refused one at the
// next byte. In a 32-bit image the memory forms hold absolute addresses.
bool DisassemblerMacho::ScanCodeSection(const CodeSection &section)
{
    if (static_cast<int32_t>(section.size) <= 0)
        return true;
    const uint8_t *code = Region().PointerTo(section.offset, section.size);
    // A code section that does not lie inside the region fails the
    // disassembly instead of being read.
    if (!code)
        return false;
    const RegionReader body(code, section.size);
    const uint32_t sectionRva = SegmentRVAOfOffset(section.offset);
    uint32_t p = 0;
    while (p < body.Size()) {
        Rel32Operand operand;
        uint32_t value = 0;
        if (!FindRel32Operand(body, p, &operand) || (operand.memoryForm && kind == MACHO_X86) ||
            !body.ReadU32(operand.offset, &value)) {
            ++p;
            continue;
        }
        const uint32_t rva = sectionRva + operand.offset;
        const uint32_t target = rva + 4 + value;
        if (!segmentsInMemory.Holds(target)) {
            ++p;
            continue;
        }
        if (!rel32Locations.Append(rva))
            return false;
        p = operand.offset + 4;
    }
    return true;
}

// Code sections in file order, each once; the bytes around them one by one.
// A section that starts before the end of the one emitted last overlaps it
// and is skipped.
bool DisassemblerMacho::EmitFile(DisassembledProgram &program)
{
    uint64_t pos = 0;
    uint32_t next = 0;
    while (pos < length) {
        while (next < codeSections.Count() && codeSections[next].offset < pos)
            ++next;
        if (next == codeSections.Count())
            return EmitBytes(pos, length, program);
        const CodeSection &section = codeSections[next++];
        const uint64_t sectionEnd = uint64_t{section.offset} + section.size;
        if (!EmitBytes(pos, section.offset, program) ||
            !EmitSectionRegion(section.offset, sectionEnd, program))
            return false;
        pos = sectionEnd;
    }
    return true;
}

bool DisassemblerMacho::EmitSectionRegion(uint64_t from, uint64_t to, DisassembledProgram &program)
{
    const RegionReader region = Region();
    const uint32_t rva0 = SegmentRVAOfOffset(static_cast<uint32_t>(from));
    if (!program.AddOrigin(rva0))
        return false;
    uint32_t cursor = 0;
    for (uint64_t p = from; p < to;) {
        const uint32_t rva = rva0 + static_cast<uint32_t>(p - from);
        while (cursor < rel32Locations.Count() && rel32Locations[cursor] < rva)
            ++cursor;
        if (cursor < rel32Locations.Count() && rel32Locations[cursor] == rva) {
            uint32_t value;
            if (!region.ReadU32(p, &value) ||
                !program.AddRel32(program.Rel32LabelAt(rva + 4 + value)))
                return false;
            p += 4;
        } else {
            uint8_t byte;
            if (!region.ReadU8(p, &byte) || !program.AddByte(byte))
                return false;
            ++p;
        }
    }
    return true;
}

bool DisassemblerMacho::EmitBytes(uint64_t from, uint64_t to, DisassembledProgram &program) const
{
    const RegionReader region = Region();
    for (uint64_t p = from; p < to; ++p) {
        uint8_t byte;
        if (!region.ReadU8(p, &byte) || !program.AddByte(byte))
            return false;
    }
    return true;
}

} // namespace patchengine
