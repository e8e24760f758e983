// Byte layer of the patch engine: read cursors, growable output buffers,
// varints and sets of up to ten streams carried as one byte string.
#pragma once

#include <cstdint>
#include <cstring>

namespace patchengine {

// Decodes one varint in [data, limit); returns the position after it, or
// null when the range ends inside it or a fifth byte has its high bit set.
const uint8_t *ParseVarint(const uint8_t *data, const uint8_t *limit, uint32_t *out);

// Bytes in the shortest varint of value: 1 to 5.
inline uint32_t VarintLength(uint32_t value)
{
    // Comparisons rather than a bit scan, so that loops over many values
    // can be vectorised.
    return 1 + (value >= 1u << 7) + (value >= 1u << 14) + (value >= 1u << 21) + (value >= 1u << 28);
}

// Writes the shortest varint of value at out, which must have room for
// VarintLength(value) bytes; returns the position after it.
inline uint8_t *WriteVarint(uint8_t *out, uint32_t value)
{
    while (value >= 0x80) {
        *out++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

// A read cursor over memory owned by someone else. Every operation either
// succeeds completely or changes nothing.
class ByteSource
{
public:
    ByteSource() = default;
    ByteSource(const uint8_t *data, uint32_t length) { Attach(data, length); }

    void Attach(const uint8_t *data, uint32_t length);
    uint32_t Remaining() const { return static_cast<uint32_t>(m_end - m_current); }

    bool TakeBytes(void *destination, uint32_t n);
    bool TakeVarint(uint32_t *value);
    // count varints one after another, as count calls of TakeVarint would
    // read them. On false the cursor stays put; values may be partly written.
    bool TakeVarints(uint32_t *values, uint32_t count);
    bool TakeSignedVarint(int32_t *value);
    bool Advance(uint32_t n);
    bool SplitOff(uint32_t length, ByteSource *out);
    bool BorrowRange(uint32_t offset, uint32_t length, ByteSource *out) const;

    const uint8_t *Start() const { return m_start; }
    const uint8_t *Current() const { return m_current; }
    const uint8_t *End() const { return m_end; }

private:
    const uint8_t *m_start = nullptr;
    const uint8_t *m_end = nullptr;
    const uint8_t *m_current = nullptr;
};

// A growable output buffer. Allocation never throws: a growth that cannot
// be satisfied frees the buffer and leaves the sink failed for good.
class ByteSink
{
public:
    static constexpr uint32_t failed = 0xFFFFFFFF;

    ByteSink() = default;
    ~ByteSink();
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    bool PutBytes(const void *data, uint32_t n)
    {
        // Most appends fit: those are a copy and no more.
        if (n != 0 && n <= m_capacity - m_length && !IsFailed()) {
            std::memcpy(m_data + m_length, data, n);
            m_length += n;
            return true;
        }
        return PutBytesGrowing(data, n);
    }
    bool PutVarint(uint32_t value);
    bool PutSignedVarint(int32_t value);
    bool PutLength(uint32_t length) { return PutVarint(length); }
    bool Absorb(ByteSink *other);
    // An empty sink takes over the other's buffer as its room when that is
    // larger than its own, leaving the other empty, so that memory already
    // written is used again instead of fresh memory. False, changing
    // nothing, otherwise.
    bool TakeRoomOf(ByteSink *other);
    void Discard();
    bool EnsureCapacity(uint32_t needed);

    // Lets a producer write straight behind the current length (after
    // EnsureCapacity or EnsureRoom) and then take n of those bytes into the
    // contents. Commit fails, changing nothing, beyond the capacity.
    uint8_t *Tail() { return m_data + m_length; }
    bool Commit(uint32_t n);
    // Room for n more bytes behind the contents, exactly as EnsureCapacity
    // gives it; a length that would pass 32 bits fails, changing nothing.
    bool EnsureRoom(uint32_t n);

    uint8_t *Data() { return m_data; }
    const uint8_t *Data() const { return m_data; }
    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }
    bool IsFailed() const { return m_capacity == failed; }

private:
    bool PutBytesGrowing(const void *data, uint32_t n);
    bool Reallocate(uint32_t capacity);

    uint8_t *m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
};

// A read cursor over a sink's current contents; valid until the sink next
// grows, is discarded or is absorbed.
ByteSource SourceOver(const ByteSink &sink);

constexpr uint32_t kStreamSetVersion = 20090218;
constexpr uint32_t kMaxStreams = 10;

// The read side of a stream set: views into one serialised byte string.
class ByteSourceSet
{
public:
    ByteSource *At(uint32_t i) { return i < m_count ? &m_sources[i] : nullptr; }
    uint32_t Count() const { return m_count; }

    bool Parse(const uint8_t *data, uint32_t length);
    bool ParseRest(const ByteSource &source);
    bool ExtractSet(ByteSourceSet *other);
    bool AllConsumed() const;

private:
    uint32_t m_count = kMaxStreams;
    ByteSource m_sources[kMaxStreams];
};

// The write side of a stream set.
class ByteSinkSet
{
public:
    ByteSink *At(uint32_t i) { return i < m_count ? &m_sinks[i] : nullptr; }
    uint32_t Count() const { return m_count; }

    void SetCount(uint32_t n) { m_count = n < kMaxStreams ? n : kMaxStreams; }
    bool WriteHeader(ByteSink *sink) const;
    bool Serialize(ByteSink *sink);
    bool EmbedSet(ByteSinkSet *other);

private:
    uint32_t m_count = kMaxStreams;
    ByteSink m_sinks[kMaxStreams];
};

} // namespace patchengine
