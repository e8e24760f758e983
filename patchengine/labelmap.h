// The labels of a program by target RVA: found or made in constant time
// while a program is built, walked in ascending RVA order once it is, and
// never moved, so that a Label pointer stays valid for the map's life.
//
//   LabelMap labels;
//   Label *label = labels.FindOrMake(0x1000);  // none when out of memory
//   for (auto &entry : labels)                 // ascending by RVA
//       entry.second.index = ...;              // entry.first is the RVA
//
// The labels lie side by side in the order they were made, and a hash
// index finds them. A walk sorts them first when labels were made since
// the last walk. An index whose probes grow long (RVAs that a hostile file
// chose to collide) is replaced by an ordered one, so that no input makes
// a lookup cost more than a logarithmic number of steps.
#pragma once

#include "patchengine/hugepages.h"
#include "patchengine/piecetable.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

namespace patchengine {

struct Label
{
    uint32_t rva;
    int32_t index = -1; // -1: no index yet
    int32_t count = 0;  // uses
};

// Sorts the n keys ascending by their high halves, which all lie in
// [low, low + 2^bits), keys of equal halves in their order, with other
// (room for n keys) as the second buffer, in as few passes as the bits
// take. Returns the buffer that holds the result.
uint64_t *SortByHighHalf(uint64_t *keys, uint64_t *other, size_t n, uint32_t low, uint32_t bits);

// One label with its RVA, laid out as an ordered map's entry.
struct LabelMapEntry
{
    uint32_t first;
    Label second;
};

class LabelMap
{
public:
    // Walks the labels in ascending RVA order.
    template <typename Entry> class Iterator
    {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = LabelMapEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = Entry *;
        using reference = Entry &;

        Iterator() = default;
        Iterator(const LabelMap *map, size_t position) : m_map(map), m_position(position) {}
        reference operator*() const { return m_map->EntryAt(m_position); }
        pointer operator->() const { return &m_map->EntryAt(m_position); }
        Iterator &operator++()
        {
            ++m_position;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_position;
            return before;
        }
        Iterator &operator--()
        {
            --m_position;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator before = *this;
            --m_position;
            return before;
        }
        bool operator==(const Iterator &other) const { return m_position == other.m_position; }
        bool operator!=(const Iterator &other) const { return m_position != other.m_position; }

    private:
        const LabelMap *m_map = nullptr;
        size_t m_position = 0;
    };
    using iterator = Iterator<LabelMapEntry>;
    using const_iterator = Iterator<const LabelMapEntry>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    LabelMap() = default;
    LabelMap(const LabelMap &) = delete;
    LabelMap &operator=(const LabelMap &) = delete;

    // The label of the RVA, made without an index or uses when missing;
    // none when it cannot be allocated.
    Label *FindOrMake(uint32_t rva);
    // The label of rva, made with count uses (count >= 0), for a caller
    // that makes many labels at once in ascending RVA order: they are
    // indexed only when a lookup next needs them. When rva does not lie
    // above every label in the map, FindOrMake(rva) with count more uses.
    // None when it cannot be allocated.
    Label *MakeAbove(uint32_t rva, int32_t count);
    // Makes room for about this many labels at once, so that the map does
    // not grow by steps while they are made. Only a hint: nothing changes
    // when memory is short, and a map of more labels still grows.
    void Reserve(size_t labels);
    // The same for labels that MakeAbove makes, which need no index.
    void ReserveAbove(size_t labels);
    // Asks for the memory that FindOrMake(rva) reads first, for a caller
    // that knows its next RVAs ahead.
    void Prefetch(uint32_t rva) const
    {
        if (m_slotBits != 0 && !m_unindexed)
            __builtin_prefetch(&m_slots[Hash(rva) >> (32 - m_slotBits)]);
    }
    // Removes the labels for which drop(label) holds. They stay readable,
    // at their places, as long as the map lives.
    template <typename Drop> void RemoveIf(Drop drop);

    size_t size() const { return m_order.size(); }
    bool empty() const { return m_order.empty(); }
    iterator begin() { return iterator(this, Ordered()); }
    iterator end() { return iterator(this, Ordered() + m_order.size()); }
    const_iterator begin() const { return const_iterator(this, Ordered()); }
    const_iterator end() const { return const_iterator(this, Ordered() + m_order.size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    // The hash of an RVA, whose top bits pick its slot; for tests that need
    // colliding RVAs.
    static uint32_t Hash(uint32_t rva) { return rva * 0x9E3779B1u; }
    // Whether the ordered index has replaced the hash index.
    bool UsesOrderedIndex() const { return m_ordered != nullptr; }

private:
    static constexpr uint32_t kMaxProbes = 64;
    // Reserve makes room for no more labels than this; a hostile file may
    // ask for many more than it ever makes.
    static constexpr size_t kMaxReserve = size_t{1} << 20;

    LabelMapEntry &EntryAt(size_t position) const
    {
        return const_cast<LabelMapEntry &>(m_entries[static_cast<uint32_t>(m_order[position])]);
    }
    // Sorts m_order when it is not in order; returns 0, the first position.
    // Both ends of a walk call it, so that a reverse walk is sorted too.
    size_t Ordered() const;
    // Looks rva up in a hash index of 1 << bits slots; *slot is its slot,
    // or the free slot where it belongs. False when the probes grow long.
    bool ProbeIn(const uint64_t *slots, uint32_t bits, uint32_t rva, uint32_t *slot,
                 bool *found) const;
    bool GrowIndex();
    // Indexes the labels that MakeAbove left unindexed.
    bool Reindex();
    // Replaces the index by one of 1 << bits slots.
    bool GrowIndexTo(uint32_t bits);
    bool UseOrderedIndex();
    // Takes rva out of the index, without allocating.
    void Unindex(uint32_t rva);

    // Every label made, in the order made.
    PieceTable<LabelMapEntry> m_entries;
    // The labels in the map, each as (RVA << 32) | its place in m_entries;
    // ascending when m_sorted.
    mutable std::vector<uint64_t> m_order;
    mutable bool m_sorted = true;
    // Open addressing with linear probing, at most half full: each slot
    // holds (RVA << 32) | (its place in m_entries plus one), or 0 when free,
    // so that a probe reads no label.
    std::unique_ptr<uint64_t[]> m_slots;
    uint32_t m_slotBits = 0;
    // Labels made by MakeAbove are in m_order but not yet in the index.
    bool m_unindexed = false;
    // Replaces m_slots for good once probes grow long.
    std::unique_ptr<std::map<uint32_t, uint32_t>> m_ordered;
};

template <typename Drop> void LabelMap::RemoveIf(Drop drop)
{
    size_t kept = 0;
    for (size_t i = 0; i < m_order.size(); ++i) {
        LabelMapEntry &entry = m_entries[static_cast<uint32_t>(m_order[i])];
        if (drop(entry.second))
            Unindex(entry.first);
        else
            m_order[kept++] = m_order[i];
    }
    m_order.resize(kept);
}

} // namespace patchengine
