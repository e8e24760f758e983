/*
 * Implements the byte layer. ByteSource is a cursor that checks bounds and moves only when an
 * operation succeeds. ByteSink is a malloc'd buffer that doubles as it grows. When an allocation
 * fails, it frees its data and sets its capacity to failed, after which every append and Commit
 * refuses. A stream set is serialised as version bytes, a count, one length varint per stream, and
 * then the streams back to back. ByteSourceSet::Parse splits such a string into cursors that point
 * into the caller's memory, so that memory must outlive them. EmbedSet and ExtractSet nest one set
 * in another through a count and lengths carried on stream 0.
 */
#include "patchengine/bytestream.h"

#include "patchengine/hugepages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace patchengine {

namespace {

// Smallest buffer a sink allocates; growth by doubling starts here.
constexpr uint32_t kMinCapacity = 256;
// A 32-bit value needs at most five 7-bit groups.
constexpr unsigned kMaxVarintBytes = 5;

// Encodes value shortest-first into scratch; returns the number of bytes.
uint32_t EncodeVarint(uint32_t value, uint8_t *scratch)
{
    return static_cast<uint32_t>(WriteVarint(scratch, value) - scratch);
}

} // namespace

const uint8_t *ParseVarint(const uint8_t *data, const uint8_t *limit, uint32_t *out)
{
    // Low groups come first. For example, bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300.
    uint32_t value = 0;
    for (unsigned i = 0; i < kMaxVarintBytes; ++i) {
        if (data >= limit)
            return nullptr;
        const uint8_t byte = *data++;
        if (i == kMaxVarintBytes - 1) {
            // Only four bits of the fifth byte fit in 32 bits; a sixth byte
            // is never allowed.
            if (byte & 0x80)
                return nullptr;
            // Bits 4 to 6 of a fifth byte are masked off rather than rejected.
            value |= static_cast<uint32_t>(byte & 0x0F) << 28;
            break;
        }
        value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            break;
    }
    *out = value;
    return data;
}

// ---- ByteSource ----

void ByteSource::Attach(const uint8_t *data, uint32_t length)
{
    m_start = data;
    m_current = data;
    m_end = data + length;
}

bool ByteSource::TakeBytes(void *destination, uint32_t n)
{
    if (Remaining() < n)
        return false;
    // memcpy needs valid pointers even for zero bytes, so an empty take skips it.
    if (n)
        std::memcpy(destination, m_current, n);
    m_current += n;
    return true;
}

bool ByteSource::TakeVarint(uint32_t *value)
{
    const uint8_t *next = ParseVarint(m_current, m_end, value);
    if (!next)
        return false;
    m_current = next;
    return true;
}

bool ByteSource::TakeVarints(uint32_t *values, uint32_t count)
{
    // Works on a local pointer so that m_current moves only after all count values are read.
    const uint8_t *p = m_current;
    for (uint32_t i = 0; i < count; ++i) {
        // With five bytes left no check of the end is needed inside the
        // varint; the decoding is ParseVarint's.
        if (m_end - p < static_cast<ptrdiff_t>(kMaxVarintBytes)) {
            p = ParseVarint(p, m_end, &values[i]);
            if (!p)
                return false;
            continue;
        }
        // Unrolled form of ParseVarint's decoding, including the four-bit mask on a fifth byte.
        uint32_t byte = *p++;
        uint32_t value = byte & 0x7F;
        if (byte & 0x80) {
            byte = *p++;
            value |= (byte & 0x7F) << 7;
            if (byte & 0x80) {
                byte = *p++;
                value |= (byte & 0x7F) << 14;
                if (byte & 0x80) {
                    byte = *p++;
                    value |= (byte & 0x7F) << 21;
                    if (byte & 0x80) {
                        byte = *p++;
                        if (byte & 0x80)
                            return false;
                        value |= (byte & 0x0F) << 28;
                    }
                }
            }
        }
        values[i] = value;
    }
    m_current = p;
    return true;
}

bool ByteSource::TakeSignedVarint(int32_t *value)
{
    uint32_t u;
    if (!TakeVarint(&u))
        return false;
    *value = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
    return true;
}

bool ByteSource::Advance(uint32_t n)
{
    if (Remaining() < n)
        return false;
    m_current += n;
    return true;
}

bool ByteSource::SplitOff(uint32_t length, ByteSource *out)
{
    if (Remaining() < length)
        return false;
    // The split-off cursor views the same memory, and this one moves past it.
    out->Attach(m_current, length);
    m_current += length;
    return true;
}

bool ByteSource::BorrowRange(uint32_t offset, uint32_t length, ByteSource *out) const
{
    // Two checks, so offset + length never wraps in 32 bits.
    if (offset > Remaining() || length > Remaining() - offset)
        return false;
    out->Attach(m_current + offset, length);
    return true;
}

// ---- ByteSink ----

ByteSink::~ByteSink()
{
    std::free(m_data);
}

bool ByteSink::Reallocate(uint32_t capacity)
{
    // A fresh large buffer is placed for huge pages; one that grows stays
    // where realloc can move it cheaply.
    void *grown = capacity == failed ? nullptr
                  : !m_data && capacity >= kHugePageThreshold
                      ? AllocateHugePageAligned(capacity, true)
                      : std::realloc(m_data, capacity);
    // realloc leaves the old block allocated when it fails, so it is freed here. The sink stays
    // failed from now on.
    if (!grown) {
        std::free(m_data);
        m_data = nullptr;
        m_length = 0;
        m_capacity = failed;
        return false;
    }
    m_data = static_cast<uint8_t *>(grown);
    m_capacity = capacity;
    AdviseHugePages(m_data, capacity);
    return true;
}

bool ByteSink::PutBytesGrowing(const void *data, uint32_t n)
{
    if (IsFailed())
        return false;
    const uint64_t needed = uint64_t{m_length} + n;
    // Refuses without failing the sink, since nothing was allocated.
    if (needed > 0xFFFFFFFFu)
        return false;
    if (n == 0)
        return true;
    if (m_capacity - m_length < n) {
        // Example: capacity 256, length 200 and n 100 need 300, so the capacity doubles once to
        // 512.
        uint64_t capacity = m_capacity ? m_capacity : kMinCapacity;
        while (capacity < needed)
            capacity *= 2;
        // Past 32 bits, the request becomes the marker, which Reallocate turns into the failed
        // state.
        if (capacity >= (uint64_t{1} << 32))
            capacity = failed;
        if (!Reallocate(static_cast<uint32_t>(capacity)))
            return false;
    }
    std::memcpy(m_data + m_length, data, n);
    m_length += n;
    return true;
}

bool ByteSink::PutVarint(uint32_t value)
{
    uint8_t scratch[kMaxVarintBytes];
    return PutBytes(scratch, EncodeVarint(value, scratch));
}

bool ByteSink::PutSignedVarint(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    // Zigzag encoding: 1 becomes 2, -1 becomes 1 and -2 becomes 3, so small magnitudes stay short.
    return PutVarint((u << 1) ^ (0u - (u >> 31)));
}

bool ByteSink::Absorb(ByteSink *other)
{
    // A lost stream is not an empty one.
    if (other->IsFailed() || IsFailed())
        return false;
    // An empty sink without room for the bytes takes over the other's
    // buffer rather than copying it; a sink that made room keeps its own.
    if (m_length == 0 && m_capacity < other->m_length) {
        std::swap(m_data, other->m_data);
        std::swap(m_capacity, other->m_capacity);
        std::swap(m_length, other->m_length);
        // After the swap, other holds this sink's old empty buffer, which Discard frees.
        other->Discard();
        return true;
    }
    if (!PutBytes(other->m_data, other->m_length))
        return false;
    // Either way, other ends up empty on success.
    other->Discard();
    return true;
}

bool ByteSink::TakeRoomOf(ByteSink *other)
{
    if (other == this || IsFailed() || other->IsFailed() || m_length != 0 ||
        other->m_capacity <= m_capacity)
        return false;
    // The other buffer's bytes stay in memory, but with length 0 they are only room.
    std::free(m_data);
    m_data = other->m_data;
    m_capacity = other->m_capacity;
    other->m_data = nullptr;
    other->m_length = 0;
    other->m_capacity = 0;
    return true;
}

void ByteSink::Discard()
{
    // A failed sink has null data, so it returns here with its capacity still failed and stays
    // failed.
    if (!m_data)
        return;
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

bool ByteSink::EnsureCapacity(uint32_t needed)
{
    if (IsFailed())
        return false;
    if (m_capacity >= needed)
        return true;
    // Grows to exactly needed, or to kMinCapacity, not by doubling.
    return Reallocate(needed > kMinCapacity ? needed : kMinCapacity);
}

bool ByteSink::Commit(uint32_t n)
{
    // Checking IsFailed first keeps the failed marker from passing as room.
    if (IsFailed() || m_capacity - m_length < n)
        return false;
    m_length += n;
    return true;
}

bool ByteSink::EnsureRoom(uint32_t n)
{
    const uint64_t needed = uint64_t{m_length} + n;
    if (needed > 0xFFFFFFFFu)
        return false;
    return EnsureCapacity(static_cast<uint32_t>(needed));
}

ByteSource SourceOver(const ByteSink &sink)
{
    return ByteSource(sink.Data(), sink.Length());
}

// ---- ByteSourceSet ----

bool ByteSourceSet::Parse(const uint8_t *data, uint32_t length)
{
    const uint8_t *limit = data + length;
    uint32_t version;
    const uint8_t *p = ParseVarint(data, limit, &version);
    if (!p || version != kStreamSetVersion)
        return false;
    uint32_t count;
    p = ParseVarint(p, limit, &count);
    if (!p || count > kMaxStreams)
        return false;
    m_count = count;
    // count was already checked against kMaxStreams, so this array cannot overflow.
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        p = ParseVarint(p, limit, &lengths[i]);
        if (!p)
            return false;
        // Summed in 64 bits, so ten lengths near 2^32 cannot wrap.
        total += lengths[i];
    }
    // The lengths must cover exactly the rest of the input, with no bytes left over or missing.
    if (total != static_cast<uint64_t>(limit - p))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        m_sources[i].Attach(p, lengths[i]);
        p += lengths[i];
    }
    return true;
}

bool ByteSourceSet::ParseRest(const ByteSource &source)
{
    return Parse(source.Current(), source.Remaining());
}

bool ByteSourceSet::ExtractSet(ByteSourceSet *other)
{
    if (m_count == 0)
        return false;
    ByteSource &header = m_sources[0];
    uint32_t n;
    if (!header.TakeVarint(&n))
        return false;
    // Stream 0 carries the nested count and lengths, and n must fit both sets.
    if (n > kMaxStreams || n > m_count || n > other->m_count)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t i = 0; i < n; ++i) {
        if (!header.TakeVarint(&lengths[i]))
            return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Stream i of the nested set is cut from the front of this set's stream i, stream 0
        // included, after its header. For example, a header of 2, 5, 3 gives other stream 0 the
        // next 5 bytes of stream 0 and other stream 1 the first 3 bytes of stream 1.
        if (!m_sources[i].SplitOff(lengths[i], &other->m_sources[i]))
            return false;
    }
    return true;
}

bool ByteSourceSet::AllConsumed() const
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_sources[i].Remaining() != 0)
            return false;
    }
    return true;
}

// ---- ByteSinkSet ----

bool ByteSinkSet::WriteHeader(ByteSink *sink) const
{
    static const uint8_t kVersionBytes[] = {0xEA, 0x9A, 0xCA, 0x09};
    // A failed stream has lost its bytes; its length 0 would be a lie.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_sinks[i].IsFailed())
            return false;
    }
    if (!sink->PutBytes(kVersionBytes, sizeof kVersionBytes) || !sink->PutLength(m_count))
        return false;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!sink->PutLength(m_sinks[i].Length()))
            return false;
    }
    return true;
}

bool ByteSinkSet::Serialize(ByteSink *sink)
{
    ByteSink header;
    if (!WriteHeader(&header))
        return false;
    // Everything is reserved at once, including bytes already in sink.
    uint64_t total = uint64_t{sink->Length()} + header.Length();
    for (uint32_t i = 0; i < m_count; ++i)
        total += m_sinks[i].Length();
    if (total > 0xFFFFFFFFu || !sink->EnsureCapacity(static_cast<uint32_t>(total)))
        return false;
    // Capacity now covers total, so each Absorb copies rather than swapping buffers, and no
    // further allocation happens. Each absorbed sink is emptied.
    if (!sink->Absorb(&header))
        return false;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!sink->Absorb(&m_sinks[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::EmbedSet(ByteSinkSet *other)
{
    uint32_t n = 0;
    // Scans all kMaxStreams, and n ends one past the last non-empty stream. With only streams 0
    // and 2 non-empty, n is 3.
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (other->m_sinks[i].IsFailed())
            return false;
        if (other->m_sinks[i].Length() != 0)
            n = i + 1;
    }
    if (n > m_count || n > other->m_count)
        return false;
    // The nested header goes on this set's stream 0 ahead of other's stream 0 bytes. This is the
    // order in which ExtractSet reads it back.
    ByteSink &header = m_sinks[0];
    if (!header.PutLength(n))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (!header.PutLength(other->m_sinks[i].Length()))
            return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!m_sinks[i].Absorb(&other->m_sinks[i]))
            return false;
    }
    return true;
}

} // namespace patchengine
