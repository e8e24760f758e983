#include "labelmatching.h"

#include "patchengine/deltapatch.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <vector>

using namespace patchengine;

namespace hvensemble {

namespace {

constexpr uint32_t kUnaligned = 0xFFFFFFFF;

// Address fields are masked in the text that is aligned, so that targets
// which moved do not break up the matches around them. The two masks differ
// so that a relative field never lines up with an absolute one.
constexpr uint8_t kRel32Mask = 0xF1;
constexpr uint8_t kAbs32Mask = 0xF2;

// A target whose own bytes line up counts more than one reference to it.
constexpr uint32_t kReferenceWeight = 1;
constexpr uint32_t kTargetWeight = 2;

enum MapKind : uint8_t
{
    MAP_REL32 = 0,
    MAP_ABS32 = 1,
};

struct Reference
{
    uint32_t position;
    Label *label;
    MapKind map;
};

struct Segment
{
    uint32_t position;
    uint32_t rva;
};

// A program as the bytes it assembles to, address fields masked, with where
// its references stand and which RVA each stretch starts at.
struct ProgramText
{
    std::vector<uint8_t> bytes;
    std::vector<Reference> references;
    std::vector<Segment> segments;
    std::map<uint32_t, Label *> labels[2];
};

void AddReference(ProgramText *text, Label *label, MapKind map, uint32_t width)
{
    text->references.push_back({static_cast<uint32_t>(text->bytes.size()), label, map});
    text->bytes.insert(text->bytes.end(), width, map == MAP_REL32 ? kRel32Mask : kAbs32Mask);
    text->labels[map][label->rva] = label;
}

void Flatten(const DisassembledProgram &program, ProgramText *text)
{
    for (uint32_t i = 0; i < program.InstructionCount(); ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        switch (instruction.Kind()) {
        case KIND_ORIGIN:
            text->segments.push_back(
                {static_cast<uint32_t>(text->bytes.size()), instruction.value});
            break;
        case KIND_BYTE:
            text->bytes.push_back(static_cast<uint8_t>(instruction.op >> 4));
            break;
        case KIND_BYTES:
            text->bytes.insert(text->bytes.end(), instruction.bytes,
                               instruction.bytes + instruction.value);
            break;
        case KIND_REL32:
            AddReference(text, instruction.label, MAP_REL32, 4);
            break;
        case KIND_ABS32:
            AddReference(text, instruction.label, MAP_ABS32, 4);
            break;
        case KIND_REL32_ARM:
            AddReference(text, instruction.label, MAP_REL32, instruction.opSize);
            break;
        default: // relocation tables are generated, not aligned
            break;
        }
    }
}

// For every position of the new text, the old position that a byte delta
// between the two texts copies it from, or kUnaligned.
bool Align(const ProgramText &old, const ProgramText &now, std::vector<uint32_t> *newToOld)
{
    ByteSource oldSource(old.bytes.data(), static_cast<uint32_t>(old.bytes.size()));
    ByteSource newSource(now.bytes.data(), static_cast<uint32_t>(now.bytes.size()));
    ByteSink delta;
    if (!CreateDeltaPatch(&oldSource, &newSource, &delta, false, 0))
        return false;

    // The plain delta layout: method, new size, three area lengths, then the
    // control triples first.
    ByteSource reader(delta.Data(), delta.Length());
    uint8_t method;
    uint32_t newSize, controlLength, diffLength, extraLength;
    ByteSource control;
    if (!reader.TakeBytes(&method, 1) || method != 0 || !reader.TakeVarint(&newSize) ||
        !reader.TakeVarint(&controlLength) || !reader.TakeVarint(&diffLength) ||
        !reader.TakeVarint(&extraLength) || !reader.SplitOff(controlLength, &control))
        return false;
    newToOld->assign(now.bytes.size(), kUnaligned);
    int64_t oldPosition = 0;
    uint64_t newPosition = 0;
    while (newPosition < newSize) {
        int32_t copy, extra, seek;
        if (!control.TakeSignedVarint(&copy) || !control.TakeSignedVarint(&extra) ||
            !control.TakeSignedVarint(&seek) || copy < 0 || extra < 0 ||
            newPosition + copy + extra > newSize)
            return false;
        for (int32_t i = 0; i < copy; ++i) {
            const int64_t from = oldPosition + i;
            if (from >= 0 && from < static_cast<int64_t>(old.bytes.size()))
                (*newToOld)[newPosition + i] = static_cast<uint32_t>(from);
        }
        newPosition += uint64_t(copy) + uint64_t(extra);
        oldPosition += int64_t(copy) + seek;
    }
    return true;
}

// The segment that holds a position, or none before the first origin.
const Segment *SegmentAt(const ProgramText &text, uint32_t position)
{
    auto next =
        std::upper_bound(text.segments.begin(), text.segments.end(), position,
                         [](uint32_t p, const Segment &segment) { return p < segment.position; });
    return next == text.segments.begin() ? nullptr : &*(next - 1);
}

bool RvaOf(const ProgramText &text, uint32_t position, uint32_t *rva)
{
    const Segment *segment = SegmentAt(text, position);
    if (!segment)
        return false;
    *rva = segment->rva + (position - segment->position);
    return true;
}

// The position whose RVA is rva, looking only at the stretch each origin
// starts (up to the next origin).
bool PositionOf(const ProgramText &text, uint32_t rva, uint32_t *position)
{
    for (size_t i = 0; i < text.segments.size(); ++i) {
        const Segment &segment = text.segments[i];
        const uint32_t end = i + 1 < text.segments.size() ? text.segments[i + 1].position
                                                          : uint32_t(text.bytes.size());
        if (rva >= segment.rva && rva - segment.rva < end - segment.position) {
            *position = segment.position + (rva - segment.rva);
            return true;
        }
    }
    return false;
}

const Reference *ReferenceAt(const ProgramText &text, uint32_t position)
{
    auto found = std::lower_bound(
        text.references.begin(), text.references.end(), position,
        [](const Reference &reference, uint32_t p) { return reference.position < p; });
    return found != text.references.end() && found->position == position ? &*found : nullptr;
}

struct Vote
{
    Label *newLabel;
    Label *oldLabel;
    MapKind map;
    uint32_t weight;

    // By the labels' maps and RVAs, not their addresses, so that equally
    // supported pairs are taken in the same order every time and the same
    // files always give the same patch.
    bool operator<(const Vote &other) const
    {
        return std::tie(map, newLabel->rva, oldLabel->rva) <
               std::tie(other.map, other.newLabel->rva, other.oldLabel->rva);
    }
};

void CollectVotes(const ProgramText &old, const ProgramText &now,
                  const std::vector<uint32_t> &newToOld, std::vector<Vote> *votes)
{
    // References that line up point at the same target.
    for (const Reference &reference : now.references) {
        const uint32_t from = newToOld[reference.position];
        if (from == kUnaligned)
            continue;
        const Reference *partner = ReferenceAt(old, from);
        if (partner && partner->map == reference.map)
            votes->push_back({reference.label, partner->label, reference.map, kReferenceWeight});
    }
    // A target whose own bytes line up is the same target.
    for (int map = MAP_REL32; map <= MAP_ABS32; ++map) {
        for (const auto &entry : now.labels[map]) {
            uint32_t position, oldRva;
            if (!PositionOf(now, entry.first, &position) || newToOld[position] == kUnaligned ||
                !RvaOf(old, newToOld[position], &oldRva))
                continue;
            auto partner = old.labels[map].find(oldRva);
            if (partner != old.labels[map].end())
                votes->push_back({entry.second, partner->second, MapKind(map), kTargetWeight});
        }
    }
}

// Pairs labels one to one, the best supported pairs first; a new label
// takes its partner's index.
void MatchVotes(std::vector<Vote> *votes)
{
    std::sort(votes->begin(), votes->end());
    std::vector<Vote> pairs;
    for (const Vote &vote : *votes) {
        if (!pairs.empty() && pairs.back().newLabel == vote.newLabel &&
            pairs.back().oldLabel == vote.oldLabel)
            pairs.back().weight += vote.weight;
        else
            pairs.push_back(vote);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Vote &a, const Vote &b) { return a.weight > b.weight; });
    std::set<const Label *> takenOld;
    for (const Vote &pair : pairs) {
        if (pair.newLabel->index < 0 && takenOld.insert(pair.oldLabel).second)
            pair.newLabel->index = pair.oldLabel->index;
    }
}

size_t CountIndexed(const std::map<uint32_t, Label *> &labels)
{
    size_t n = 0;
    for (const auto &entry : labels)
        n += entry.second->index >= 0;
    return n;
}

} // namespace

bool MatchLabelIndexes(const DisassembledProgram &oldProgram, DisassembledProgram *newProgram,
                       MatchCounts *counts)
{
    try {
        ProgramText old, now;
        Flatten(oldProgram, &old);
        Flatten(*newProgram, &now);
        std::vector<uint32_t> newToOld;
        if (!Align(old, now, &newToOld))
            return false;
        std::vector<Vote> votes;
        CollectVotes(old, now, newToOld, &votes);
        newProgram->ClearLabelIndexes();
        MatchVotes(&votes);
        counts->rel32Matched = CountIndexed(now.labels[MAP_REL32]);
        counts->rel32Labels = now.labels[MAP_REL32].size();
        counts->abs32Matched = CountIndexed(now.labels[MAP_ABS32]);
        counts->abs32Labels = now.labels[MAP_ABS32].size();
        return newProgram->FillAllLabelIndexes();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace hvensemble
