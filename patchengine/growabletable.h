// The growable tables of programs: 64 entries first, then doubling, never
// more than 0x3FFFFFFF entries. A growth that cannot be satisfied empties
// the table for good, so that a half-built program is never mistaken for a
// whole one. Allocation failure never escapes as an exception.
#pragma once

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace patchengine {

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

    uint32_t Count() const { return static_cast<uint32_t>(m_entries.size()); }
    bool IsFailed() const { return m_failed; }
    T &operator[](uint32_t i) { return m_entries[i]; }
    const T &operator[](uint32_t i) const { return m_entries[i]; }
    T &Back() { return m_entries.back(); }
    typename std::vector<T>::iterator begin() { return m_entries.begin(); }
    typename std::vector<T>::iterator end() { return m_entries.end(); }
    typename std::vector<T>::const_iterator begin() const { return m_entries.begin(); }
    typename std::vector<T>::const_iterator end() const { return m_entries.end(); }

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
            std::vector<T>().swap(m_entries);
            m_failed = true;
            return false;
        }
    }

    std::vector<T> m_entries;
    bool m_failed = false;
};

} // namespace patchengine
