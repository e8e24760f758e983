#include "patchengine/deltapatch.h"

#include "patchengine/checksum.h"
#include "patchengine/lzma2block.h"
#include "patchengine/parallel.h"
#include "patchengine/suffixarray.h"
#include "vexlog/log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace patchengine {

namespace {

constexpr char kMagic[8] = {'H', 'V', 'D', 'I', 'F', 'F', '1', '0'};
constexpr uint8_t kMaxMethod = 2;
constexpr uint32_t kMinReservation = 256;
constexpr int64_t kMaxStreamSize = int64_t{1} << 31;
// A match at least this long that beats the current alignment is taken at
// once, so that long identical stretches do not cost one search per byte.
constexpr int64_t kLongMatch = 10240;
// Each thread that adds old bytes gets at least this many new bytes; half
// as many when it also takes their checksum, which costs about as much.
constexpr uint32_t kAddPieceBytes = 2u << 20;
// The most shares the old bytes are added in.
constexpr int kMaxShares = 4;

void logError(const std::string &message)
{
    vexlog::logMessage(message, vexlog::LogLevel_ERROR, std::string(), 0);
}

struct Areas
{
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

// The plain layout: three lengths, then the three areas back to back.
bool SplitPlainAreas(ByteSource *layout, Areas *areas)
{
    uint32_t controlLength, diffLength, extraLength;
    if (!layout->TakeVarint(&controlLength) || !layout->TakeVarint(&diffLength) ||
        !layout->TakeVarint(&extraLength))
        return false;
    const uint64_t total = uint64_t{controlLength} + diffLength + extraLength;
    if (total > layout->Remaining())
        return false;
    return layout->SplitOff(controlLength, &areas->control) &&
           layout->SplitOff(diffLength, &areas->diff) &&
           layout->SplitOff(extraLength, &areas->extra);
}

// Sixteen bytes added lane by lane modulo 256; compilers make this one
// vector instruction wherever the processor has one.
using Lanes = uint8_t __attribute__((vector_size(16)));

// target[i] = a[i] + b[i] modulo 256, 32 bytes at a time; target may be a.
void AddBytes(uint8_t *target, const uint8_t *a, const uint8_t *b, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        Lanes x0, x1, y0, y1;
        std::memcpy(&x0, a + i, 16);
        std::memcpy(&x1, a + i + 16, 16);
        std::memcpy(&y0, b + i, 16);
        std::memcpy(&y1, b + i + 16, 16);
        x0 += y0;
        x1 += y1;
        std::memcpy(target + i, &x0, 16);
        std::memcpy(target + i + 16, &x1, 16);
    }
    for (; i < n; ++i)
        target[i] = static_cast<uint8_t>(a[i] + b[i]);
}

// The old bytes: the unread rests of a few sources back to back, read as
// one string, so that a caller whose old bytes lie in several places need
// not copy them together.
class OldBytes
{
public:
    OldBytes(const ByteSource *pieces, uint32_t count) : m_count(count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            m_pieces[i] = pieces[i];
            m_size += pieces[i].Remaining();
        }
    }

    uint64_t Size() const { return m_size; }

    // target[i] = diff[i] + the old byte at + i, for n old bytes that the
    // caller has checked lie inside; target may be diff.
    void AddTo(uint8_t *target, const uint8_t *diff, uint64_t at, uint32_t n) const
    {
        Visit(at, n, [&](uint32_t done, const uint8_t *bytes, uint32_t k) {
            AddBytes(target + done, diff + done, bytes, k);
        });
    }

private:
    // Calls visit(done, bytes, k) for the old bytes from at on, k of them
    // at a time as they lie in the pieces, done counting those before.
    template <typename Visitor> void Visit(uint64_t at, uint32_t n, Visitor visit) const
    {
        uint64_t start = 0;
        uint32_t done = 0;
        for (uint32_t i = 0; i < m_count && done < n; ++i) {
            const uint32_t length = m_pieces[i].Remaining();
            if (at < start + length) {
                const uint32_t offset = static_cast<uint32_t>(at - start);
                const uint32_t k = std::min(n - done, length - offset);
                visit(done, m_pieces[i].Current() + offset, k);
                done += k;
                at += k;
            }
            start += length;
        }
    }

    ByteSource m_pieces[kMaxOldPieces];
    uint32_t m_count;
    uint64_t m_size = 0;
};

// What one control triple produces, once every check has passed: the copy
// run of the new bytes from at on is its diff bytes from diffAt on added to
// the old bytes from oldAt on; the extra run follows it with the extra bytes
// from extraAt on.
struct Runs
{
    uint32_t at = 0;
    uint64_t oldAt = 0;
    uint32_t diffAt = 0;
    uint32_t copy = 0;
    uint32_t extraAt = 0;
    uint32_t extra = 0;
};

// Reads control triples until the new size is reached, with every check of
// the format in its order, and says where each triple's runs land and what
// they take, without touching any area byte. A copy resumes where the
// original was.
class TripleWalk
{
public:
    enum Step
    {
        Next,
        End,
        Failed,
    };

    TripleWalk() = default;
    TripleWalk(const ByteSource &control, const OldBytes *old, uint32_t newSize, uint32_t diffSize,
               uint32_t extraSize)
        : m_control(control), m_old(old), m_newSize(newSize), m_diffLeft(diffSize),
          m_extraLeft(extraSize)
    {
    }

    // After Failed, what to log; none for the failures that log nothing.
    const char *Message() const { return m_message; }
    uint32_t Produced() const { return m_produced; }

    Step Take(Runs *runs)
    {
        if (m_produced >= m_newSize)
            return End;
        int32_t copy, extra, seek;
        if (!m_control.TakeSignedVarint(&copy) || !m_control.TakeSignedVarint(&extra) ||
            !m_control.TakeSignedVarint(&seek))
            return Fail("Corrupt patch reading control");
        const uint64_t oldSize = m_old->Size();
        if (copy < 0 || m_oldPosition < 0 || static_cast<uint64_t>(m_oldPosition) > oldSize)
            return Fail(nullptr);
        const uint32_t copyLength = static_cast<uint32_t>(copy);
        if (copyLength > oldSize - static_cast<uint64_t>(m_oldPosition))
            return Fail(nullptr);
        if (int64_t{m_produced} + copy > m_newSize)
            return Fail("Corrupt patch");
        if (copyLength > m_diffLeft || extra < 0)
            return Fail(nullptr);
        const uint32_t extraLength = static_cast<uint32_t>(extra);
        if (extraLength > m_extraLeft)
            return Fail(nullptr);
        if (int64_t{m_produced} + copy + extra > m_newSize)
            return Fail("Corrupt patch");
        runs->at = m_produced;
        runs->oldAt = static_cast<uint64_t>(m_oldPosition);
        runs->diffAt = m_diffUsed;
        runs->copy = copyLength;
        runs->extraAt = m_extraUsed;
        runs->extra = extraLength;
        m_produced += copyLength + extraLength;
        m_diffUsed += copyLength;
        m_diffLeft -= copyLength;
        m_extraUsed += extraLength;
        m_extraLeft -= extraLength;
        m_oldPosition += int64_t{copy} + seek;
        return Next;
    }

private:
    Step Fail(const char *message)
    {
        m_message = message;
        return Failed;
    }

    ByteSource m_control;
    const OldBytes *m_old = nullptr;
    uint32_t m_newSize = 0;
    uint32_t m_produced = 0;
    uint32_t m_diffUsed = 0;
    uint32_t m_diffLeft = 0;
    uint32_t m_extraUsed = 0;
    uint32_t m_extraLeft = 0;
    int64_t m_oldPosition = 0;
    const char *m_message = nullptr;
};

enum class Placed
{
    NotTaken,
    Failed,
    Done,
};

// Decodes the runs of one area that the walk finds, each straight into its
// place in the new bytes; stops at the first piece that does not decode.
void PlaceRuns(TripleWalk walk, bool diffRuns, Lzma2PieceDecoder *decoder, uint8_t *newBytes)
{
    Runs runs;
    while (walk.Take(&runs) == TripleWalk::Next) {
        const uint32_t at = diffRuns ? runs.at : runs.at + runs.copy;
        const uint32_t n = diffRuns ? runs.copy : runs.extra;
        if (n && !decoder->Decode(newBytes + at, n))
            return;
    }
}

// Adds the old bytes to the diff bytes already in place, for the new bytes
// in [from, to); walk starts at the triple that holds from.
void AddOldBytes(TripleWalk walk, const OldBytes &old, uint32_t from, uint32_t to,
                 uint8_t *newBytes)
{
    Runs runs;
    while (walk.Take(&runs) == TripleWalk::Next && runs.at < to) {
        const uint32_t begin = std::max(runs.at, from);
        const uint32_t end = std::min(runs.at + runs.copy, to);
        const uint64_t oldAt = runs.oldAt + (begin - runs.at);
        if (begin < end)
            old.AddTo(newBytes + begin, newBytes + begin, oldAt, end - begin);
    }
}

// What applying the delta checks after its areas have been read, done
// before they are decoded so that they can be decoded into place: the size,
// the reservation and the triples. A failure is reported only after the
// areas' own. When all is well, the new bytes are cut into shares for the
// threads that add the old bytes, each with the walk from where it starts.
struct Plan
{
    bool failed = true;
    const char *message = nullptr;
    int shares = 1;
    uint32_t bounds[kMaxShares + 1] = {};
    TripleWalk walks[kMaxShares];
    uint32_t diffUsed = 0;
};

Plan PlanPlacement(const ByteSource &control, const OldBytes *old, uint32_t newSize,
                   uint32_t diffSize, uint32_t extraSize, bool checksummed, ByteSink *output,
                   int threads)
{
    Plan plan;
    // Every new byte comes from one diff or one extra byte.
    if (uint64_t{newSize} > uint64_t{diffSize} + extraSize) {
        plan.message = "Corrupt patch";
        return plan;
    }
    const uint64_t needed =
        std::max<uint64_t>(uint64_t{output->Length()} + newSize, kMinReservation);
    if (needed > 0xFFFFFFFFu || !output->EnsureCapacity(static_cast<uint32_t>(needed)))
        return plan;
    plan.shares =
        ShareCount(newSize, checksummed ? kAddPieceBytes / 2 : kAddPieceBytes, threads, kMaxShares);
    for (int k = 0; k <= plan.shares; ++k)
        plan.bounds[k] = static_cast<uint32_t>(uint64_t{newSize} * k / plan.shares);
    TripleWalk walk(control, old, newSize, diffSize, extraSize);
    plan.walks[0] = walk;
    int next = 1;
    Runs runs;
    TripleWalk before = walk;
    TripleWalk::Step step;
    while ((step = walk.Take(&runs)) == TripleWalk::Next) {
        for (; next < plan.shares && plan.bounds[next] < walk.Produced(); ++next)
            plan.walks[next] = before;
        before = walk;
        plan.diffUsed = runs.diffAt + runs.copy;
    }
    plan.failed = step == TripleWalk::Failed;
    plan.message = walk.Message();
    return plan;
}

// Finds the LZMA2 block at *source without decoding it: its header and its
// stream, and the source past it. False when it is not sound.
bool LocateBlock(ByteSource *source, Lzma2BlockHeader *header, ByteSource *stream)
{
    std::string unused;
    uint32_t length = 0;
    if (!ReadLzma2BlockHeader(source, header, &unused) ||
        !MeasureLzma2Stream(*header, *source, &length, &unused))
        return false;
    *stream = *source;
    return source->Advance(length);
}

// Adds the old bytes to the diff bytes in place, the shares side by side.
// With checksum, each share also takes the checksum of its new bytes while
// they are at hand, and *checksum is that of them all.
void AddInShares(const Plan &plan, const OldBytes &old, uint8_t *newBytes, uint32_t *checksum,
                 int threads)
{
    uint32_t crcs[kMaxShares] = {};
    uint32_t lengths[kMaxShares] = {};
    ParallelFor(threads, plan.shares, [&](int k) {
        const uint32_t from = plan.bounds[k], to = plan.bounds[k + 1];
        AddOldBytes(plan.walks[k], old, from, to, newBytes);
        lengths[k] = to - from;
        if (checksum)
            crcs[k] = PartCrc(newBytes + from, to - from);
    });
    if (checksum)
        *checksum = JoinPartCrcs(crcs, lengths, plan.shares);
}

// The compressed methods without scratch copies of the diff and extra
// areas: every area byte is decoded straight to its place in the output,
// and then the old bytes are added there, threads sharing the output. Taken
// only when the blocks are sound; otherwise the caller reads them as usual.
// Failures come out as reading the areas first gives them: a block's own
// before those of the triples.

// Method 1: three blocks.
Placed ApplyPlaced(const OldBytes *old, ByteSource *patch, uint32_t newSize, ByteSink *output,
                   uint32_t *checksum, int threads)
{
    constexpr int kBlocks = 3;
    Lzma2BlockHeader headers[kBlocks];
    ByteSource streams[kBlocks];
    const ByteSource start = *patch;
    ByteSource rest = start;
    for (int i = 0; i < kBlocks; ++i) {
        if (!LocateBlock(&rest, &headers[i], &streams[i]))
            return Placed::NotTaken;
    }
    const uint32_t startLength = output->Length();
    if (output->IsFailed() || uint64_t{startLength} + newSize > 0xFFFFFFFFu)
        return Placed::NotTaken;

    ByteSink control;
    ByteSource controlBlock = start;
    if (!ReadLzma2Block(&controlBlock, &control))
        return Placed::Failed;
    const Plan plan = PlanPlacement(SourceOver(control), old, newSize, headers[1].size,
                                    headers[2].size, checksum != nullptr, output, threads);
    uint8_t *newBytes = output->Tail();
    {
        // Each decoder's dictionary goes before the old bytes are touched.
        Lzma2PieceDecoder diffDecoder(headers[1], streams[1]);
        Lzma2PieceDecoder extraDecoder(headers[2], streams[2]);
        if (!plan.failed) {
            PlaceRuns(plan.walks[0], false, &extraDecoder, newBytes);
            PlaceRuns(plan.walks[0], true, &diffDecoder, newBytes);
        }
        uint32_t consumed = 0;
        std::string error;
        if (!diffDecoder.Finish(&consumed, &error) || !extraDecoder.Finish(&consumed, &error)) {
            logError(error);
            return Placed::Failed;
        }
        *patch = streams[2];
        patch->Advance(consumed);
    }
    if (plan.failed) {
        if (plan.message)
            logError(plan.message);
        return Placed::Failed;
    }
    AddInShares(plan, *old, newBytes, checksum, threads);
    return output->Commit(newSize) ? Placed::Done : Placed::Failed;
}

// Reads one varint of the plain layout a byte at a time from the decoder,
// as TakeVarint would from the whole layout; *left counts the layout bytes
// not yet read.
bool DecodeVarint(Lzma2PieceDecoder *decoder, uint32_t *left, uint32_t *value)
{
    uint8_t bytes[5];
    for (uint32_t n = 0; n < sizeof(bytes) && *left > 0;) {
        if (!decoder->Decode(&bytes[n], 1))
            return false;
        --*left;
        ++n;
        if (ParseVarint(bytes, bytes + n, value))
            return true;
    }
    return false;
}

// Method 2: one block holding the plain layout, whose areas follow one
// another in the one stream.
Placed ApplyPlacedLayout(const OldBytes *old, ByteSource *patch, uint32_t newSize, ByteSink *output,
                         uint32_t *checksum, int threads)
{
    Lzma2BlockHeader header;
    ByteSource stream;
    ByteSource rest = *patch;
    if (!LocateBlock(&rest, &header, &stream))
        return Placed::NotTaken;
    if (output->IsFailed() || uint64_t{output->Length()} + newSize > 0xFFFFFFFFu)
        return Placed::NotTaken;

    bool split = false;
    ByteSink controlSink;
    Plan plan;
    uint8_t *newBytes = nullptr;
    {
        // The decoder's dictionary goes before the old bytes are touched.
        Lzma2PieceDecoder decoder(header, stream);
        uint32_t left = header.size;
        uint32_t controlLength = 0, diffLength = 0, extraLength = 0;
        // The layout's lengths must fit what it holds; a failure here logs
        // nothing, and only after the block's own.
        split = DecodeVarint(&decoder, &left, &controlLength) &&
                DecodeVarint(&decoder, &left, &diffLength) &&
                DecodeVarint(&decoder, &left, &extraLength) &&
                uint64_t{controlLength} + diffLength + extraLength <= left;
        if (split && !controlSink.EnsureRoom(controlLength)) {
            logError("unable to allocate sink space");
            return Placed::Failed;
        }
        if (split && decoder.Decode(controlSink.Tail(), controlLength) &&
            controlSink.Commit(controlLength))
            plan = PlanPlacement(SourceOver(controlSink), old, newSize, diffLength, extraLength,
                                 checksum != nullptr, output, threads);
        newBytes = output->Tail();
        if (split && !plan.failed) {
            PlaceRuns(plan.walks[0], true, &decoder, newBytes);
            if (decoder.Skip(diffLength - plan.diffUsed))
                PlaceRuns(plan.walks[0], false, &decoder, newBytes);
        }
        uint32_t consumed = 0;
        std::string error;
        if (!decoder.Finish(&consumed, &error)) {
            logError(error);
            return Placed::Failed;
        }
        *patch = stream;
        patch->Advance(consumed);
    }
    if (!split || plan.failed) {
        if (split && plan.message)
            logError(plan.message);
        return Placed::Failed;
    }
    AddInShares(plan, *old, newBytes, checksum, threads);
    return output->Commit(newSize) ? Placed::Done : Placed::Failed;
}

// Gives the new bytes' checksum to whoever wants it: the caller, or the
// stored one, which it must match.
bool HandOverChecksum(uint32_t computed, bool withHeader, uint32_t storedChecksum,
                      uint32_t *checksum)
{
    if (checksum)
        *checksum = computed;
    if (!withHeader || computed == storedChecksum)
        return true;
    logError("crc mismatch");
    return false;
}

bool ApplyDeltaPatchOver(const OldBytes &old, ByteSource *patch, ByteSink *output, bool withHeader,
                         uint32_t *checksum, int threads)
{
    uint32_t storedChecksum = 0;
    if (withHeader) {
        char magic[sizeof(kMagic)];
        if (!patch->TakeBytes(magic, sizeof(magic)))
            return false;
        if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
            logError("Corrupt patch header");
            return false;
        }
        if (!patch->TakeVarint(&storedChecksum)) {
            logError("Could not read crc");
            return false;
        }
    }
    uint8_t method;
    if (!patch->TakeBytes(&method, 1))
        return false;
    if (method > kMaxMethod) {
        logError("Invalid compression method");
        return false;
    }
    uint32_t newSize;
    if (!patch->TakeVarint(&newSize))
        return false;
    const uint32_t startLength = output->Length();

    const bool checked = withHeader || checksum;
    if (method != 0) {
        uint32_t computed = 0;
        uint32_t *wanted = checked ? &computed : nullptr;
        const Placed placed =
            method == 1 ? ApplyPlaced(&old, patch, newSize, output, wanted, threads)
                        : ApplyPlacedLayout(&old, patch, newSize, output, wanted, threads);
        if (placed != Placed::NotTaken)
            return placed == Placed::Done &&
                   (!checked || HandOverChecksum(computed, withHeader, storedChecksum, checksum));
    }

    // Scratch sinks hold the decoded areas that could not be placed.
    ByteSink controlSink, diffSink, extraSink, layoutSink;
    Areas areas;
    if (method == 0) {
        if (!SplitPlainAreas(patch, &areas))
            return false;
    } else if (method == 1) {
        if (!ReadLzma2Block(patch, &controlSink) || !ReadLzma2Block(patch, &diffSink) ||
            !ReadLzma2Block(patch, &extraSink))
            return false;
        areas.control = SourceOver(controlSink);
        areas.diff = SourceOver(diffSink);
        areas.extra = SourceOver(extraSink);
    } else {
        if (!ReadLzma2Block(patch, &layoutSink))
            return false;
        ByteSource layout = SourceOver(layoutSink);
        if (!SplitPlainAreas(&layout, &areas))
            return false;
    }

    // Every new byte comes from one diff or one extra byte, so a larger
    // stated size can only be a corrupt delta: refuse it before reserving.
    const uint32_t diffSize = areas.diff.Remaining();
    const uint32_t extraSize = areas.extra.Remaining();
    if (uint64_t{newSize} > uint64_t{diffSize} + extraSize) {
        logError("Corrupt patch");
        return false;
    }
    const uint64_t needed = std::max<uint64_t>(uint64_t{startLength} + newSize, kMinReservation);
    if (needed > 0xFFFFFFFFu)
        return false;
    // A failed reservation empties the sink, which would make the length
    // checks below meaningless behind earlier output.
    if (!output->EnsureCapacity(static_cast<uint32_t>(needed)))
        return false;

    TripleWalk walk(areas.control, &old, newSize, diffSize, extraSize);
    Runs runs;
    TripleWalk::Step step;
    while ((step = walk.Take(&runs)) == TripleWalk::Next) {
        ByteSource diffRun, extraRun;
        // The reservation above holds every new byte: nothing here grows.
        if (!areas.diff.BorrowRange(runs.diffAt, runs.copy, &diffRun) ||
            !areas.extra.BorrowRange(runs.extraAt, runs.extra, &extraRun) ||
            !output->EnsureRoom(runs.copy))
            return false;
        // One pass: each new byte is its diff byte plus the old byte.
        old.AddTo(output->Tail(), diffRun.Current(), runs.oldAt, runs.copy);
        if (!output->Commit(runs.copy) || !output->PutBytes(extraRun.Current(), runs.extra))
            return false;
    }
    if (step == TripleWalk::Failed) {
        if (walk.Message())
            logError(walk.Message());
        return false;
    }
    return !checked ||
           HandOverChecksum(ComputeChecksum(output->Data() + startLength, newSize, threads),
                            withHeader, storedChecksum, checksum);
}

} // namespace

bool ApplyDeltaPatch(const ByteSource *old, ByteSource *patch, ByteSink *output, bool withHeader,
                     const ApplyOptions &options)
{
    return ApplyDeltaPatchOver(OldBytes(old, 1), patch, output, withHeader, nullptr,
                               options.threads);
}

bool ApplyDeltaPatchOverPieces(const ByteSource *pieces, uint32_t count, ByteSource *patch,
                               ByteSink *output, uint32_t *checksum, const ApplyOptions &options)
{
    if (count > kMaxOldPieces)
        return false;
    return ApplyDeltaPatchOver(OldBytes(pieces, count), patch, output, false, checksum,
                               options.threads);
}

namespace {

// The working state of one delta creation over the old bytes O and the new
// bytes N.
class DeltaWriter
{
public:
    DeltaWriter(const uint8_t *oldBytes, int64_t oldSize, const uint8_t *newBytes, int64_t newSize,
                const int32_t *index, uint8_t *diff, uint8_t *extra)
        : m_old(oldBytes), m_oldSize(oldSize), m_new(newBytes), m_newSize(newSize), m_index(index),
          m_diff(diff), m_extra(extra)
    {
    }

    bool Scan();

    ByteSink control;
    int64_t diffLength = 0;
    int64_t extraLength = 0;

private:
    int64_t MatchLength(int64_t oldPos, int64_t newPos) const
    {
        const int64_t limit = std::min(m_oldSize - oldPos, m_newSize - newPos);
        int64_t i = 0;
        while (i < limit && m_old[oldPos + i] == m_new[newPos + i])
            ++i;
        return i;
    }

    // Whether O[oldPos] exists and equals N[newPos].
    bool Agrees(int64_t oldPos, int64_t newPos) const
    {
        return oldPos >= 0 && oldPos < m_oldSize && m_old[oldPos] == m_new[newPos];
    }

    // The longest match of N[s..) among the sorted suffixes of O.
    int64_t Search(int64_t s, int64_t *pos) const;
    bool EmitTriple(int64_t scan, int64_t pos);

    const uint8_t *m_old;
    int64_t m_oldSize;
    const uint8_t *m_new;
    int64_t m_newSize;
    const int32_t *m_index;
    uint8_t *m_diff;
    uint8_t *m_extra;
    int64_t m_lastScan = 0;
    int64_t m_lastPos = 0;
    int64_t m_lastOffset = 0;
};

int64_t DeltaWriter::Search(int64_t s, int64_t *pos) const
{
    int64_t st = 0;
    int64_t en = m_oldSize;
    while (en - st >= 2) {
        const int64_t x = st + (en - st) / 2;
        const int64_t length = std::min(m_oldSize - m_index[x], m_newSize - s);
        if (std::memcmp(m_old + m_index[x], m_new + s, static_cast<size_t>(length)) < 0)
            st = x;
        else
            en = x;
    }
    const int64_t a = MatchLength(m_index[st], s);
    const int64_t b = MatchLength(m_index[en], s);
    if (a > b) {
        *pos = m_index[st];
        return a;
    }
    *pos = m_index[en];
    return b;
}

bool DeltaWriter::Scan()
{
    int64_t scan = 0;
    int64_t len = 0;
    int64_t pos = 0;
    while (scan < m_newSize) {
        int64_t oldScore = 0;
        scan += len;
        int64_t scsc = scan;
        while (scan < m_newSize) {
            len = Search(scan, &pos);
            for (; scsc < scan + len; ++scsc) {
                if (Agrees(scsc + m_lastOffset, scsc))
                    ++oldScore;
            }
            if ((len == oldScore && len != 0) || len > oldScore + 8 ||
                (len > kLongMatch && len > oldScore))
                break;
            if (Agrees(scan + m_lastOffset, scan))
                --oldScore;
            ++scan;
        }
        if ((len != oldScore || scan == m_newSize) && !EmitTriple(scan, pos))
            return false;
    }
    return true;
}

bool DeltaWriter::EmitTriple(int64_t scan, int64_t pos)
{
    // How far the previous match extends forward with more agreeing than
    // disagreeing bytes.
    int64_t lenF = 0;
    {
        int64_t s = 0, sF = 0;
        for (int64_t i = 0; m_lastScan + i < scan && m_lastPos + i < m_oldSize;) {
            if (m_old[m_lastPos + i] == m_new[m_lastScan + i])
                ++s;
            ++i;
            if (2 * s - i > 2 * sF - lenF) {
                sF = s;
                lenF = i;
            }
        }
    }
    // And how far the new match extends backward.
    int64_t lenB = 0;
    if (scan < m_newSize) {
        int64_t s = 0, sB = 0;
        for (int64_t i = 1; scan >= m_lastScan + i && pos >= i; ++i) {
            if (m_old[pos - i] == m_new[scan - i])
                ++s;
            if (2 * s - i > 2 * sB - lenB) {
                sB = s;
                lenB = i;
            }
        }
    }
    // Where the two extensions overlap, split them at the best point.
    if (m_lastScan + lenF > scan - lenB) {
        const int64_t overlap = (m_lastScan + lenF) - (scan - lenB);
        int64_t s = 0, sS = 0, lenS = 0;
        for (int64_t i = 0; i < overlap; ++i) {
            if (m_new[m_lastScan + lenF - overlap + i] == m_old[m_lastPos + lenF - overlap + i])
                ++s;
            if (m_new[scan - lenB + i] == m_old[pos - lenB + i])
                --s;
            if (s > sS) {
                sS = s;
                lenS = i + 1;
            }
        }
        lenF += lenS - overlap;
        lenB -= lenS;
    }

    uint8_t *diff = m_diff + diffLength;
    const uint8_t *newRun = m_new + m_lastScan;
    const uint8_t *oldRun = m_old + m_lastPos;
    for (int64_t i = 0; i < lenF; ++i)
        diff[i] = static_cast<uint8_t>(newRun[i] - oldRun[i]);
    const int64_t extraRun = (scan - lenB) - (m_lastScan + lenF);
    if (extraRun > 0)
        std::memcpy(m_extra + extraLength, m_new + m_lastScan + lenF,
                    static_cast<size_t>(extraRun));
    diffLength += lenF;
    extraLength += extraRun;

    const int64_t seek = (pos - lenB) - (m_lastPos + lenF);
    if (!control.PutSignedVarint(static_cast<int32_t>(lenF)) ||
        !control.PutSignedVarint(static_cast<int32_t>(extraRun)) ||
        !control.PutSignedVarint(static_cast<int32_t>(seek)))
        return false;

    m_lastScan = scan - lenB;
    m_lastPos = pos - lenB;
    m_lastOffset = pos - scan;
    return true;
}

// Appends the method-0 body (three lengths, then the areas).
bool PutPlainBody(ByteSink *out, const ByteSink &control, const uint8_t *diff, uint32_t diffLength,
                  const uint8_t *extra, uint32_t extraLength)
{
    const uint64_t total =
        uint64_t{out->Length()} + 15 + control.Length() + diffLength + extraLength;
    if (total > 0xFFFFFFFFu || !out->EnsureCapacity(static_cast<uint32_t>(total)))
        return false;
    return out->PutLength(control.Length()) && out->PutLength(diffLength) &&
           out->PutLength(extraLength) && out->PutBytes(control.Data(), control.Length()) &&
           out->PutBytes(diff, diffLength) && out->PutBytes(extra, extraLength);
}

} // namespace

bool CreateDeltaPatch(ByteSource *old, ByteSource *newBytes, ByteSink *output, bool withHeader,
                      int method)
{
    if (method < 0 || method > kMaxMethod) {
        logError("Invalid compression method");
        return false;
    }
    const uint32_t checksum =
        withHeader ? ComputeChecksum(newBytes->Current(), newBytes->Remaining()) : 0;

    const int64_t oldSize = old->Remaining();
    if (oldSize >= kMaxStreamSize) {
        logError(" old stream too large");
        return false;
    }
    // The sorted suffixes of O, the empty suffix first.
    std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[oldSize + 1]);
    if (!index) {
        logError("could not allocate the suffix array");
        return false;
    }
    index[0] = static_cast<int32_t>(oldSize);
    const uint8_t *oldBytes = old->Current();
    if (oldSize > 0 &&
        buildSuffixArray(oldBytes, index.get() + 1, static_cast<int32_t>(oldSize)) != 0) {
        logError("could not build the suffix array");
        return false;
    }
    if (!old->Advance(static_cast<uint32_t>(oldSize))) {
        logError("error in old_stream size");
        return false;
    }

    const int64_t newSize = newBytes->Remaining();
    if (newSize >= kMaxStreamSize) {
        logError(" new stream too large");
        return false;
    }
    const uint8_t *newData = newBytes->Current();
    if (!newBytes->Advance(static_cast<uint32_t>(newSize))) {
        logError("error in new_stream size");
        return false;
    }

    std::unique_ptr<uint8_t[]> diff(new (std::nothrow) uint8_t[newSize + 1]);
    std::unique_ptr<uint8_t[]> extra(new (std::nothrow) uint8_t[newSize + 1]);
    if (!diff || !extra) {
        logError("could not allocate the delta areas");
        return false;
    }
    DeltaWriter writer(oldBytes, oldSize, newData, newSize, index.get(), diff.get(), extra.get());
    if (!writer.Scan())
        return false;
    index.reset();
    const uint32_t diffLength = static_cast<uint32_t>(writer.diffLength);
    const uint32_t extraLength = static_cast<uint32_t>(writer.extraLength);

    ByteSink controlBlock, diffBlock, extraBlock;
    if (method == 1) {
        ByteSource control = SourceOver(writer.control);
        if (!WriteLzma2BlockFromSource(&control, &controlBlock) ||
            !WriteLzma2Block(diff.get(), diffLength, &diffBlock) ||
            !WriteLzma2Block(extra.get(), extraLength, &extraBlock))
            return false;
    }

    if (withHeader && (!output->PutBytes(kMagic, sizeof(kMagic)) || !output->PutVarint(checksum)))
        return false;
    const uint8_t methodByte = static_cast<uint8_t>(method);
    if (!output->PutBytes(&methodByte, 1) || !output->PutVarint(static_cast<uint32_t>(newSize)))
        return false;

    if (method == 0)
        return PutPlainBody(output, writer.control, diff.get(), diffLength, extra.get(),
                            extraLength);
    if (method == 1)
        return output->Absorb(&controlBlock) && output->Absorb(&diffBlock) &&
               output->Absorb(&extraBlock);
    ByteSink layout;
    return PutPlainBody(&layout, writer.control, diff.get(), diffLength, extra.get(),
                        extraLength) &&
           WriteLzma2Block(layout.Data(), layout.Length(), output);
}

} // namespace patchengine
