#include "patchengine/disassemblerelf64x64.h"

#include "patchengine/helpers.h"
#include "patchengine/rel32operand.h"

#include <algorithm>
#include <new>
#include <vector>

namespace patchengine {

namespace {

// Below this many bytes a share costs more in thread start-up than it saves.
constexpr uint64_t kMinShareBytes = 256 << 10;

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
    RegionReader body;
    if (!SectionBody(section, &body))
        return false;
    const uint32_t sectionRva = static_cast<uint32_t>(section.sh_addr);
    constexpr int kMaxShares = HelperThreads<8>::kMax;
    const int shares = m_scanShares > 0 ? std::min(m_scanShares, kMaxShares)
                                        : ShareCount(body.Size(), kMinShareBytes, kMaxShares);
    try {
        if (shares > 1)
            return ScanInShares(body, sectionRva, shares);
        Rel32Run run;
        ReserveFor(body.Size(), &run.operands);
        ScanPositions(body, sectionRva, 0, body.Size(), Keep(&run.operands));
        rel32Runs.push_back(std::move(run));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Each share is scanned from its own first byte. The one scan over the whole
// section may enter a share behind that byte, when an operand accepted in
// the share before reaches over the border; from there it is scanned again
// until it reaches a position that the share's own scan reached too, from
// which on both scans agree. Borders rarely cut operands and the two
// positions mostly meet within a few bytes.
bool DisassemblerElf64X64::ScanInShares(const RegionReader &body, uint32_t sectionRva, int shares)
{
    struct Share
    {
        uint32_t begin = 0;
        uint32_t end = 0;
        uint32_t reached = 0; // where the share's own scan left it
        bool ok = false;
        std::vector<TypedRVA> found;
    };
    std::vector<Share> parts(static_cast<size_t>(shares));
    for (int k = 0; k < shares; ++k) {
        parts[k].begin = static_cast<uint32_t>(uint64_t{body.Size()} * k / shares);
        parts[k].end = static_cast<uint32_t>(uint64_t{body.Size()} * (k + 1) / shares);
    }
    {
        const auto scan = [this, &body, sectionRva](Share *part) {
            try {
                ReserveFor(part->end - part->begin, &part->found);
                part->reached =
                    ScanPositions(body, sectionRva, part->begin, part->end, Keep(&part->found));
                part->ok = true;
            } catch (const std::bad_alloc &) {
                part->ok = false;
            }
        };
        HelperThreads<8> helpers;
        for (size_t k = 1; k < parts.size(); ++k)
            helpers.Run([&scan, &parts, k] { scan(&parts[k]); });
        // The first share is this thread's own, while the others start.
        scan(&parts[0]);
    }

    uint32_t entry = 0; // where the one scan enters the share
    for (Share &part : parts) {
        if (!part.ok)
            return false;
        // Position theirs is where the share's own scan stands, ours where the
        // one scan does; whichever is behind catches up, the one scan keeping
        // what it finds.
        Rel32Run again;
        uint32_t ours = entry, theirs = part.begin;
        while (ours < part.end && ours != theirs) {
            if (theirs < ours)
                theirs = ScanPositions(body, sectionRva, theirs, ours, [](const TypedRVA &) {});
            else
                ours = ScanPositions(body, sectionRva, ours, std::min(theirs, part.end),
                                     Keep(&again.operands));
        }
        if (!again.operands.empty())
            rel32Runs.push_back(std::move(again));
        if (ours >= part.end) {
            entry = ours;
            continue;
        }
        // From ours on the share's own finds stand; those before it began
        // before ours and end at or before it.
        Rel32Run run;
        run.from = static_cast<size_t>(std::find_if(part.found.begin(), part.found.end(),
                                                    [sectionRva, ours](const TypedRVA &operand) {
                                                        return operand.rva - sectionRva >= ours;
                                                    }) -
                                       part.found.begin());
        run.operands = std::move(part.found);
        rel32Runs.push_back(std::move(run));
        entry = part.reached;
    }
    return true;
}

} // namespace patchengine
