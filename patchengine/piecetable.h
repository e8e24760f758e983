// A growable table with the growth rule of GrowableTable (64 entries
// first, then doubling, never more than 0x3FFFFFFF entries; a growth that
// cannot be satisfied empties the table for good) whose entries never move:
// each growth adds a piece as large as all earlier pieces together, so
// nothing is copied and a table of many megabytes never needs twice its
// size while it grows. A reader that has passed entries for good can hand
// them back early (ReleaseBetween). For plain
// entries only (they are copied in and never destroyed): a new piece is
// left uninitialised, so its memory is untouched until an entry is
// appended there. Large pieces are mappings of their own, so that freeing
// one returns its memory to the system at once, whatever the allocator
// does with blocks of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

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

    // Hands back the whole pages of entries [first, end), which must not be
    // read again, in the pieces that are mappings of their own; the pieces
    // stay. Readers of other entries may go on beside it.
    void ReleaseBetween(uint32_t first, uint32_t end)
    {
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        end = end < m_count ? end : m_count;
        while (first < end) {
            const uint32_t k = PieceOf(first);
            const uint32_t last =
                end - PieceStart(k) < PieceSize(k) ? end : PieceStart(k) + PieceSize(k);
            const Storage &piece = m_pieces[k];
            if (piece && piece.get_deleter().mapped) {
                const uintptr_t from =
                    (reinterpret_cast<uintptr_t>(piece.get() + OffsetIn(first)) + page - 1) &
                    ~(page - 1);
                const uintptr_t to =
                    reinterpret_cast<uintptr_t>(piece.get() + (last - PieceStart(k))) & ~(page - 1);
                if (to > from)
                    ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
            }
            first = last;
        }
    }

    // Makes room for entries up to entries now, untouched, so that the table
    // does not grow by steps while they are appended. Only a hint: the table
    // stays as it was when memory is short.
    void Prepare(uint32_t entries)
    {
        while (!m_failed && m_capacity < entries && m_capacity < kMaxEntries && AddPiece()) {
        }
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
        if (AddPiece())
            return true;
        Fail();
        return false;
    }
    // The next piece; false, with the table as it was, when it cannot be had.
    bool AddPiece()
    {
        const uint32_t k = m_pieceCount;
        uint32_t size = PieceSize(k);
        if (size > kMaxEntries - m_capacity)
            size = kMaxEntries - m_capacity;
        Storage piece = Allocate(sizeof(T) * size_t{size});
        if (!piece)
            return false;
        m_pieces[k] = std::move(piece);
        ++m_pieceCount;
        m_capacity += size;
        return true;
    }

    // Large pieces are mappings of their own, so that handing one back returns its
    // memory at once. Under AddressSanitizer every piece comes from malloc, which it checks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV3_PIECES_FROM_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HV3_PIECES_FROM_MALLOC)
    static constexpr size_t kMapFrom = SIZE_MAX;
#else
    static constexpr size_t kMapFrom = size_t{64} << 10;
#endif

    struct Free
    {
        size_t bytes = 0;
        bool mapped = false;
        void operator()(T *piece) const
        {
            if (mapped)
                ::munmap(piece, bytes);
            else
                std::free(piece);
        }
    };
    using Storage = std::unique_ptr<T, Free>;

    // None when out of memory.
    static Storage Allocate(size_t bytes)
    {
        if (bytes < kMapFrom)
            return Storage(static_cast<T *>(std::malloc(bytes)), Free{bytes, false});
        void *mapping =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return Storage(nullptr, Free{bytes, true});
        return Storage(static_cast<T *>(mapping), Free{bytes, true});
    }

    Storage m_pieces[kMaxPieces];
    uint32_t m_pieceCount = 0;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    bool m_failed = false;
};

} // namespace patchengine
