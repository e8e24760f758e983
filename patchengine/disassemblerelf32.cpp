/*
 * Checks a 32-bit ELF header, then turns the file into a program of plain byte runs, absolute
 * addresses and relative operands. ReadHeader must run first: it records where the section and
 * program header tables lie and shrinks length to the image's extent. DisassembleInto then checks
 * the section bodies and indexes segments and sections. It collects the absolute addresses named
 * by the subclass's relocations and the relative operands found by its scan, then walks the
 * sections in table order, emitting every byte up to length. The two location tables and the
 * cursors in EmitCursors are the state that the walk shares.
 */
#include "patchengine/disassemblerelf32.h"

#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <algorithm>
#include <new>

namespace patchengine {

namespace {

constexpr uint32_t kFileHeaderSize = 52;
constexpr uint32_t kSectionHeaderSize = 40;
// Program headers are read 32 bytes apart whatever e_phentsize says.
constexpr uint32_t kProgramHeaderSize = 32;
// REL entries are read 8 bytes apart whatever sh_entsize says.
constexpr uint32_t kRelocationSize = 8;
constexpr uint32_t kElfMagic = 0x464C457F; // 0x7F 'E' 'L' 'F', little-endian

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_INIT_ARRAY = 14;
constexpr uint32_t SHT_FINI_ARRAY = 15;
constexpr uint32_t PT_LOAD = 1;

// The end is summed in 64 bits so that it cannot wrap: with sh_offset 0xFFFFFFF0 and sh_size 0x20
// the end is 0x100000010, not 0x10.
bool InSection(uint32_t offset, const Elf32SectionHeader &section)
{
    return section.sh_offset <= offset && offset < uint64_t{section.sh_offset} + section.sh_size;
}

} // namespace

DisassemblerElf32::DisassemblerElf32(const uint8_t *start, uint32_t length)
    : Disassembler(start, length)
{
}

DisassemblerElf32::~DisassemblerElf32() = default;

bool DisassemblerElf32::ReadHeader()
{
    // After this check all nine header reads below lie inside the region, so their results are not
    // tested.
    if (length < kFileHeaderSize)
        return Reject("Too small");
    // The whole file header lies inside the region from here on.
    const RegionReader region = Region();
    uint32_t magic = 0, e_version = 0, e_phoff = 0, e_shoff = 0;
    uint16_t e_type = 0, e_machine = 0, e_phnum = 0, e_shentsize = 0, e_shnum = 0;
    region.ReadU32(0, &magic);
    region.ReadU16(16, &e_type);
    region.ReadU16(18, &e_machine);
    region.ReadU32(20, &e_version);
    region.ReadU32(28, &e_phoff);
    region.ReadU32(32, &e_shoff);
    region.ReadU16(44, &e_phnum);
    region.ReadU16(46, &e_shentsize);
    region.ReadU16(48, &e_shnum);

    if (magic != kElfMagic)
        return Reject("No Magic Number");
    // The two types the message names; any other e_type is refused.
    if (e_type != 2 && e_type != 3)
        return Reject("Not an executable file or shared library");
    if (e_machine != ElfMachine())
        return Reject("Not a supported architecture");
    if (e_version != 1)
        return Reject("Unknown file version");
    if (e_shentsize != kSectionHeaderSize)
        return Reject("Unexpected section header size");
    // An offset at or past the end is refused even when the table has no entries.
    if (e_shoff >= length)
        return Reject("Out of bounds section header table offset");
    if (!region.ContainsTable(e_shoff, e_shnum, kSectionHeaderSize))
        return Reject("Out of bounds section header table");
    if (e_phoff >= length)
        return Reject("Out of bounds program header table offset");
    if (!region.ContainsTable(e_phoff, e_phnum, kProgramHeaderSize))
        return Reject("Out of bounds program header table");

    // The table pointers are stored only after both tables are known to lie in the region, which
    // SectionHeader and ProgramHeader rely on.
    header = start;
    sectionHeaders = PointerAt(e_shoff);
    sectionCount = e_shnum;
    programHeaders = PointerAt(e_phoff);
    programHeaderCount = e_phnum;
    // ShrinkLength ignores an extent larger than the region, so length never grows.
    ShrinkLength(ComputeImageExtent(e_shoff, e_phoff));
    return Accept();
}

Elf32SectionHeader DisassemblerElf32::SectionHeader(uint32_t index) const
{
    // ReadHeader checked that the whole table lies inside the region.
    const RegionReader table(sectionHeaders, sectionCount * kSectionHeaderSize);
    // 64-bit so that index times 40 cannot wrap; the record starts zeroed and only the five fields
    // used are read.
    const uint64_t at = uint64_t{index} * kSectionHeaderSize;
    Elf32SectionHeader section = {};
    table.ReadU32(at + 4, &section.sh_type);
    table.ReadU32(at + 12, &section.sh_addr);
    table.ReadU32(at + 16, &section.sh_offset);
    table.ReadU32(at + 20, &section.sh_size);
    table.ReadU32(at + 36, &section.sh_entsize);
    return section;
}

Elf32ProgramHeader DisassemblerElf32::ProgramHeader(uint32_t index) const
{
    // ReadHeader checked that the whole table lies inside the region.
    const RegionReader table(programHeaders, programHeaderCount * kProgramHeaderSize);
    // Same as SectionHeader, with 32-byte records.
    const uint64_t at = uint64_t{index} * kProgramHeaderSize;
    Elf32ProgramHeader segment = {};
    table.ReadU32(at + 0, &segment.p_type);
    table.ReadU32(at + 4, &segment.p_offset);
    table.ReadU32(at + 8, &segment.p_vaddr);
    table.ReadU32(at + 16, &segment.p_filesz);
    table.ReadU32(at + 20, &segment.p_memsz);
    return segment;
}

uint32_t DisassemblerElf32::ComputeImageExtent(uint32_t e_shoff, uint32_t e_phoff) const
{
    // 32-bit arithmetic that wraps: the extent is stored with the region it
    // describes, so it must come out as it always has.
    uint32_t extent = 0;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        // NOBITS sections take no bytes in the file, so they do not extend it. For example, a
        // section at 0x400 of size 0x100 gives 0x500.
        if (section.sh_type != SHT_NOBITS)
            extent = std::max(extent, section.sh_offset + section.sh_size);
    }
    for (uint32_t i = 0; i < programHeaderCount; ++i) {
        const Elf32ProgramHeader segment = ProgramHeader(i);
        extent = std::max(extent, segment.p_offset + segment.p_filesz);
    }
    // The header tables count too: 10 section headers at 0x600 reach 0x600 + 400 = 0x790.
    extent = std::max(extent, e_shoff + kSectionHeaderSize * sectionCount);
    extent = std::max(extent, e_phoff + kProgramHeaderSize * programHeaderCount);
    return extent;
}

bool DisassemblerElf32::DisassembleInto(DisassembledProgram &program)
{
    // Set unless ReadHeader ended with Accept, which clears it.
    if (failureText)
        return false;
    // Every PROGBITS and REL body is scanned or emitted; one that is not
    // inside the region, a REL section whose entry count is undefined or
    // would run past its body, or bodies that together are larger than the
    // region cannot be disassembled.
    if (!CheckSectionBodies() || !IndexHeaders())
        return false;
    // Addresses in this program are used as they stand, with no base added.
    program.imageBase = 0;
    // Needs the segment and section indexes that IndexHeaders built.
    if (!CollectAbs32Locations())
        return false;
    if (!CollectRel32Locations() || !EmitFile(program))
        return false;
    // Labels are numbered only after every location has been emitted.
    program.AssignLabelIndexes();
    return true;
}

bool DisassemblerElf32::CheckSectionBodies() const
{
    const RegionReader region = Region();
    // Each section is scanned and emitted on its own, so sections that lie
    // over each other would make the work grow with their number rather than
    // with the file: together they may cover the region once.
    uint64_t covered = 0;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        if (section.sh_type != SHT_PROGBITS && section.sh_type != SHT_REL)
            continue;
        if (!region.Contains(section.sh_offset, section.sh_size))
            return false;
        // Entries are read 8 bytes apart, so a smaller entry size is refused; a zero would also
        // make the entry count undefined.
        if (section.sh_type == SHT_REL && section.sh_entsize < kRelocationSize)
            return false;
        covered += section.sh_size;
    }
    return covered <= region.Size();
}

bool DisassemblerElf32::IndexHeaders()
{
    for (uint32_t i = 0; i < programHeaderCount; ++i) {
        const Elf32ProgramHeader segment = ProgramHeader(i);
        // A segment maps the addresses that lie both in memory and in the file.
        if (!fileBackedSegments.Add(segment.p_vaddr, std::min(segment.p_memsz, segment.p_filesz)) ||
            !loadSegments.Add(segment.p_vaddr, segment.p_type == PT_LOAD ? segment.p_memsz : 0))
            return false;
    }
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        const bool counted = section.sh_type == SHT_PROGBITS || section.sh_type == SHT_REL;
        // One entry per section header, with zero length for the uncounted types, in table order.
        if (!progbitsAndRelSections.Add(section.sh_offset, counted ? section.sh_size : 0))
            return false;
    }
    return fileBackedSegments.Build() && loadSegments.Build() && progbitsAndRelSections.Build();
}

RegionReader DisassemblerElf32::SectionBody(const Elf32SectionHeader &section) const
{
    // PointerTo yields null when the body is not inside the region, which gives the empty reader.
    const uint8_t *body = Region().PointerTo(section.sh_offset, section.sh_size);
    return body ? RegionReader(body, section.sh_size) : RegionReader();
}

bool DisassemblerElf32::ReadRelocation(uint64_t offset, uint32_t *r_offset, uint32_t *r_info) const
{
    const RegionReader region = Region();
    // Checked first so that both reads lie inside the region.
    if (!region.Contains(offset, kRelocationSize))
        return false;
    return region.ReadU32(offset, r_offset) && region.ReadU32(offset + 4, r_info);
}

// The first program header in table order that maps rva to the file.
bool DisassemblerElf32::RvaToFileOffset(uint32_t rva, uint32_t *offset) const
{
    uint32_t index;
    if (!fileBackedSegments.FindFirst(rva, &index))
        return false;
    // Wraps modulo 2^32. With p_vaddr 0x8000, p_offset 0x1000 and rva 0x8010, the offset is
    // 0x1010.
    const Elf32ProgramHeader segment = ProgramHeader(index);
    *offset = rva - segment.p_vaddr + segment.p_offset;
    return true;
}

bool DisassemblerElf32::IsInLoadSegment(uint32_t rva) const
{
    return loadSegments.Holds(rva);
}

bool DisassemblerElf32::IsInProgbitsOrRelSection(uint32_t offset) const
{
    return progbitsAndRelSections.Holds(offset);
}

bool DisassemblerElf32::CollectAbs32Locations()
{
    // Cleared so that each call starts from an empty table.
    abs32Locations = GrowableTable<uint32_t>();
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        if (section.sh_type != SHT_REL)
            continue;
        // sh_entsize is at least 8 here, so the entries lie inside the body.
        const int32_t count = static_cast<int32_t>(section.sh_size / section.sh_entsize);
        // The count is sh_size / sh_entsize; for example, 24 bytes with an entry size of 8 give 3
        // entries, starting at sh_offset.
        for (int32_t entry = 0; entry < count; ++entry) {
            uint32_t r_offset, r_info, rva, offset;
            if (!ReadRelocation(section.sh_offset + uint64_t{kRelocationSize} * entry, &r_offset,
                                &r_info))
                return false;
            // Entries of other relocation kinds are skipped without failing.
            if (!RelocationEntryRVA(r_offset, r_info, &rva))
                continue;
            // Kept only when the address maps to the file and lands in a PROGBITS or REL section
            // body.
            if (!RvaToFileOffset(rva, &offset) || !IsInProgbitsOrRelSection(offset))
                continue;
            if (!abs32Locations.Append(rva))
                return false;
        }
    }
    // Ordered by rva, with duplicates kept; EmitFile turns this order into file offsets.
    std::sort(abs32Locations.begin(), abs32Locations.end());
    return true;
}

bool DisassemblerElf32::CollectRel32Locations()
{
    rel32Locations = GrowableTable<std::unique_ptr<TypedRVA>>();
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        if (section.sh_type == SHT_PROGBITS && !ScanRel32InSection(section))
            return false;
    }
    // Stable, so operands with the same rva keep the order in which the scan found them.
    std::stable_sort(rel32Locations.begin(), rel32Locations.end(),
                     [](const std::unique_ptr<TypedRVA> &a, const std::unique_ptr<TypedRVA> &b) {
                         return a->rva < b->rva;
                     });
    return true;
}

bool DisassemblerElf32::EmitPlainRegion(uint64_t a, uint64_t b, DisassembledProgram &program) const
{
    if (a >= b)
        return true;
    // PointerTo has confirmed that the run lies in the region, so its size fits 32 bits.
    const uint8_t *bytes = Region().PointerTo(a, b - a);
    return bytes && program.AddBytes(bytes, static_cast<uint32_t>(b - a));
}

bool DisassemblerElf32::EmitFile(DisassembledProgram &program)
{
    EmitCursors cursors;
    // These RVAs all mapped in CollectAbs32Locations. abs32Offsets keeps their rva order, and the
    // walk below consumes it from the front.
    for (uint32_t rva : abs32Locations) {
        uint32_t offset;
        if (!RvaToFileOffset(rva, &offset) || !cursors.abs32Offsets.Append(offset))
            return false;
    }
    // Each operand gets the file offset that EmitProgbitsSection compares with its position; an
    // operand that does not map fails the whole walk.
    for (std::unique_ptr<TypedRVA> &typed : rel32Locations) {
        if (!RvaToFileOffset(typed->rva, &typed->fileOffset))
            return false;
    }

    const GrowableTable<uint32_t> &offsets = cursors.abs32Offsets;
    uint64_t position = 0;
    // Sections are visited in table order. The gap before each one is emitted as bytes, and
    // nothing is emitted when sh_offset is at or behind position.
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Elf32SectionHeader section = SectionHeader(i);
        if (!EmitPlainRegion(position, section.sh_offset, program))
            return false;
        switch (section.sh_type) {
        case SHT_PROGBITS:
            if (!EmitProgbitsSection(section, cursors, program))
                return false;
            position = uint64_t{section.sh_offset} + section.sh_size;
            break;
        case SHT_REL:
            if (!EmitRelocationSection(section, program))
                return false;
            position = uint64_t{section.sh_offset} + section.sh_size;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Their addresses are left as bytes; the section's contents (if
            // any) follow as plain bytes with the next region.
            while (cursors.abs32 < offsets.Count() && InSection(offsets[cursors.abs32], section)) {
                logMessageStream(vexlog::LogLevel_DEBUG)
                    << "Skipping relocation entry for unsupported section: " << section.sh_type;
                ++cursors.abs32;
            }
            // position is not moved past the section, so its bytes are emitted as part of the next
            // gap.
            position = section.sh_offset;
            break;
        default:
            // Only logs; the cursor is not advanced here.
            if (cursors.abs32 < offsets.Count() && InSection(offsets[cursors.abs32], section))
                logMessageStream(vexlog::LogLevel_DEBUG)
                    << "Relocation address in unrecognized ELF section: " << section.sh_type;
            position = section.sh_offset;
            break;
        }
    }
    // The tail after the last section up to the shrunk length.
    if (!EmitPlainRegion(position, length, program))
        return false;
    // An address passed over without being emitted would be lost.
    return cursors.abs32 == offsets.Count();
}

bool DisassemblerElf32::EmitProgbitsSection(const Elf32SectionHeader &section, EmitCursors &cursors,
                                            DisassembledProgram &program)
{
    // Marks the section's start address before its contents.
    if (!program.AddOrigin(section.sh_addr))
        return false;
    const GrowableTable<uint32_t> &offsets = cursors.abs32Offsets;
    uint64_t pos = section.sh_offset;
    const uint64_t end = uint64_t{section.sh_offset} + section.sh_size;
    while (pos < end) {
        const bool haveAbs32 = cursors.abs32 < offsets.Count();
        // An address behind pos was passed over, for example inside an operand just emitted or out
        // of file order, so the walk fails rather than drop it.
        if (haveAbs32 && offsets[cursors.abs32] < pos)
            return false;
        // Operands behind pos, such as ones overlapped by an absolute address, are skipped.
        while (cursors.rel32 < rel32Locations.Count() &&
               rel32Locations[cursors.rel32]->fileOffset < pos)
            ++cursors.rel32;
        TypedRVA *rel32 =
            cursors.rel32 < rel32Locations.Count() ? rel32Locations[cursors.rel32].get() : nullptr;

        // next is the first position at which something other than plain bytes starts.
        uint64_t next = end;
        if (haveAbs32)
            next = std::min<uint64_t>(offsets[cursors.abs32], end);
        // A relative operand that would run into the next address or past
        // the section is left as bytes.
        if (rel32 && next > uint64_t{rel32->fileOffset} + 3)
            next = rel32->fileOffset;
        if (next > pos) {
            if (!EmitPlainRegion(pos, next, program))
                return false;
            pos = next;
        } else if (haveAbs32 && offsets[cursors.abs32] == pos) {
            // The 4 stored bytes are the absolute target address; a label must exist or be made
            // for it.
            uint32_t target;
            if (!Region().ReadU32(pos, &target))
                return false;
            // Checked before a relative operand at the same position, so the absolute address
            // wins.
            Label *label = program.Abs32LabelAt(target);
            if (!label || !program.AddAbs32(label))
                return false;
            pos += 4;
            ++cursors.abs32;
        } else if (rel32 && rel32->fileOffset == pos) {
            // The operand's address is pos converted by the section's address-to-offset
            // difference, plus relativeTarget, wrapping modulo 2^32.
            const uint32_t target = static_cast<uint32_t>(pos) +
                                    (section.sh_addr - section.sh_offset) + rel32->relativeTarget;
            if (!rel32->EmitInto(program, target))
                return false;
            // The subclass decides how many bytes the operand covers.
            pos += rel32->OperandSize();
            ++cursors.rel32;
        } else {
            return false; // next <= pos only ever stops at a location
        }
    }
    // Emits whatever bytes remain before the section's end.
    return EmitPlainRegion(pos, end, program);
}

} // namespace patchengine
