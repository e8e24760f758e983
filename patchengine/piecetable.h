// A growable table with the growth rule of GrowableTable (64 entries
// first, then doubling, never more than 0x3FFFFFFF entries; a growth that
// cannot be satisfied empties the table for good) whose entries never move:
// each growth adds a piece as large as all earlier pieces together, so
// nothing is copied and a table of many megabytes never needs twice its
// size while it grows. A reader that has passed the front pieces for good
// can hand them back early (ReleaseFront). For plain entries only (they
// are copied in and never destroyed): a new piece is left uninitialised,
// so its memory is untouched until an entry is appended there.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace patchengine {

template <typename T> class PieceTable
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "PieceTable holds plain entries");

public:
    static constexpr uint32_t kFirstCapacity = 64;
    static constexpr uint32_t kMaxEntries = 0x3FFFFFFF;
    // Piece 0 holds entries [0, 64), piece k > 0 holds [64 << (k - 1), 64 << k).
    static constexpr uint32_t kMaxPieces = 25;

    bool Append(const T &value)
    {
        if (m_failed || m_count == kMaxEntries)
            return false;
        if (m_count == m_capacity && !Grow())
            return false;
        new (&(*this)[m_count++]) T(value);
        return true;
    }

    uint32_t Count() const { return m_count; }
    bool IsFailed() const { return m_failed; }

    T &operator[](uint32_t i) { return m_pieces[PieceOf(i)].get()[OffsetIn(i)]; }
    const T &operator[](uint32_t i) const { return m_pieces[PieceOf(i)].get()[OffsetIn(i)]; }

    // Entries [PieceStart(k), PieceStart(k) + PieceSize(k)) lie in piece k,
    // one after the other.
    static uint32_t PieceStart(uint32_t k) { return k == 0 ? 0 : kFirstCapacity << (k - 1); }
    static uint32_t PieceSize(uint32_t k) { return k == 0 ? kFirstCapacity : PieceStart(k); }
    uint32_t PieceCount() const { return m_pieceCount; }
    const T *Piece(uint32_t k) const { return m_pieces[k].get(); }

    // Frees pieces 0 to k - 1. Their entries must not be read again.
    void ReleaseFront(uint32_t k)
    {
        for (uint32_t i = 0; i < k && i < m_pieceCount; ++i)
            m_pieces[i].reset();
    }

    // Empties the table for good, as a failed growth does.
    void Fail()
    {
        for (Storage &piece : m_pieces)
            piece.reset();
        m_pieceCount = 0;
        m_count = 0;
        m_capacity = 0;
        m_failed = true;
    }

private:
    static uint32_t PieceOf(uint32_t i)
    {
        return i < kFirstCapacity ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(i >> 6));
    }
    static uint32_t OffsetIn(uint32_t i) { return i - PieceStart(PieceOf(i)); }

    bool Grow()
    {
        const uint32_t k = m_pieceCount;
        uint32_t size = PieceSize(k);
        if (size > kMaxEntries - m_capacity)
            size = kMaxEntries - m_capacity;
        m_pieces[k].reset(static_cast<T *>(std::malloc(sizeof(T) * size_t{size})));
        if (!m_pieces[k]) {
            Fail();
            return false;
        }
        ++m_pieceCount;
        m_capacity += size;
        return true;
    }

    struct Free
    {
        void operator()(T *piece) const { std::free(piece); }
    };
    using Storage = std::unique_ptr<T, Free>;

    Storage m_pieces[kMaxPieces];
    uint32_t m_pieceCount = 0;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    bool m_failed = false;
};

} // namespace patchengine
