// The common part of the 64-bit little-endian ELF disassemblers: the header
// check, the absolute locations named by relative relocations and the walk
// over the file section by section. A machine class decides which
// relocations count, how a relocation section is emitted and how relative
// operands are found in code.
//
// Addresses in the program are 32-bit RVAs (the image base is 0), so a
// segment or section above 4 GiB holds none of them.
#pragma once

#include "patchengine/disassembler.h"
#include "patchengine/growabletable.h"
#include "patchengine/rangeindex.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace patchengine {

class DisassemblerElf64 : public Disassembler
{
public:
    // A relative operand found in code: the RVA of its bytes, where it
    // points and, once mapped, its place in the file. Kept by value, since
    // a large executable holds hundreds of thousands of them; the machine
    // class reads and emits them.
    struct TypedRVA
    {
        uint32_t rva;
        uint32_t relativeTarget; // target = rva + relativeTarget, modulo 2^32
        uint32_t fileOffset;
    };
    static constexpr uint32_t kUnmapped = 0xFFFFFFFF;

    // The fields of a section header that are read.
    struct SectionHeader
    {
        uint32_t sh_type;
        uint64_t sh_addr;
        uint64_t sh_offset;
        uint64_t sh_size;
        uint64_t sh_entsize;
    };

    // The fields of a program header that are read.
    struct ProgramHeader
    {
        uint32_t p_type;
        uint64_t p_offset;
        uint64_t p_vaddr;
        uint64_t p_filesz;
        uint64_t p_memsz;
    };

    ~DisassemblerElf64() override = default;

    ExecutableKind GetExecutableKind() const override = 0;
    bool ReadHeader() override;
    bool DisassembleInto(DisassembledProgram &program) override;

    // The labels of relative operands are made all at once before the
    // instructions, where the program allows it; false makes each as its
    // operand is emitted. Both give the same program; for tests that
    // compare them.
    void SetLabelsAhead(bool ahead) { m_labelsAhead = ahead; }
    // Labels made ahead are made beside the emit from this many operands on,
    // when the program may use more than one thread; for tests that compare
    // that with making them before it.
    void SetLabelsBesideFrom(uint32_t operands) { m_labelsBesideFrom = operands; }
    // Large code sections are scanned, and many operands mapped to their
    // file offsets, in shares, with the same result as in one. For tests
    // that compare the two: the code sections' bytes laid end to end, and
    // the operands, in this many shares (at most 8; 1 does all at once), or
    // 0 for the choice by size and the program's threads.
    void SetScanShares(int shares) { m_scanShares = shares; }

protected:
    static constexpr uint32_t SHT_PROGBITS = 1;
    static constexpr uint32_t SHT_NOBITS = 8;
    static constexpr uint32_t SHT_REL = 9;
    static constexpr uint32_t SHT_INIT_ARRAY = 14;
    static constexpr uint32_t SHT_FINI_ARRAY = 15;
    static constexpr uint32_t PT_LOAD = 1;

    DisassemblerElf64(const uint8_t *start, uint32_t length) : Disassembler(start, length) {}

    virtual uint16_t ElfMachine() const = 0;
    // True, with *rva, when the entry is the machine's relative relocation.
    virtual bool RelocationEntryRVA(uint64_t r_offset, uint64_t r_info, uint32_t *rva) const = 0;
    virtual bool EmitRelocationSection(const SectionHeader &section,
                                       DisassembledProgram &program) = 0;
    // Appends the relative operands of the section to rel32Runs.
    virtual bool ScanRel32InSection(const SectionHeader &section) = 0;
    // Appends the instruction of a relative operand whose label is label,
    // with this use counted already.
    virtual bool EmitRel32(const TypedRVA &operand, Label *label, DisassembledProgram &program) = 0;
    virtual uint16_t OperandSize(const TypedRVA &operand) const = 0;
    // The same as ScanRel32InSection for each of the count sections in
    // turn, which a machine class may do all at once.
    virtual bool ScanRel32InSections(const SectionHeader *sections, size_t count);

    // The file range that is walked or emitted for a section: the low halves
    // of sh_offset and sh_size, with a 64-bit end that never wraps back into
    // the file.
    static uint64_t SectionStart(const SectionHeader &section);
    static uint64_t SectionEnd(const SectionHeader &section);
    // A reader over the section's bytes in the file, or false when they do
    // not lie inside the region.
    bool SectionBody(const SectionHeader &section, RegionReader *body) const;
    // Some PT_LOAD segment spans rva in memory.
    bool IsInLoadSegment(uint32_t rva) const;
    // Appends [from, to) as one byte run; nothing when from >= to, false
    // when the run does not lie inside the region.
    bool EmitPlainRegion(uint64_t from, uint64_t to, DisassembledProgram &program) const;

    const uint8_t *header = nullptr;
    const uint8_t *sectionHeaders = nullptr;
    uint16_t sectionCount = 0;
    const uint8_t *programHeaders = nullptr;
    uint16_t programHeaderCount = 0;
    GrowableTable<uint32_t> abs32Locations;
    // What the scans found, in the order found: operands[from] on of each
    // run.
    struct Rel32Run
    {
        std::vector<TypedRVA> operands;
        size_t from = 0;
    };
    std::vector<Rel32Run> rel32Runs;
    // The runs after the last scan, read as one list without copying them
    // together. Reads go mostly forward, so the run of the last read is
    // tried first.
    class Rel32List
    {
    public:
        // Takes the runs; false when they hold too many operands or memory
        // is short.
        bool Take(std::vector<Rel32Run> *runs);
        uint32_t Count() const { return m_count; }
        const TypedRVA &operator[](uint32_t i) const { return At(i, &m_last); }
        // The same with the caller's own record of the last run read, for a
        // reader on another thread.
        const TypedRVA &At(uint32_t i, size_t *last) const
        {
            if (i < m_starts[*last] || i >= m_starts[*last + 1])
                *last = static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), i) -
                                            m_starts.begin() - 1);
            const Rel32Run &run = m_runs[*last];
            return run.operands[run.from + (i - m_starts[*last])];
        }
        // Stable, so that overlapping sections give the same program every
        // time; false when memory is short.
        bool SortByRva();
        // Calls visit(operand) for each operand in order while it returns
        // true; whether it did for all.
        template <typename Visit> bool ForEach(Visit visit) { return ForEachIn(0, m_count, visit); }
        // The same for operands [begin, end); touches nothing shared, so
        // that threads may visit parts of the list side by side.
        template <typename Visit> bool ForEachIn(uint32_t begin, uint32_t end, Visit visit)
        {
            if (begin >= end)
                return true;
            auto r = static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), begin) -
                                         m_starts.begin() - 1);
            for (uint32_t i = begin; i < end; ++r) {
                Rel32Run &run = m_runs[r];
                TypedRVA *operand = run.operands.data() + run.from + (i - m_starts[r]);
                for (const uint32_t stop = std::min(end, m_starts[r + 1]); i < stop; ++i, ++operand)
                    if (!visit(*operand))
                        return false;
            }
            return true;
        }

    private:
        std::vector<Rel32Run> m_runs;
        std::vector<uint32_t> m_starts{0}; // run k holds [m_starts[k], m_starts[k + 1])
        uint32_t m_count = 0;
        mutable size_t m_last = 0;
    };
    Rel32List rel32Locations;
    // What SetScanShares asked for.
    int m_scanShares = 0;
    // The most threads that the disassembly uses at once.
    int m_threads = 1;

private:
    struct Cursors
    {
        uint32_t abs32 = 0;
        uint32_t rel32 = 0;
    };

    bool ReadSectionHeader(uint32_t index, SectionHeader *section) const;
    bool ReadProgramHeader(uint32_t index, ProgramHeader *segment) const;
    uint64_t ComputeImageExtent() const;
    bool SectionsFitTheRegion() const;
    bool IndexSegments();
    // The segment that the last RVA was mapped through, and the RVAs
    // [low, high) that map through it too.
    struct SegmentHit
    {
        uint64_t low = 1;
        uint64_t high = 0;
        uint32_t rvaToOffset = 0;
    };
    // The file offset of rva through the first segment that holds it in
    // its file-backed part. With last, an RVA near the one before it is
    // mapped without a lookup.
    bool RVAToFileOffset(uint32_t rva, uint32_t *offset) const;
    bool RVAToFileOffset(uint32_t rva, uint32_t *offset, SegmentHit *last) const;
    bool CollectAbs32Locations();
    bool CollectRel32Locations();
    // Gives every operand its file offset and puts the list in RVA order;
    // false when an operand's RVA has no place in the file.
    bool MapRel32Offsets();
    bool EmitFile(DisassembledProgram &program);
    // (*labels)[k] is operand k's label as an integer (none: 0).
    bool MakeRel32LabelsAhead(DisassembledProgram &program, std::vector<uint64_t> *labels) const;
    // Where an emitted operand's label comes from: looked up as it is
    // emitted, taken from the labels made ahead, or left to be put in its
    // place once they are made (DisassembledProgram::Rel32LabelPlace).
    enum class LabelSource
    {
        LookUp,
        Ahead,
        Place
    };
    // From this many operands on, the labels are made beside the emit.
    static constexpr uint32_t kLabelsBesideFrom = 1u << 14;
    uint32_t m_labelsBesideFrom = kLabelsBesideFrom;
    // The instructions of every section and the regions between them.
    bool EmitSections(const GrowableTable<uint32_t> &abs32Offsets, LabelSource labels,
                      const std::vector<uint64_t> &labelsAhead, DisassembledProgram &program);
    bool EmitProgbitsSection(const SectionHeader &section,
                             const GrowableTable<uint32_t> &abs32Offsets, LabelSource labels,
                             const std::vector<uint64_t> &labelsAhead, Cursors *cursors,
                             DisassembledProgram &program);

    // The lookups behind RVAToFileOffset and IsInLoadSegment, built once
    // the headers are known good.
    RangeIndex fileBackedSegments;
    RangeIndex loadSegments;
    bool m_labelsAhead = true;
};

} // namespace patchengine
