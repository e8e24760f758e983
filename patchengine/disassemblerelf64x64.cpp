#include "patchengine/disassemblerelf64x64.h"

#include "patchengine/parallel.h"
#include "patchengine/rel32operand.h"

#include <algorithm>
#include <new>
#include <vector>

namespace patchengine {

namespace {

// Below this many bytes a share costs more in thread start-up than it saves.
constexpr uint64_t kMinShareBytes = 256 << 10;

// The longest part of the code scanned with one list of its own, however
// few shares there are: the list's room is reserved up front, and one block
// for a whole large section, freed later, made the allocator keep the
// megabytes after it in its heap and raised the apply's peak by a third.
constexpr uint64_t kMaxPartBytes = 1u << 20;

// Room for every operand that a scan of size bytes can find (each takes at
// least 5 positions), so that the list never moves while it is filled.
// Only address space until written; without it the list grows as it goes.
void ReserveFor(uint32_t size, std::vector<DisassemblerElf64::TypedRVA> *operands)
{
    try {
        operands->reserve(size / 5 + 1);
    } catch (const std::bad_alloc &) {
    }
}

// Keeps each operand found in operands; throws std::bad_alloc when out of
// memory.
auto Keep(std::vector<DisassemblerElf64::TypedRVA> *operands)
{
    return [operands](const DisassemblerElf64::TypedRVA &operand) { operands->push_back(operand); };
}

} // namespace

bool DisassemblerElf64X64::TypedRVAX64::ResolveTarget(const RegionReader &region, uint32_t offset)
{
    uint32_t value;
    if (!region.ReadU32(offset, &value))
        return false;
    relativeTarget = value + 4;
    return true;
}

bool DisassemblerElf64X64::TypedRVAX64::EmitInto(DisassembledProgram &program, Label *label) const
{
    return program.AddRel32(label);
}

bool DisassemblerElf64X64::EmitRelocationSection(const SectionHeader &section,
                                                 DisassembledProgram &program)
{
    return EmitPlainRegion(SectionStart(section), SectionEnd(section), program);
}

// Every candidate form counts, wherever in a loaded segment its target lies;
// after an accepted operand the scan goes on behind it, after a refused one
// at the next byte.
template <typename Found>
uint32_t DisassemblerElf64X64::ScanPositions(const RegionReader &body, uint32_t sectionRva,
                                             uint32_t p, uint32_t stop, Found found) const
{
    stop = std::min(stop, body.Size());
    while (p < stop) {
        // Positions that start no candidate form are passed in bulk.
        const uint32_t next = NextRel32OperandStart(body, p);
        if (next >= stop) {
            p = stop;
            break;
        }
        p = next;
        Rel32Operand operand;
        if (!FindRel32Operand(body, p, &operand)) {
            ++p;
            continue;
        }
        TypedRVAX64 candidate(sectionRva + operand.offset);
        if (!candidate.ResolveTarget(body, operand.offset) ||
            !IsInLoadSegment(candidate.rva + candidate.relativeTarget)) {
            ++p;
            continue;
        }
        found(candidate);
        p = operand.offset + 4;
    }
    return p;
}

bool DisassemblerElf64X64::ScanRel32InSection(const SectionHeader &section)
{
    return DisassemblerElf64X64::ScanRel32InSections(&section, 1);
}

// The bodies of the sections, laid end to end, are cut into equal shares,
// each scanned on a thread of its own in parts of one section each; then
// each section's parts are joined into what one scan over it finds. Each
// part is scanned from its own first byte. The one scan over the whole section may
// enter a part behind that byte, when an operand accepted in the part before
// reaches over the border; from there it is scanned again until it reaches
// a position that the part's own scan reached too, from which on both scans
// agree. Borders rarely cut operands and the two positions mostly meet
// within a few bytes.
bool DisassemblerElf64X64::ScanRel32InSections(const SectionHeader *sections, size_t count)
{
    struct Code
    {
        RegionReader body;
        uint32_t rva;
    };
    struct Part
    {
        size_t code = 0;
        uint32_t begin = 0;
        uint32_t end = 0;
        uint32_t reached = 0; // where the part's own scan left it
        bool ok = false;
        std::vector<TypedRVA> found;
    };
    try {
        std::vector<Code> codes;
        codes.reserve(count);
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            RegionReader body;
            if (!SectionBody(sections[i], &body))
                return false;
            codes.push_back(Code{body, static_cast<uint32_t>(sections[i].sh_addr)});
            total += body.Size();
        }
        constexpr int kMaxShares = 8;
        const int shares = m_scanShares > 0
                               ? std::min(m_scanShares, kMaxShares)
                               : ShareCount(total, kMinShareBytes, m_threads, kMaxShares);
        // Share k scans bytes [total * k / shares, total * (k + 1) / shares)
        // of the bodies laid end to end, as parts [firstPart[k],
        // firstPart[k + 1]); the parts follow the sections' order.
        std::vector<Part> parts;
        std::vector<size_t> firstPart(static_cast<size_t>(shares) + 1);
        size_t code = 0;
        uint64_t codeAt = 0; // where codes[code] begins end to end
        for (int k = 0; k < shares; ++k) {
            firstPart[k] = parts.size();
            const uint64_t to = total * (k + 1) / shares;
            for (uint64_t from = total * k / shares; from < to;) {
                while (codeAt + codes[code].body.Size() <= from)
                    codeAt += codes[code++].body.Size();
                const uint64_t end =
                    std::min({to, codeAt + codes[code].body.Size(), from + kMaxPartBytes});
                Part part;
                part.code = code;
                part.begin = static_cast<uint32_t>(from - codeAt);
                part.end = static_cast<uint32_t>(end - codeAt);
                parts.push_back(std::move(part));
                from = end;
            }
        }
        firstPart[shares] = parts.size();

        ParallelFor(m_threads, shares, [this, &codes, &parts, &firstPart](int k) {
            for (size_t p = firstPart[k]; p < firstPart[k + 1]; ++p) {
                Part &part = parts[p];
                const Code &code = codes[part.code];
                try {
                    ReserveFor(part.end - part.begin, &part.found);
                    part.reached =
                        ScanPositions(code.body, code.rva, part.begin, part.end, Keep(&part.found));
                    part.ok = true;
                } catch (const std::bad_alloc &) {
                    return;
                }
            }
        });

        uint32_t entry = 0; // where the one scan enters the part
        for (size_t p = 0; p < parts.size(); ++p) {
            Part &part = parts[p];
            if (!part.ok)
                return false;
            const Code &code = codes[part.code];
            if (p == 0 || part.code != parts[p - 1].code)
                entry = 0;
            // Position theirs is where the part's own scan stands, ours where
            // the one scan does; whichever is behind catches up, the one scan
            // keeping what it finds.
            Rel32Run again;
            uint32_t ours = entry, theirs = part.begin;
            while (ours < part.end && ours != theirs) {
                if (theirs < ours)
                    theirs =
                        ScanPositions(code.body, code.rva, theirs, ours, [](const TypedRVA &) {});
                else
                    ours = ScanPositions(code.body, code.rva, ours, std::min(theirs, part.end),
                                         Keep(&again.operands));
            }
            if (!again.operands.empty())
                rel32Runs.push_back(std::move(again));
            if (ours >= part.end) {
                entry = ours;
                continue;
            }
            // From ours on the part's own finds stand; those before it began
            // before ours and end at or before it.
            Rel32Run run;
            run.from = static_cast<size_t>(std::find_if(part.found.begin(), part.found.end(),
                                                        [&code, ours](const TypedRVA &operand) {
                                                            return operand.rva - code.rva >= ours;
                                                        }) -
                                           part.found.begin());
            run.operands = std::move(part.found);
            rel32Runs.push_back(std::move(run));
            entry = part.reached;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace patchengine
