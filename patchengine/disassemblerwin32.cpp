/*
 * Turns a Windows PE image into a DisassembledProgram. ReadHeader checks the DOS header, the PE
 * header, the optional header, nine data directories and the section table, and keeps the
 * sections. DisassembleInto works only after ReadHeader, and returns false at once when
 * failureText is set. It collects absolute-address RVAs from the base-relocation table and
 * relative-operand RVAs from a scan of the ".text" sections, keeping both lists ascending. It then
 * walks the file in raw-data order, emitting plain bytes, origins, abs32 and rel32 references, and
 * one relocation-table op. Kind chooses the relocation type and the extra RIP-relative forms of
 * x86-64.
 */
#include "patchengine/disassemblerwin32.h"

#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <algorithm>
#include <cstring>

namespace patchengine {

namespace {

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kMagicPE32 = 0x10B;
constexpr uint16_t kMagicPE32Plus = 0x20B;
constexpr uint32_t kRelocAbsolute = 0; // padding entry
constexpr uint32_t kRelocHighLow = 3;  // 32-bit address
constexpr uint32_t kRelocDir64 = 10;   // 64-bit address

// The directories the header check reads, in slot order.
constexpr uint32_t kDirectoryIndexes[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};

// Moves a cursor over an ascending list past every entry below value.
template <typename Cursor> Cursor SkipBelow(Cursor cursor, Cursor end, uint32_t value)
{
    // The current entry is checked first, so a cursor already at or past value costs one
    // comparison; only otherwise is the rest of the list binary-searched.
    if (cursor != end && *cursor < value)
        cursor = std::lower_bound(cursor + 1, end, value);
    return cursor;
}

} // namespace

template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::ReadHeader()
{
    const RegionReader region = Region();
    const uint64_t regionLength = region.Size();

    // 64 bytes is the DOS header, whose field at 0x3C gives the PE header's offset.
    if (length < 64)
        return Reject("Too small");
    uint16_t mz = 0;
    // "MZ" read as a little-endian 16-bit value.
    if (!region.ReadU16(0, &mz) || mz != ('Z' << 8 | 'M'))
        return Reject("Not MZ");

    uint32_t peOffset = 0;
    // The offset must be nonzero and inside the file, and must leave room for the 4-byte signature
    // and the 20-byte file header.
    if (!region.ReadU32(0x3C, &peOffset) || peOffset >= length || peOffset == 0 ||
        uint64_t{peOffset} + 24 >= regionLength)
        return Reject("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return Reject("Misaligned PE header");
    uint32_t signature = 0;
    // "PE" followed by two zero bytes, read little-endian.
    if (!region.ReadU32(peOffset, &signature) || signature != 0x00004550)
        return Reject("no PE signature");

    // The 24 bytes of the PE header lie inside the region (checked above).
    region.ReadU16(uint64_t{peOffset} + 6, &sectionCount);
    // Offsets 6 and 20 from the signature are the section count and the optional header's size in
    // the file header.
    region.ReadU16(uint64_t{peOffset} + 20, &optionalHeaderSize);
    optionalHeader = peOffset + 24;
    // The optional header must end strictly before the end of the region.
    if (uint64_t{optionalHeader} + optionalHeaderSize >= regionLength)
        return Reject("optional header past end of file");
    if (optionalHeaderSize < 2)
        return Reject("optional header no magic");
    uint16_t magic = 0;
    region.ReadU16(optionalHeader, &magic);
    // The data directories start 96 bytes into a PE32 optional header and 112 bytes into a PE32+
    // one. Their count is the 4-byte field just before them.
    if (magic == kMagicPE32) {
        isPE32Plus = false;
        dataDirectoryStart = 96;
    } else if (magic == kMagicPE32Plus) {
        isPE32Plus = true;
        dataDirectoryStart = 112;
    } else {
        return Reject("unrecognized magic");
    }
    if (optionalHeaderSize < dataDirectoryStart)
        return Reject("optional header too short");

    // Inside the optional header, which lies inside the region.
    if (isPE32Plus) {
        // The image base is 8 bytes at offset 24 in PE32+, and 4 bytes at offset 28 in PE32.
        region.ReadU64(uint64_t{optionalHeader} + 24, &imageBase);
    } else {
        uint32_t imageBase32 = 0;
        region.ReadU32(uint64_t{optionalHeader} + 28, &imageBase32);
        imageBase = imageBase32;
    }
    // SizeOfImage sits at offset 56 in both formats. It later bounds the data-directory sizes and
    // the scan targets.
    region.ReadU32(uint64_t{optionalHeader} + 56, &sizeOfImage);
    region.ReadU32(uint64_t{optionalHeader} + dataDirectoryStart - 4, &dataDirectoryCount);
    // Every directory is read, so that any malformed one refuses the image.
    bool directoriesRead = true;
    // Slot i holds directory kDirectoryIndexes[i], so slot 4 holds directory 5, the base
    // relocations.
    for (uint32_t slot = 0; slot < kDirectoryCount; ++slot)
        directoriesRead &= ReadDataDirectory(kDirectoryIndexes[slot], &dataDirectories[slot]);
    if (!directoriesRead)
        return Reject("malformed data directory");

    // The table follows the optional header at its declared size, not at the end of the
    // directories that were read.
    sectionTable = optionalHeader + optionalHeaderSize;
    if (!region.ContainsTable(sectionTable, sectionCount, kSectionHeaderSize))
        return Reject("section table outside image");
    uint64_t extent = 0;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const Section s = ReadSectionHeader(i);
        if (!sections.Append(s))
            return Reject("out of memory");
        hasTextSection |= s.isText;
        // Only raw data is ever read; a section without any may point anywhere.
        if (s.SizeOfRawData != 0 && !region.Contains(s.PointerToRawData, s.SizeOfRawData))
            return Reject("section outside image");
        // The largest end of raw data. For example, sections at 0x400 of size 0x200 and at 0x600
        // of size 0x1000 give 0x1600. This, clamped to 32 bits, goes to ShrinkLength.
        extent = std::max(extent, uint64_t{s.PointerToRawData} + s.SizeOfRawData);
    }
    ShrinkLength(static_cast<uint32_t>(std::min<uint64_t>(extent, UINT32_MAX)));

    // The kind is checked only after the whole table has been read and checked.
    if (Kind == WIN_32_X86 && isPE32Plus)
        return Reject("64 bit executables are not supported by this disassembler");
    if (Kind == WIN_32_X64 && !isPE32Plus)
        return Reject("32 bit executables are not supported by this disassembler");
    if (!hasTextSection)
        return Reject("Resource-only executables are not yet supported");
    return Accept();
}

// Reads directory index from the optional header into *directory. An index at or past the declared
// count yields an empty directory, not an error.
template <ExecutableKind Kind>
bool DisassemblerWin32<Kind>::ReadDataDirectory(uint32_t index, DataDirectory *directory)
{
    // The count is compared as a signed number: a "negative" one reads nothing.
    if (static_cast<int32_t>(index) >= static_cast<int32_t>(dataDirectoryCount)) {
        *directory = DataDirectory();
        return true;
    }
    // Each entry is 8 bytes. For example, directory 5 of a PE32 image lies at 96 + 40 = 136, which
    // must be below optionalHeaderSize.
    const uint32_t position = dataDirectoryStart + 8 * index;
    if (position >= optionalHeaderSize)
        return Reject("number of data directories inconsistent");
    const uint64_t offset = uint64_t{optionalHeader} + position;
    DataDirectory read;
    // The entry must end strictly before the end of the region.
    if (offset + 8 >= Region().Size() || !Region().ReadU32(offset, &read.VirtualAddress) ||
        !Region().ReadU32(offset + 4, &read.Size))
        return Reject("data directory outside image");
    if (read.Size > sizeOfImage)
        return Reject("data directory size too big");
    *directory = read;
    return true;
}

// Header layout: an 8-byte name at 0, then VirtualSize at 8, VirtualAddress at 12, SizeOfRawData
// at 16 and PointerToRawData at 20.
template <ExecutableKind Kind>
typename DisassemblerWin32<Kind>::Section
DisassemblerWin32<Kind>::ReadSectionHeader(uint32_t i) const
{
    // ReadHeader made sure that the whole table lies inside the region.
    const RegionReader region = Region();
    const uint64_t header = sectionTable + uint64_t{i} * kSectionHeaderSize;
    Section s;
    uint8_t name[6] = {};
    for (uint32_t k = 0; k < sizeof name; ++k)
        region.ReadU8(header + k, &name[k]);
    // Six bytes take in the terminating zero, so ".textbss" or ".text1" does not match.
    s.isText = std::memcmp(name, ".text", sizeof name) == 0;
    region.ReadU32(header + 8, &s.VirtualSize);
    region.ReadU32(header + 12, &s.VirtualAddress);
    region.ReadU32(header + 16, &s.SizeOfRawData);
    region.ReadU32(header + 20, &s.PointerToRawData);
    return s;
}

// Maps rva through the first section in table order whose virtual range holds it. The unsigned
// subtraction wraps for an rva below VirtualAddress, so one comparison tests both ends. For
// example, VA 0x1000, VirtualSize 0x500 and rva 0x1200 give inSection 0x200.
template <ExecutableKind Kind>
bool DisassemblerWin32<Kind>::FileOffsetOfRVA(uint32_t rva, uint64_t *offset) const
{
    for (const Section &s : sections) {
        const uint32_t inSection = rva - s.VirtualAddress;
        if (inSection < s.VirtualSize) {
            // An rva in the part of the section beyond its raw data has no file offset.
            if (inSection >= s.SizeOfRawData)
                return false;
            *offset = uint64_t{s.PointerToRawData} + inSection;
            return true;
        }
    }
    // Outside every section, the RVAs 0 and 2 map to the same file offsets.
    if (rva == 0 || rva == 2) {
        *offset = rva;
        return true;
    }
    logMessageStream(vexlog::LogLevel_ERROR) << "REACHED UNREACHABLE";
    return false;
}

// Same wrapping test as above. It returns 0 when no section's raw data holds the offset, which
// cannot be told apart from RVA 0.
template <ExecutableKind Kind>
uint32_t DisassemblerWin32<Kind>::RVAOfFileOffset(uint32_t offset) const
{
    for (const Section &s : sections) {
        if (offset - s.PointerToRawData < s.SizeOfRawData)
            return s.VirtualAddress + (offset - s.PointerToRawData);
    }
    return 0;
}

// Sections without raw data are left out. The stable sort keeps table order among equal
// PointerToRawData, which decides ties in NextSectionInFile.
template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::SortSectionsInFileOrder()
{
    sectionsInFile = GrowableTable<Section>();
    for (const Section &s : sections)
        if (s.SizeOfRawData != 0 && !sectionsInFile.Append(s))
            return false;
    std::stable_sort(
        sectionsInFile.begin(), sectionsInFile.end(),
        [](const Section &a, const Section &b) { return a.PointerToRawData < b.PointerToRawData; });
    return true;
}

// Among the sections with raw data that starts at pos or later, the one that
// starts first (the earlier in the table on a tie).
template <ExecutableKind Kind>
bool DisassemblerWin32<Kind>::NextSectionInFile(uint64_t pos, Section *next) const
{
    const auto found =
        std::lower_bound(sectionsInFile.begin(), sectionsInFile.end(), pos,
                         [](const Section &s, uint64_t p) { return s.PointerToRawData < p; });
    if (found == sectionsInFile.end())
        return false;
    *next = *found;
    return true;
}

// The order matters. SkipBelow and the scan need abs32Locations ascending, and the scan and the
// emission need the file-order list. For x86, only the low 32 bits of the image base are kept.
template <ExecutableKind Kind>
bool DisassemblerWin32<Kind>::DisassembleInto(DisassembledProgram &program)
{
    if (failureText)
        return false;
    program.imageBase = Kind == WIN_32_X64 ? imageBase : (imageBase & 0xFFFFFFFF);
    if (!ParseBaseRelocations())
        return false;
    std::sort(abs32Locations.begin(), abs32Locations.end());
    if (!SortSectionsInFileOrder() || !CollectRel32Locations() || !EmitFile(program))
        return false;
    program.AssignLabelIndexes();
    return true;
}

// Each block is a 4-byte page RVA, a 4-byte block size, then 2-byte entries with the type in the
// top 4 bits and the page offset in the low 12. For example, entry 0x3123 in page 0x5000 is type 3
// at RVA 0x5123.
template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::ParseBaseRelocations()
{
    abs32Locations = GrowableTable<uint32_t>();
    const DataDirectory &relocs = dataDirectories[kBaseRelocationSlot];
    if (relocs.Size == 0)
        return true;
    const RegionReader region = Region();
    uint64_t directoryStart = 0;
    if (!FileOffsetOfRVA(relocs.VirtualAddress, &directoryStart) ||
        !region.Contains(directoryStart, relocs.Size))
        return Reject(".relocs outside image");
    // A directory of fewer than 9 bytes cannot hold a block header and one entry, so it yields no
    // places.
    if (relocs.Size < 9)
        return true;

    const uint32_t addressType = Kind == WIN_32_X86 ? kRelocHighLow : kRelocDir64;
    const uint64_t directoryEnd = directoryStart + relocs.Size;
    // Each block header lies inside the directory; a block may reach beyond
    // it, but not beyond the region.
    for (uint64_t block = directoryStart; block + 8 < directoryEnd;) {
        uint32_t pageRva = 0;
        uint32_t blockSize = 0;
        region.ReadU32(block, &pageRva);
        region.ReadU32(block + 4, &blockSize);
        if (blockSize < 8 || blockSize % 4 != 0)
            return Reject("unreasonable relocs block");
        // Together with Contains, this keeps every entry read inside the region.
        if (blockSize >= 0x80000000u || !region.Contains(block, blockSize))
            return Reject(".relocs block outside image");
        for (uint64_t entryAt = block + 8; entryAt < block + blockSize; entryAt += 2) {
            uint16_t entry = 0;
            region.ReadU16(entryAt, &entry);
            const uint32_t type = entry >> 12;
            if (type == kRelocAbsolute)
                continue;
            if (type != addressType)
                return Reject("unknown type of reloc");
            if (!abs32Locations.Append(pageRva + (entry & 0xFFF)))
                return false;
        }
        block += blockSize;
    }
    return true;
}

// Each step starts after the end of the previous section's raw data, so a section whose raw data
// starts inside an earlier one is not scanned. The final sort is needed because file order need
// not follow RVA order.
template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::CollectRel32Locations()
{
    rel32Locations = GrowableTable<uint32_t>();
    Section s;
    for (uint64_t pos = 0; pos < length && NextSectionInFile(pos, &s);
         pos = uint64_t{s.PointerToRawData} + s.SizeOfRawData) {
        if (!ScanTextSection(s))
            return false;
    }
    std::sort(rel32Locations.begin(), rel32Locations.end());
    return true;
}

// Scans one ".text" section byte by byte for opcodes that carry a 32-bit relative operand, and
// records the RVAs of the operands it accepts.
template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::ScanTextSection(const Section &s)
{
    if (!s.isText)
        return true;
    // Offsets below are relative to the section's raw data, which ReadHeader
    // found inside the region.
    const uint8_t *raw = Region().PointerTo(s.PointerToRawData, s.SizeOfRawData);
    if (!raw)
        return false;
    const RegionReader body(raw, s.SizeOfRawData);
    const uint32_t startRva = RVAOfFileOffset(s.PointerToRawData);
    const uint32_t endRva = startRva + s.VirtualSize;
    const DataDirectory &relocs = dataDirectories[kBaseRelocationSlot];
    auto abs32 = abs32Locations.begin();
    const auto abs32End = abs32Locations.end();

    const uint64_t size = s.SizeOfRawData;
    uint64_t p = 0;
    while (p < size) {
        const uint32_t rva = startRva + static_cast<uint32_t>(p);
        // The relocation table, if it lies in this section, is skipped whole.
        if (rva == relocs.VirtualAddress && relocs.Size != 0) {
            p += relocs.Size;
            continue;
        }
        const uint64_t remaining = size - p;
        uint8_t op[3] = {};
        for (uint32_t k = 0; k < 3; ++k)
            body.ReadU8(p + k, &op[k]);
        uint32_t operandAt = 0; // from p; 0: no candidate
        bool memoryForm = false;
        // The mask accepts both E8 and E9.
        if (remaining >= 5 && (op[0] & 0xFE) == 0xE8) {
            operandAt = 1; // call or jmp rel32
        } else if (remaining >= 6 && op[0] == 0x0F && (op[1] & 0xF0) == 0x80 &&
                   (op[1] & 0xFE) != 0x8A) {
            operandAt = 2; // jcc rel32
        } else if (Kind == WIN_32_X64 && remaining >= 6 && op[0] == 0xFF &&
                   (op[1] == 0x15 || op[1] == 0x25)) {
            operandAt = 2; // call or jmp through a RIP-relative pointer
            memoryForm = true;
        } else if (Kind == WIN_32_X64 && remaining >= 7 && (op[0] & 0xFE) == 0x48 &&
                   (op[1] == 0x8D || op[1] == 0x8B) && (op[2] & 0xC7) == 0x05) {
            operandAt = 3; // lea or mov with a RIP-relative operand
            memoryForm = true;
        }
        if (operandAt == 0) {
            ++p;
            continue;
        }

        const uint32_t r = rva + operandAt;
        // An operand that shares a byte with an absolute address is none.
        abs32 = SkipBelow(abs32, abs32End, r - 3);
        if (abs32 != abs32End && *abs32 < r + 4) {
            p += static_cast<uint32_t>(*abs32 + 4 - rva);
            continue;
        }
        uint32_t operand = 0;
        body.ReadU32(p + operandAt, &operand);
        // The target is the end of the operand plus the displacement, modulo 2^32.
        const uint32_t target = r + 4 + operand;
        const bool inCode = startRva <= target && target < endRva;
        // A branch must land inside this section's virtual range, while a memory form only has to
        // land inside the image. A rejected candidate advances p by one byte, so an opcode
        // starting inside it is still tried.
        if (target < sizeOfImage && (memoryForm || inCode)) {
            if (!rel32Locations.Append(r))
                return false;
            p += operandAt + 4;
        } else {
            ++p;
        }
    }
    return true;
}

// Bytes before each section's raw data go out as plain bytes. A section whose raw data starts
// before pos is skipped, as in CollectRel32Locations.
template <ExecutableKind Kind> bool DisassemblerWin32<Kind>::EmitFile(DisassembledProgram &program)
{
    const RegionReader region = Region();
    Section s;
    uint64_t pos = 0;
    while (pos < length && NextSectionInFile(pos, &s)) {
        // The bytes between sections, such as the headers, stay as they are.
        for (; pos < s.PointerToRawData; ++pos) {
            uint8_t byte = 0;
            if (!region.ReadU8(pos, &byte) || !program.AddByte(byte))
                return false;
        }
        const uint32_t end = s.PointerToRawData + s.SizeOfRawData;
        if (!EmitSectionRegion(s.PointerToRawData, end, program))
            return false;
        pos = end;
    }
    return true;
}

template <ExecutableKind Kind>
bool DisassemblerWin32<Kind>::EmitSectionRegion(uint32_t from, uint32_t to,
                                                DisassembledProgram &program)
{
    const RegionReader region = Region();
    // Each section starts with an origin, so RVAs need not follow file offsets.
    const uint32_t rva0 = RVAOfFileOffset(from);
    if (!program.AddOrigin(rva0))
        return false;
    const DataDirectory &relocs = dataDirectories[kBaseRelocationSlot];
    const uint32_t imageBaseLow = static_cast<uint32_t>(imageBase);
    auto abs32 = abs32Locations.begin();
    const auto abs32End = abs32Locations.end();
    auto rel32 = rel32Locations.begin();
    const auto rel32End = rel32Locations.end();

    uint64_t p = from;
    while (p < to) {
        const uint32_t r = rva0 + static_cast<uint32_t>(p - from);
        // The table op is emitted here. When the size is 0, the byte at this RVA is still emitted
        // below.
        if (r == relocs.VirtualAddress) {
            // The assembler writes the table here, rebuilt from the abs32 places.
            if (!program.AddPeRelocationTable())
                return false;
            if (relocs.Size != 0) {
                p += relocs.Size;
                continue;
            }
        }
        // An absolute reference takes precedence over a relative one at the same RVA.
        abs32 = SkipBelow(abs32, abs32End, r);
        if (abs32 != abs32End && *abs32 == r) {
            uint32_t value = 0;
            if (!region.ReadU32(p, &value) ||
                !program.AddAbs32(program.Abs32LabelAt(value - imageBaseLow)))
                return false;
            p += 4;
            continue;
        }
        rel32 = SkipBelow(rel32, rel32End, r);
        if (rel32 != rel32End && *rel32 == r) {
            uint32_t operand = 0;
            if (!region.ReadU32(p, &operand) ||
                !program.AddRel32(program.Rel32LabelAt(r + 4 + operand)))
                return false;
            p += 4;
            continue;
        }
        uint8_t byte = 0;
        if (!region.ReadU8(p, &byte) || !program.AddByte(byte))
            return false;
        ++p;
    }
    return true;
}

// These explicit instantiations match the header's extern declarations, so both kinds are compiled
// only in this file.
template class DisassemblerWin32<WIN_32_X86>;
template class DisassemblerWin32<WIN_32_X64>;

} // namespace patchengine
