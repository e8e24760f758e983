#include "patchengine/disassemblerelf64.h"

#include "patchengine/logmessagestream.h"
#include "patchengine/parallel.h"
#include "vexlog/log.h"

#include <algorithm>
#include <new>

namespace patchengine {

namespace {

constexpr uint32_t kFileHeaderSize = 64;
constexpr uint32_t kSectionHeaderSize = 64;
constexpr uint32_t kProgramHeaderSize = 56;
constexpr uint32_t kRelocationEntrySize = 16;
constexpr uint32_t kElfMagic = 0x464C457F; // 0x7F 'E' 'L' 'F'
// How many relative operands ahead of the one emitted its label is fetched.
constexpr uint32_t kLookAhead = 16;

uint32_t Low32(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

// offset lies in [base, base + size), without forming the sum.
bool InRange(uint64_t offset, uint64_t base, uint64_t size)
{
    return offset >= base && offset - base < size;
}

bool FileOffsetInSection(uint32_t offset, const DisassemblerElf64::SectionHeader &section)
{
    return InRange(offset, section.sh_offset, section.sh_size);
}

} // namespace

bool DisassemblerElf64::ReadHeader()
{
    if (length < kFileHeaderSize)
        return Reject("Too small");
    const RegionReader region = Region();
    uint32_t magic = 0, e_version = 0;
    uint16_t e_type = 0, e_machine = 0, e_phnum = 0, e_shentsize = 0, e_shnum = 0;
    uint64_t e_phoff = 0, e_shoff = 0;
    region.ReadU32(0, &magic);
    region.ReadU16(16, &e_type);
    region.ReadU16(18, &e_machine);
    region.ReadU32(20, &e_version);
    region.ReadU64(32, &e_phoff);
    region.ReadU64(40, &e_shoff);
    region.ReadU16(56, &e_phnum);
    region.ReadU16(58, &e_shentsize);
    region.ReadU16(60, &e_shnum);

    if (magic != kElfMagic)
        return Reject("No Magic Number");
    if (e_type != 2 && e_type != 3)
        return Reject("Not an executable file or shared library");
    if (e_machine != ElfMachine())
        return Reject("Not a supported architecture");
    if (e_version != 1)
        return Reject("Unknown file version");
    if (e_shentsize != kSectionHeaderSize)
        return Reject("Unexpected section header size");
    // Both offsets are below length once checked, so the table ends cannot
    // overflow.
    if (e_shoff >= length)
        return Reject("Out of bounds section header table offset");
    if (e_shoff + uint64_t{kSectionHeaderSize} * e_shnum > length)
        return Reject("Out of bounds section header table");
    if (e_phoff >= length)
        return Reject("Out of bounds program header table offset");
    if (e_phoff + uint64_t{kProgramHeaderSize} * e_phnum > length)
        return Reject("Out of bounds program header table");

    header = start;
    sectionHeaders = PointerAt(Low32(e_shoff));
    sectionCount = e_shnum;
    programHeaders = PointerAt(Low32(e_phoff));
    programHeaderCount = e_phnum;
    ShrinkLength(Low32(ComputeImageExtent()));
    return Accept();
}

uint64_t DisassemblerElf64::SectionStart(const SectionHeader &section)
{
    return Low32(section.sh_offset);
}

uint64_t DisassemblerElf64::SectionEnd(const SectionHeader &section)
{
    return uint64_t{Low32(section.sh_offset)} + Low32(section.sh_size);
}

bool DisassemblerElf64::ReadSectionHeader(uint32_t index, SectionHeader *section) const
{
    const RegionReader table(sectionHeaders, uint32_t{sectionCount} * kSectionHeaderSize);
    const uint64_t at = uint64_t{index} * kSectionHeaderSize;
    return table.ReadU32(at + 4, &section->sh_type) && table.ReadU64(at + 16, &section->sh_addr) &&
           table.ReadU64(at + 24, &section->sh_offset) &&
           table.ReadU64(at + 32, &section->sh_size) &&
           table.ReadU64(at + 56, &section->sh_entsize);
}

bool DisassemblerElf64::ReadProgramHeader(uint32_t index, ProgramHeader *segment) const
{
    const RegionReader table(programHeaders, uint32_t{programHeaderCount} * kProgramHeaderSize);
    const uint64_t at = uint64_t{index} * kProgramHeaderSize;
    return table.ReadU32(at, &segment->p_type) && table.ReadU64(at + 8, &segment->p_offset) &&
           table.ReadU64(at + 16, &segment->p_vaddr) &&
           table.ReadU64(at + 32, &segment->p_filesz) && table.ReadU64(at + 40, &segment->p_memsz);
}

// The largest end of any table, section with file contents or segment.
// Unsigned 64-bit sums: a hostile field wraps instead of overflowing, and
// the caller keeps only the low half.
uint64_t DisassemblerElf64::ComputeImageExtent() const
{
    uint64_t extent = 0;
    SectionHeader section;
    for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &section); ++i)
        if (section.sh_type != SHT_NOBITS)
            extent = std::max(extent, section.sh_offset + section.sh_size);
    ProgramHeader segment;
    for (uint32_t i = 0; i < programHeaderCount && ReadProgramHeader(i, &segment); ++i)
        extent = std::max(extent, segment.p_offset + segment.p_filesz);
    extent = std::max(extent, static_cast<uint64_t>(sectionHeaders - start) +
                                  uint64_t{kSectionHeaderSize} * sectionCount);
    extent = std::max(extent, static_cast<uint64_t>(programHeaders - start) +
                                  uint64_t{kProgramHeaderSize} * programHeaderCount);
    return extent;
}

bool DisassemblerElf64::SectionBody(const SectionHeader &section, RegionReader *body) const
{
    const uint64_t size = SectionEnd(section) - SectionStart(section);
    const uint8_t *bytes = Region().PointerTo(SectionStart(section), size);
    if (!bytes)
        return false;
    *body = RegionReader(bytes, static_cast<uint32_t>(size));
    return true;
}

// Each code and relocation section is walked on its own, so sections that
// lie over each other would make the work grow with their number rather than
// with the file: together they may cover the region once.
bool DisassemblerElf64::SectionsFitTheRegion() const
{
    uint64_t covered = 0;
    SectionHeader section;
    for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &section); ++i)
        if (section.sh_type == SHT_PROGBITS || section.sh_type == SHT_REL)
            covered += SectionEnd(section) - SectionStart(section);
    return covered <= Region().Size();
}

bool DisassemblerElf64::IndexSegments()
{
    ProgramHeader segment;
    for (uint32_t i = 0; i < programHeaderCount && ReadProgramHeader(i, &segment); ++i) {
        // A segment maps the addresses that lie both in memory and in the file.
        if (!fileBackedSegments.Add(segment.p_vaddr, std::min(segment.p_memsz, segment.p_filesz)) ||
            !loadSegments.Add(segment.p_vaddr, segment.p_type == PT_LOAD ? segment.p_memsz : 0))
            return false;
    }
    return fileBackedSegments.Build() && loadSegments.Build();
}

bool DisassemblerElf64::IsInLoadSegment(uint32_t rva) const
{
    return loadSegments.Holds(rva);
}

bool DisassemblerElf64::RVAToFileOffset(uint32_t rva, uint32_t *offset) const
{
    SegmentHit none;
    return RVAToFileOffset(rva, offset, &none);
}

bool DisassemblerElf64::RVAToFileOffset(uint32_t rva, uint32_t *offset, SegmentHit *last) const
{
    if (rva < last->low || rva >= last->high) {
        uint32_t index;
        uint64_t low, high;
        ProgramHeader segment;
        if (!fileBackedSegments.FindFirst(rva, &index, &low, &high) ||
            !ReadProgramHeader(index, &segment))
            return false;
        // rva - p_vaddr + p_offset, modulo 2^32.
        *last = SegmentHit{low, high, Low32(segment.p_offset - segment.p_vaddr)};
    }
    *offset = rva + last->rvaToOffset;
    return true;
}

bool DisassemblerElf64::EmitPlainRegion(uint64_t from, uint64_t to,
                                        DisassembledProgram &program) const
{
    if (from >= to)
        return true;
    const uint8_t *bytes = Region().PointerTo(from, to - from);
    return bytes && program.AddBytes(bytes, static_cast<uint32_t>(to - from));
}

bool DisassemblerElf64::DisassembleInto(DisassembledProgram &program)
{
    if (failureText)
        return false;
    program.imageBase = 0;
    m_threads = program.Threads();
    if (!SectionsFitTheRegion() || !IndexSegments() || !CollectAbs32Locations() ||
        !CollectRel32Locations() || !EmitFile(program))
        return false;
    program.AssignLabelIndexes();
    return true;
}

// The relative relocations whose place has file contents inside a section
// that is emitted with its relocations (PROGBITS or REL). Entries lie 16
// bytes apart whatever sh_entsize says; a section whose entry size is below
// that, or whose entries do not lie inside the region, fails the
// disassembly rather than being read past its end or divided by zero.
bool DisassemblerElf64::CollectAbs32Locations()
{
    abs32Locations = GrowableTable<uint32_t>();
    SectionHeader relocations;
    for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &relocations); ++i) {
        if (relocations.sh_type != SHT_REL)
            continue;
        if (relocations.sh_entsize < kRelocationEntrySize)
            return false;
        const auto count =
            static_cast<int32_t>(Low32(relocations.sh_size / relocations.sh_entsize));
        if (count <= 0)
            continue;
        const uint8_t *entries =
            Region().PointerTo(SectionStart(relocations), uint64_t{kRelocationEntrySize} * count);
        if (!entries)
            return false;
        const RegionReader table(entries, kRelocationEntrySize * static_cast<uint32_t>(count));
        for (uint32_t k = 0; k < static_cast<uint32_t>(count); ++k) {
            uint64_t r_offset = 0, r_info = 0;
            table.ReadU64(uint64_t{k} * kRelocationEntrySize, &r_offset);
            table.ReadU64(uint64_t{k} * kRelocationEntrySize + 8, &r_info);
            uint32_t rva, offset;
            if (!RelocationEntryRVA(r_offset, r_info, &rva) || !RVAToFileOffset(rva, &offset))
                continue;
            SectionHeader holder;
            bool held = false;
            for (uint32_t j = 0; j < sectionCount && !held && ReadSectionHeader(j, &holder); ++j)
                held = (holder.sh_type == SHT_PROGBITS || holder.sh_type == SHT_REL) &&
                       FileOffsetInSection(offset, holder);
            if (held && !abs32Locations.Append(rva))
                return false;
        }
    }
    std::sort(abs32Locations.begin(), abs32Locations.end());
    return true;
}

bool DisassemblerElf64::ScanRel32InSections(const SectionHeader *sections, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!ScanRel32InSection(sections[i]))
            return false;
    return true;
}

// The list is put in RVA order as its operands are mapped.
bool DisassemblerElf64::CollectRel32Locations()
{
    rel32Runs.clear();
    std::vector<SectionHeader> code;
    try {
        SectionHeader section;
        for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &section); ++i)
            if (section.sh_type == SHT_PROGBITS)
                code.push_back(section);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return ScanRel32InSections(code.data(), code.size()) && rel32Locations.Take(&rel32Runs);
}

// Many operands are mapped in shares, each with its own segment hint, and
// each share checks the order of its operands, that before it included.
bool DisassemblerElf64::MapRel32Offsets()
{
    constexpr int kMaxShares = 8;
    // A share maps an operand in a few nanoseconds, and a helper thread
    // takes tens of microseconds to start: below this many operands a
    // share costs more than it saves.
    constexpr uint32_t kMinShareOperands = 1u << 15;
    const uint32_t count = rel32Locations.Count();
    const int shares = m_scanShares > 0
                           ? std::min(m_scanShares, kMaxShares)
                           : ShareCount(count, kMinShareOperands, m_threads, kMaxShares);
    struct Outcome
    {
        bool mapped = false;
        bool inOrder = false;
    };
    Outcome outcomes[kMaxShares];
    ParallelFor(m_threads, shares, [this, count, shares, &outcomes](int k) {
        const auto begin = static_cast<uint32_t>(uint64_t{count} * k / shares);
        const auto end = static_cast<uint32_t>(uint64_t{count} * (k + 1) / shares);
        size_t run = 0;
        uint32_t previous = begin == 0 ? 0 : rel32Locations.At(begin - 1, &run).rva;
        bool inOrder = true;
        SegmentHit last;
        outcomes[k].mapped = rel32Locations.ForEachIn(
            begin, end, [this, &previous, &inOrder, &last](TypedRVA &typed) {
                inOrder = inOrder && typed.rva >= previous;
                previous = typed.rva;
                return RVAToFileOffset(typed.rva, &typed.fileOffset, &last);
            });
        outcomes[k].inOrder = inOrder;
    });
    bool inOrder = true;
    for (int k = 0; k < shares; ++k) {
        if (!outcomes[k].mapped)
            return false;
        inOrder = inOrder && outcomes[k].inOrder;
    }
    // Sections in address order leave the list sorted already.
    return inOrder || rel32Locations.SortByRva();
}

bool DisassemblerElf64::Rel32List::Take(std::vector<Rel32Run> *runs)
{
    m_runs.clear();
    m_count = 0;
    m_last = 0;
    try {
        m_starts.assign(1, 0);
        for (Rel32Run &run : *runs) {
            const size_t size = run.operands.size() - run.from;
            if (size == 0)
                continue;
            if (size > GrowableTable<TypedRVA>::kMaxEntries - m_count)
                return false;
            m_count += static_cast<uint32_t>(size);
            m_starts.push_back(m_count);
            m_runs.push_back(std::move(run));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    runs->clear();
    return true;
}

bool DisassemblerElf64::Rel32List::SortByRva()
{
    // Sections in address order leave the list sorted already.
    uint32_t previous = 0;
    if (ForEach([&previous](const TypedRVA &operand) {
            const bool inOrder = operand.rva >= previous;
            previous = operand.rva;
            return inOrder;
        }))
        return true;
    Rel32Run all;
    try {
        all.operands.reserve(m_count);
        for (uint32_t i = 0; i < m_count; ++i)
            all.operands.push_back((*this)[i]);
        std::stable_sort(all.operands.begin(), all.operands.end(),
                         [](const TypedRVA &a, const TypedRVA &b) { return a.rva < b.rva; });
        std::vector<Rel32Run> one;
        one.push_back(std::move(all));
        return Take(&one);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool DisassemblerElf64::EmitFile(DisassembledProgram &program)
{
    // Both lists are sorted by RVA, so that neighbours mostly share a segment.
    GrowableTable<uint32_t> abs32Offsets;
    SegmentHit last;
    for (uint32_t rva : abs32Locations) {
        uint32_t offset;
        if (!RVAToFileOffset(rva, &offset, &last) || !abs32Offsets.Append(offset))
            return false;
    }
    if (!MapRel32Offsets())
        return false;

    // With threads to spare, many labels are made beside the emit, which
    // records its operands' places; the places then give way to the labels.
    // The two touch different parts of the program.
    std::vector<uint64_t> labelsAhead;
    LabelSource labels = LabelSource::LookUp;
    if (m_labelsAhead && abs32Offsets.Count() == 0 && program.Rel32Labels().empty()) {
        if (m_threads > 1 && rel32Locations.Count() >= m_labelsBesideFrom) {
            labels = LabelSource::Place;
            // Each operand makes itself and at most one instruction before
            // it, each section an origin and a region before and after it.
            const uint64_t most =
                2 * uint64_t{rel32Locations.Count()} + 3 * uint64_t{sectionCount} + 1;
            program.PrepareInstructions(
                static_cast<uint32_t>(std::min<uint64_t>(most, UINT32_MAX)));
        } else {
            labels = LabelSource::Ahead;
            if (!MakeRel32LabelsAhead(program, &labelsAhead))
                return false;
        }
    } else {
        // Code calls and jumps to the same targets many times over; three
        // operands a label is typical.
        program.ReserveRel32Labels(rel32Locations.Count() / 4);
    }

    bool emitted = false;
    bool labelsMade = true;
    const bool beside = labels == LabelSource::Place;
    ParallelFor(beside ? m_threads : 1, beside ? 2 : 1, [&](int k) {
        if (k == 0)
            emitted = EmitSections(abs32Offsets, labels, labelsAhead, program);
        else
            labelsMade = MakeRel32LabelsAhead(program, &labelsAhead);
    });
    if (!emitted)
        return false;
    return !beside || (labelsMade && program.PutRel32LabelsInPlace(labelsAhead));
}

bool DisassemblerElf64::EmitSections(const GrowableTable<uint32_t> &abs32Offsets,
                                     LabelSource labels, const std::vector<uint64_t> &labelsAhead,
                                     DisassembledProgram &program)
{
    uint64_t position = 0;
    Cursors cursors;
    const uint32_t abs32Count = abs32Offsets.Count();
    SectionHeader section;
    for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &section); ++i) {
        if (!EmitPlainRegion(position, SectionStart(section), program))
            return false;
        switch (section.sh_type) {
        case SHT_PROGBITS:
            if (!EmitProgbitsSection(section, abs32Offsets, labels, labelsAhead, &cursors, program))
                return false;
            position = SectionEnd(section);
            break;
        case SHT_REL:
            if (!EmitRelocationSection(section, program))
                return false;
            position = SectionEnd(section);
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            while (cursors.abs32 < abs32Count &&
                   FileOffsetInSection(abs32Offsets[cursors.abs32], section)) {
                logMessageStream(vexlog::LogLevel_DEBUG)
                    << "Skipping relocation entry for unsupported section: " << section.sh_type;
                ++cursors.abs32;
            }
            position = SectionStart(section);
            break;
        default:
            if (cursors.abs32 < abs32Count &&
                FileOffsetInSection(abs32Offsets[cursors.abs32], section))
                logMessageStream(vexlog::LogLevel_DEBUG)
                    << "Relocation address in unrecognized ELF section: " << section.sh_type;
            position = SectionStart(section);
            break;
        }
    }
    return EmitPlainRegion(position, length, program) && cursors.abs32 == abs32Count;
}

// Labels made in ascending RVA order lie in the map in the order that its
// walk needs, and an operand then finds its label by its place in the list
// instead of by a lookup. This follows the emit's walk over the code
// sections, which without absolute locations sees only the operands: an
// operand is emitted when it starts at or behind the position reached and
// ends inside its section; one that ends past the section's end stops the
// walk there. labels[k] is operand k's label, none for one passed over.
bool DisassemblerElf64::MakeRel32LabelsAhead(DisassembledProgram &program,
                                             std::vector<uint64_t> *labels) const
{
    const uint32_t count = rel32Locations.Count();
    try {
        // Each the target in the high half, the operand in the low one.
        std::vector<uint64_t> keys;
        keys.reserve(count);
        std::vector<uint64_t> other;
        other.reserve(count);
        uint32_t lowest = UINT32_MAX, highest = 0;
        uint32_t cursor = 0;
        // Its own record of the run read: the emit may read the list beside it.
        size_t run = 0;
        SectionHeader section;
        for (uint32_t i = 0; i < sectionCount && ReadSectionHeader(i, &section); ++i) {
            if (section.sh_type != SHT_PROGBITS)
                continue;
            const uint32_t offsetToRva = Low32(section.sh_addr) - Low32(section.sh_offset);
            uint64_t pos = SectionStart(section);
            const uint64_t end = SectionEnd(section);
            while (pos < end) {
                while (cursor < count && rel32Locations.At(cursor, &run).fileOffset < pos)
                    ++cursor;
                if (cursor == count ||
                    uint64_t{rel32Locations.At(cursor, &run).fileOffset} + 3 >= end)
                    break;
                const TypedRVA &typed = rel32Locations.At(cursor, &run);
                const uint32_t target = typed.fileOffset + offsetToRva + typed.relativeTarget;
                lowest = std::min(lowest, target);
                highest = std::max(highest, target);
                keys.push_back(uint64_t{target} << 32 | cursor);
                pos = uint64_t{typed.fileOffset} + OperandSize(typed);
                ++cursor;
            }
        }
        const size_t n = keys.size();
        other.resize(count);
        const uint32_t bits = n == 0 ? 0 : 32 - __builtin_clz((highest - lowest) | 1);
        if (SortByHighHalf(keys.data(), other.data(), n, lowest, bits) != keys.data())
            keys.swap(other);
        // The buffer left over takes the labels; an operand passed over
        // keeps none.
        other.resize(count);
        if (n < count)
            std::fill(other.begin(), other.end(), 0);
        // One label a target, its room made at once rather than by doubling.
        size_t targets = n == 0 ? 0 : 1;
        for (size_t k = 1; k < n; ++k)
            targets += (keys[k] >> 32) != (keys[k - 1] >> 32);
        program.ReserveRel32LabelsAbove(targets);
        for (size_t k = 0; k < n;) {
            const auto target = static_cast<uint32_t>(keys[k] >> 32);
            size_t next = k + 1;
            while (next < n && static_cast<uint32_t>(keys[next] >> 32) == target)
                ++next;
            Label *label = program.MakeRel32LabelAbove(target, static_cast<int32_t>(next - k));
            if (!label)
                return false;
            for (; k < next; ++k)
                other[static_cast<uint32_t>(keys[k])] = reinterpret_cast<uintptr_t>(label);
        }
        labels->swap(other);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool DisassemblerElf64::EmitProgbitsSection(const SectionHeader &section,
                                            const GrowableTable<uint32_t> &abs32Offsets,
                                            LabelSource labels,
                                            const std::vector<uint64_t> &labelsAhead,
                                            Cursors *cursors, DisassembledProgram &program)
{
    if (!program.AddOrigin(Low32(section.sh_addr)))
        return false;
    const uint32_t abs32Count = abs32Offsets.Count();
    const uint32_t rel32Count = rel32Locations.Count();
    // RVA of a file offset inside the section, modulo 2^32.
    const uint32_t offsetToRva = Low32(section.sh_addr) - Low32(section.sh_offset);
    uint64_t pos = SectionStart(section);
    const uint64_t end = SectionEnd(section);
    while (pos < end) {
        if (cursors->abs32 < abs32Count && abs32Offsets[cursors->abs32] < pos)
            return false;
        // The operand at the rel32 cursor, or none.
        const TypedRVA *typed = nullptr;
        for (; cursors->rel32 < rel32Count; ++cursors->rel32) {
            typed = &rel32Locations[cursors->rel32];
            if (typed->fileOffset >= pos)
                break;
            typed = nullptr;
        }

        uint64_t next = end;
        if (cursors->abs32 < abs32Count)
            next = std::min<uint64_t>(abs32Offsets[cursors->abs32], end);
        if (typed && next > uint64_t{typed->fileOffset} + 3)
            next = typed->fileOffset;

        if (next > pos) {
            if (!EmitPlainRegion(pos, next, program))
                return false;
            pos = next;
        } else if (cursors->abs32 < abs32Count && abs32Offsets[cursors->abs32] == pos) {
            uint32_t target;
            if (!Region().ReadU32(pos, &target) || !program.AddAbs32(program.Abs32LabelAt(target)))
                return false;
            pos += 4;
            ++cursors->abs32;
        } else if (typed && typed->fileOffset == pos) {
            Label *label;
            if (labels == LabelSource::Place) {
                label = DisassembledProgram::Rel32LabelPlace(cursors->rel32);
            } else if (labels == LabelSource::Ahead) {
                label =
                    reinterpret_cast<Label *>(static_cast<uintptr_t>(labelsAhead[cursors->rel32]));
            } else {
                // The labels are looked up all over memory; the one a few
                // operands ahead is asked for now.
                if (cursors->rel32 + kLookAhead < rel32Count) {
                    const TypedRVA &ahead = rel32Locations[cursors->rel32 + kLookAhead];
                    program.PrefetchRel32Label(ahead.fileOffset + offsetToRva +
                                               ahead.relativeTarget);
                }
                label = program.Rel32LabelAt(Low32(pos) + offsetToRva + typed->relativeTarget);
            }
            if (!EmitRel32(*typed, label, program))
                return false;
            pos += OperandSize(*typed);
            ++cursors->rel32;
        } else {
            return false;
        }
    }
    return EmitPlainRegion(pos, end, program);
}

} // namespace patchengine
