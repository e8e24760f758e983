#include "patchengine/deltapatch.h"

#include "patchengine/checksum.h"
#include "patchengine/lzma2block.h"
#include "patchengine/suffixarray.h"
#include "vexlog/log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace patchengine {

namespace {

constexpr char kMagic[8] = {'H', 'V', 'D', 'I', 'F', 'F', '1', '0'};
constexpr uint8_t kMaxMethod = 2;
constexpr uint32_t kMinReservation = 256;
constexpr int64_t kMaxStreamSize = int64_t{1} << 31;
// A match at least this long that beats the current alignment is taken at
// once, so that long identical stretches do not cost one search per byte.
constexpr int64_t kLongMatch = 10240;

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

// target[i] = a[i] + b[i] modulo 256, eight bytes at a time: the low seven
// bits of each byte are added without carrying into the next byte, and the
// top bit is the exclusive or of both top bits and that carry.
void AddBytes(uint8_t *target, const uint8_t *a, const uint8_t *b, uint32_t n)
{
    constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const uint64_t sum = ((x & kLow) + (y & kLow)) ^ ((x ^ y) & ~kLow);
        std::memcpy(target + i, &sum, 8);
    }
    for (; i < n; ++i)
        target[i] = static_cast<uint8_t>(a[i] + b[i]);
}

} // namespace

bool ApplyDeltaPatch(const ByteSource *old, ByteSource *patch, ByteSink *output, bool withHeader)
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

    // Scratch sinks hold the decoded areas of the compressed methods.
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
    if (uint64_t{newSize} > uint64_t{areas.diff.Remaining()} + areas.extra.Remaining()) {
        logError("Corrupt patch");
        return false;
    }
    const uint32_t startLength = output->Length();
    const uint64_t needed = std::max<uint64_t>(uint64_t{startLength} + newSize, kMinReservation);
    if (needed > 0xFFFFFFFFu)
        return false;
    // A failed reservation empties the sink, which would make the length
    // checks below meaningless behind earlier output.
    if (!output->EnsureCapacity(static_cast<uint32_t>(needed)))
        return false;

    int64_t oldPosition = 0;
    while (output->Length() - startLength < newSize) {
        int32_t copy, extra, seek;
        if (!areas.control.TakeSignedVarint(&copy) || !areas.control.TakeSignedVarint(&extra) ||
            !areas.control.TakeSignedVarint(&seek)) {
            logError("Corrupt patch reading control");
            return false;
        }
        if (copy < 0 || oldPosition < 0 || oldPosition > old->Remaining())
            return false;
        const uint32_t copyLength = static_cast<uint32_t>(copy);
        ByteSource oldRun, diffRun, extraRun;
        if (!old->BorrowRange(static_cast<uint32_t>(oldPosition), copyLength, &oldRun))
            return false;
        const int64_t produced = output->Length() - startLength;
        if (produced + copy > newSize) {
            logError("Corrupt patch");
            return false;
        }
        if (!areas.diff.SplitOff(copyLength, &diffRun))
            return false;
        // One pass: each new byte is its diff byte plus the old byte.
        if (!output->EnsureRoom(copyLength))
            return false;
        AddBytes(output->Tail(), diffRun.Current(), oldRun.Current(), copyLength);
        if (!output->Commit(copyLength))
            return false;

        if (extra < 0)
            return false;
        const uint32_t extraLength = static_cast<uint32_t>(extra);
        if (!areas.extra.SplitOff(extraLength, &extraRun))
            return false;
        if (produced + copy + extra > newSize) {
            logError("Corrupt patch");
            return false;
        }
        if (!output->PutBytes(extraRun.Current(), extraLength))
            return false;
        oldPosition += int64_t{copy} + seek;
    }

    if (withHeader && ComputeChecksum(output->Data() + startLength, newSize) != storedChecksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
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
