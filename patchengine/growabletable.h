// The growable tables of programs: 64 entries first, then doubling, never
// more than 0x3FFFFFFF entries. A growth that cannot be satisfied empties
// the table for good, so that a half-built program is never mistaken for a
// whole one. Allocation failure never escapes as an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace patchengine {

// Leaves new entries of plain types uninitialised, so that a table made
// room for with Extend is written once, by its producer, not zeroed first.
template <typename T> struct DefaultInitAllocator : std::allocator<T>
{
    template <typename U> struct rebind
    {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U> void construct(U *place) { ::new (static_cast<void *>(place)) U; }
    template <typename U, typename... Args> void construct(U *place, Args &&...args)
    {
        ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
    }
};

template <typename T> class GrowableTable
{
public:
    static constexpr uint32_t kFirstCapacity = 64;
    static constexpr uint32_t kMaxEntries = 0x3FFFFFFF;

    bool Append(T value)
    {
        if (!GrowFor(uint64_t{Count()} + 1))
            return false;
        m_entries.push_back(std::move(value));
        return true;
    }

    // Makes room for max(64, wanted) entries in one allocation.
    bool Reserve(uint32_t wanted)
    {
        if (m_failed)
            return false;
        const uint32_t capacity = wanted > kFirstCapacity ? wanted : kFirstCapacity;
        if (capacity > kMaxEntries)
            return false;
        return Allocate(capacity);
    }

    // Adds n entries under the growth rule; entries of plain types are left
    // for the caller to fill, from Data() + the earlier count on.
    bool Extend(uint32_t n)
    {
        const uint64_t count = uint64_t{Count()} + n;
        if (!GrowFor(count))
            return false;
        // GrowFor doubled at most once; a larger n takes exactly what it needs.
        if (count > m_entries.capacity() && !Allocate(static_cast<uint32_t>(count)))
            return false;
        m_entries.resize(count);
        return true;
    }

    // Drops the entries from count on; a larger count changes nothing.
    void Truncate(uint32_t count)
    {
        if (count < m_entries.size())
            m_entries.resize(count);
    }

    uint32_t Count() const { return static_cast<uint32_t>(m_entries.size()); }
    bool IsFailed() const { return m_failed; }
    T &operator[](uint32_t i) { return m_entries[i]; }
    const T &operator[](uint32_t i) const { return m_entries[i]; }
    T &Back() { return m_entries.back(); }
    T *Data() { return m_entries.data(); }
    const T *Data() const { return m_entries.data(); }
    T *begin() { return m_entries.data(); }
    T *end() { return m_entries.data() + m_entries.size(); }
    const T *begin() const { return m_entries.data(); }
    const T *end() const { return m_entries.data() + m_entries.size(); }

private:
    bool GrowFor(uint64_t needed)
    {
        if (m_failed || needed > kMaxEntries)
            return false;
        if (needed <= m_entries.capacity())
            return true;
        uint64_t capacity =
            m_entries.capacity() ? uint64_t{m_entries.capacity()} * 2 : kFirstCapacity;
        if (capacity > kMaxEntries)
            capacity = kMaxEntries;
        return Allocate(static_cast<uint32_t>(capacity));
    }

    bool Allocate(uint32_t capacity)
    {
        if (capacity <= m_entries.capacity())
            return true;
        try {
            m_entries.reserve(capacity);
            return true;
        } catch (const std::bad_alloc &) {
            Entries().swap(m_entries);
            m_failed = true;
            return false;
        }
    }

    using Entries = std::vector<T, DefaultInitAllocator<T>>;
    Entries m_entries;
    bool m_failed = false;
};

} // namespace patchengine
