/*
 * Builds a plain byte delta from old to now by running the patch engine's suffix-search delta on
 * the original strings and on each masked pair, then picking, for each 512-byte piece of the new
 * string, the candidate runs whose diff and literal bytes compress smallest. RunsOf and TriplesOf
 * convert between control triples and runs by tracking the old position the way an applier does.
 * The chosen runs are merged back into triples and written by WriteDeltaAlong against the unmasked
 * strings, so masking only steers where copies come from. Every diff byte comes from the real
 * content.
 */
#include "maskeddelta.h"

#include "patchengine/deltapatch.h"

#include <algorithm>
#include <cstring>
#include <lzma.h>
#include <new>

using namespace patchengine;

namespace hvensemble {

// Only the control area is parsed. Triples are read until their copy and extra lengths reach the
// new size, so a delta whose last triple overshoots, or whose control area ends early, is
// rejected. Negative copy or extra lengths are refused.
bool ReadDeltaTriples(const ByteSink &plainDelta, std::vector<DeltaTriple> *triples)
{
    // Method, new size, the three area lengths, then the control area.
    ByteSource reader(plainDelta.Data(), plainDelta.Length());
    uint8_t method;
    uint32_t newSize, controlLength, diffLength, extraLength;
    ByteSource control;
    if (!reader.TakeBytes(&method, 1) || method != 0 || !reader.TakeVarint(&newSize) ||
        !reader.TakeVarint(&controlLength) || !reader.TakeVarint(&diffLength) ||
        !reader.TakeVarint(&extraLength) || !reader.SplitOff(controlLength, &control))
        return false;
    triples->clear();
    uint64_t covered = 0;
    while (covered < newSize) {
        DeltaTriple triple;
        if (!control.TakeSignedVarint(&triple.copy) || !control.TakeSignedVarint(&triple.extra) ||
            !control.TakeSignedVarint(&triple.seek) || triple.copy < 0 || triple.extra < 0)
            return false;
        covered += uint64_t(triple.copy) + uint64_t(triple.extra);
        triples->push_back(triple);
    }
    return covered == newSize;
}

// Each copy yields the bytes now[i] - old[j] modulo 256, and each extra takes the new bytes
// literally. The old position then moves by copy + seek. For triples {3,2,-1},{4,0,0} over 9 new
// bytes: diffs against old[0..3), now[3..5) as extra, old position 3 - 1 = 2, then diffs against
// old[2..6).
bool WriteDeltaAlong(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
                     const std::vector<DeltaTriple> &triples, ByteSink *plainDelta)
{
    ByteSink control;
    std::vector<uint8_t> diff, extra;
    // Diff and extra together never exceed newLength bytes. Reserving that much up front turns an
    // allocation failure into a false return.
    try {
        diff.reserve(newLength);
        extra.reserve(newLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    int64_t oldPosition = 0;
    uint64_t newPosition = 0;
    for (const DeltaTriple &triple : triples) {
        // A seek can carry the old position below zero or past the end, so each triple's copy
        // source is checked against old before any byte is read.
        if (newPosition + uint64_t(triple.copy) + uint64_t(triple.extra) > newLength ||
            oldPosition < 0 || oldPosition + triple.copy > int64_t(oldLength))
            return false;
        for (int32_t i = 0; i < triple.copy; ++i)
            diff.push_back(uint8_t(now[newPosition + i] - old[oldPosition + i]));
        newPosition += uint64_t(triple.copy);
        extra.insert(extra.end(), now + newPosition, now + newPosition + triple.extra);
        newPosition += uint64_t(triple.extra);
        oldPosition += int64_t(triple.copy) + triple.seek;
        if (!control.PutSignedVarint(triple.copy) || !control.PutSignedVarint(triple.extra) ||
            !control.PutSignedVarint(triple.seek))
            return false;
    }
    const uint8_t method = 0;
    // The header follows the order ReadDeltaTriples expects. A triple list that does not cover
    // exactly newLength returns false before anything is written.
    return newPosition == newLength && plainDelta->PutBytes(&method, 1) &&
           plainDelta->PutVarint(newLength) && plainDelta->PutLength(control.Length()) &&
           plainDelta->PutLength(uint32_t(diff.size())) &&
           plainDelta->PutLength(uint32_t(extra.size())) &&
           plainDelta->PutBytes(control.Data(), control.Length()) &&
           plainDelta->PutBytes(diff.data(), uint32_t(diff.size())) &&
           plainDelta->PutBytes(extra.data(), uint32_t(extra.size()));
}

// Scans every byte offset and reads four bytes in host byte order. If the value, or its negation
// when negative, lies between kMinAddress and limit, the word is overwritten and skipped whole;
// otherwise the scan moves one byte on. For example, the bytes of -0x200 give magnitude 0x200,
// which is masked whenever limit is at least 0x200.
void MaskAddresses(uint8_t *bytes, uint32_t length, uint32_t limit)
{
    constexpr uint8_t kMask = 0xF3;
    uint32_t p = 0;
    // The length check keeps length - 4 from wrapping when the input is shorter than four bytes.
    while (length >= 4 && p <= length - 4) {
        uint32_t word;
        std::memcpy(&word, bytes + p, 4);
        const int32_t value = static_cast<int32_t>(word);
        const uint32_t magnitude = value < 0 ? 0u - word : word;
        if (magnitude >= kMinAddress && magnitude <= limit) {
            std::memset(bytes + p, kMask, 4);
            p += 4;
        } else {
            ++p;
        }
    }
}

namespace {

// A delta as consecutive pieces of the new string, each copied (with diff
// bytes) from an old position or, at oldStart -1, taken literally.
struct Run
{
    uint32_t newStart;
    uint32_t length;
    int64_t oldStart;
};

// Emits one run per non-empty copy (at the current old position) and one per non-empty extra
// (oldStart -1), then moves the old position by copy + seek.
std::vector<Run> RunsOf(const std::vector<DeltaTriple> &triples)
{
    std::vector<Run> runs;
    uint32_t newPosition = 0;
    int64_t oldPosition = 0;
    for (const DeltaTriple &triple : triples) {
        if (triple.copy > 0)
            runs.push_back({newPosition, uint32_t(triple.copy), oldPosition});
        newPosition += uint32_t(triple.copy);
        if (triple.extra > 0)
            runs.push_back({newPosition, uint32_t(triple.extra), -1});
        newPosition += uint32_t(triple.extra);
        oldPosition += int64_t(triple.copy) + triple.seek;
    }
    return runs;
}

// Copy runs that continue the open triple's copy at the same old offset are merged into it, and
// literals join its extra. Any other copy closes the triple with the seek that reaches the run's
// start. Runs {0,10,100},{10,5,-1},{15,8,50} give {0,0,100},{10,5,-60},{8,0,0}, since 100 + 10 -
// 60 = 50.
std::vector<DeltaTriple> TriplesOf(const std::vector<Run> &runs)
{
    std::vector<DeltaTriple> triples;
    DeltaTriple current{0, 0, 0};
    bool open = false;
    int64_t oldPosition = 0; // where the applier's old position stands after current's copy
    for (const Run &run : runs) {
        if (run.oldStart < 0) {
            if (!open)
                current = {0, 0, 0};
            open = true;
            current.extra += int32_t(run.length);
            continue;
        }
        // A triple's copy comes before its extra, so a copy that follows literals has to start a
        // new triple.
        if (open && current.extra == 0 && run.oldStart == oldPosition) {
            current.copy += int32_t(run.length);
            oldPosition += run.length;
            continue;
        }
        if (open || run.oldStart != oldPosition) {
            current.seek = int32_t(run.oldStart - oldPosition);
            // With no triple open, this is a bare seek. It is needed when the first run copies
            // from somewhere other than old offset 0.
            triples.push_back(open ? current : DeltaTriple{0, 0, current.seek});
        }
        current = {int32_t(run.length), 0, 0};
        open = true;
        oldPosition = run.oldStart + run.length;
    }
    if (open)
        triples.push_back(current);
    return triples;
}

// The runs of one delta that cover [begin, end) of the new string, cut at
// its ends.
void ClipRuns(const std::vector<Run> &runs, size_t *cursor, uint32_t begin, uint32_t end,
              std::vector<Run> *out)
{
    // The cursor persists across calls and only passes runs that end at or before begin, so pieces
    // must come in increasing order. A run at new 500, length 100, old 2000, clipped to [512,
    // 1024), becomes new 512, length 88, old 2012.
    out->clear();
    while (*cursor < runs.size() && runs[*cursor].newStart + runs[*cursor].length <= begin)
        ++*cursor;
    for (size_t i = *cursor; i < runs.size() && runs[i].newStart < end; ++i) {
        Run run = runs[i];
        const uint32_t from = std::max(begin, run.newStart);
        const uint32_t to = std::min(end, run.newStart + run.length);
        if (run.oldStart >= 0)
            run.oldStart += from - run.newStart;
        out->push_back({from, to - from, run.oldStart});
    }
}

bool SameRuns(const std::vector<Run> &a, const std::vector<Run> &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Run &x, const Run &y) {
               return x.newStart == y.newStart && x.length == y.length && x.oldStart == y.oldStart;
           });
}

// What a piece of delta costs once compressed: its diff and extra bytes
// through an LZMA pass, and a few bytes for each control triple.
size_t CostOf(const uint8_t *old, const uint8_t *now, const std::vector<Run> &runs,
              std::vector<uint8_t> *scratch, std::vector<uint8_t> *packed)
{
    scratch->clear();
    for (const Run &run : runs) {
        for (uint32_t i = 0; i < run.length; ++i)
            scratch->push_back(run.oldStart < 0
                                   ? now[run.newStart + i]
                                   : uint8_t(now[run.newStart + i] - old[run.oldStart + i]));
    }
    // The buffer is sized to LZMA's worst-case bound for the one-shot encoder. On an encoder error
    // the raw byte count is used as the cost.
    packed->resize(lzma_stream_buffer_bound(scratch->size()));
    size_t length = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, nullptr, scratch->data(), scratch->size(),
                                packed->data(), &length, packed->size()) != LZMA_OK)
        length = scratch->size();
    return length + 4 * runs.size();
}

} // namespace

// Candidate 0 is the delta of the unmasked strings, followed by one candidate per masking. Each
// covers the whole new string, because ReadDeltaTriples insists on full coverage and the masked
// copies share the originals' lengths. Ties keep the lower index, so a masked candidate wins a
// piece only when it compresses strictly smaller.
bool MaskedDelta(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
                 const std::vector<Masking> &maskings, ByteSink *plainDelta)
{
    // Small pieces follow the changes from code to tables and between the
    // tables closely; on the real pairs the patches shrink down to this size.
    constexpr uint32_t kPiece = 512;
    try {
        std::vector<std::vector<Run>> candidates;
        std::vector<Masking> all = maskings;
        all.insert(all.begin(), Masking{old, now});
        for (const Masking &masking : all) {
            ByteSource oldSource(masking.old, oldLength), newSource(masking.now, newLength);
            ByteSink delta;
            std::vector<DeltaTriple> triples;
            if (!CreateDeltaPatch(&oldSource, &newSource, &delta, false, 0) ||
                !ReadDeltaTriples(delta, &triples))
                return false;
            candidates.push_back(RunsOf(triples));
        }
        std::vector<Run> chosen;
        std::vector<std::vector<Run>> pieces(candidates.size());
        std::vector<size_t> cursors(candidates.size(), 0);
        std::vector<uint8_t> scratch, packed;
        // Stepping by the remainder keeps begin from wrapping. A 1200-byte new string becomes
        // [0,512), [512,1024) and [1024,1200); an empty one gives an empty delta.
        for (uint32_t begin = 0; begin < newLength; begin += std::min(kPiece, newLength - begin)) {
            const uint32_t end = begin + std::min(kPiece, newLength - begin);
            size_t best = 0, bestCost = 0;
            for (size_t i = 0; i < candidates.size(); ++i) {
                ClipRuns(candidates[i], &cursors[i], begin, end, &pieces[i]);
                // A piece identical to the current best cannot beat it, so its compression is
                // skipped.
                if (i > 0 && SameRuns(pieces[i], pieces[best]))
                    continue;
                const size_t cost = CostOf(old, now, pieces[i], &scratch, &packed);
                if (i == 0 || cost < bestCost) {
                    best = i;
                    bestCost = cost;
                }
            }
            chosen.insert(chosen.end(), pieces[best].begin(), pieces[best].end());
        }
        // Runs cut at piece borders are joined again by TriplesOf wherever they continue one
        // another.
        return WriteDeltaAlong(old, oldLength, now, newLength, TriplesOf(chosen), plainDelta);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace hvensemble
