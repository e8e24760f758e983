/*
 * Labels sit in m_entries in the order made, m_order holds their (RVA << 32) | place keys, sorted
 * by RVA before a walk, and a linear-probing hash of those keys answers lookups. When a probe run
 * passes kMaxProbes, a std::map replaces the hash for good. MakeAbove appends labels without
 * indexing them, which leaves Reindex to the next FindOrMake, and Unindex deletes from the hash by
 * backward shift for RemoveIf.
 */
#include "patchengine/labelmap.h"

#include <algorithm>
#include <climits>
#include <new>

namespace patchengine {

namespace {

constexpr uint32_t kFirstSlotBits = 6;

uint64_t KeyOf(uint32_t rva, uint32_t place)
{
    return uint64_t{rva} << 32 | place;
}

// std::sort in place when there is no room for the second buffer.
void SortOrder(std::vector<uint64_t> *keys)
{
    // The radix sort needs a second buffer of n keys; a nothrow allocation lets short memory fall
    // back to the in-place std::sort.
    std::unique_ptr<uint64_t[]> other(new (std::nothrow) uint64_t[keys->size()]);
    if (!other) {
        std::sort(keys->begin(), keys->end());
        return;
    }
    // With bits 32, passes is (32 + 11) / 12 = 3 and each digit is (32 + 2) / 3 = 11 bits; three
    // swaps leave the result in other, so it is copied back.
    const uint64_t *sorted = SortByHighHalf(keys->data(), other.get(), keys->size(), 0, 32);
    if (sorted != keys->data())
        std::copy(sorted, sorted + keys->size(), keys->data());
}

} // namespace

uint64_t *SortByHighHalf(uint64_t *keys, uint64_t *other, size_t n, uint32_t low, uint32_t bits)
{
    constexpr uint32_t kMaxDigitBits = 12;
    const uint32_t passes = (std::min(bits, 32u) + kMaxDigitBits - 1) / kMaxDigitBits;
    if (passes == 0)
        return keys;
    // Bits are spread evenly over the passes: 20 bits give two passes of 10 rather than 12 and 8.
    const uint32_t digitBits = (std::min(bits, 32u) + passes - 1) / passes;
    const uint32_t mask = (1u << digitBits) - 1;
    uint64_t *from = keys;
    uint64_t *to = other;
    for (uint32_t shift = 0; shift < passes * digitBits; shift += digitBits) {
        const auto digit = [low, shift, mask](uint64_t key) {
            return ((static_cast<uint32_t>(key >> 32) - low) >> shift) & mask;
        };
        size_t start[(1u << kMaxDigitBits) + 1] = {};
        // start[d + 1] counts digit d, so after the prefix sums start[d] is where digit d's first
        // key goes; the scatter is stable, which keeps the order of earlier passes among equal
        // digits.
        for (size_t i = 0; i < n; ++i)
            ++start[digit(from[i]) + 1];
        for (uint32_t d = 0; d < mask + 1; ++d)
            start[d + 1] += start[d];
        for (size_t i = 0; i < n; ++i)
            to[start[digit(from[i])]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

size_t LabelMap::Ordered() const
{
    // Sorting waits for the first walk after a label was made out of order; the mutable members
    // let a const walk do it.
    if (!m_sorted) {
        SortOrder(&m_order);
        m_sorted = true;
    }
    return 0;
}

bool LabelMap::ProbeIn(const uint64_t *slots, uint32_t bits, uint32_t rva, uint32_t *slot,
                       bool *found) const
{
    const uint32_t mask = (1u << bits) - 1;
    uint32_t at = Hash(rva) >> (32 - bits);
    for (uint32_t probes = 0; probes < kMaxProbes; ++probes, at = (at + 1) & mask) {
        const uint64_t held = slots[at];
        // A zero slot is free; stored keys carry place plus one, so the label of RVA 0 at place 0
        // still reads as 1, not as free.
        if (held == 0 || static_cast<uint32_t>(held >> 32) == rva) {
            *slot = at;
            *found = held != 0;
            return true;
        }
    }
    return false;
}

bool LabelMap::GrowIndex()
{
    return GrowIndexTo(m_slotBits ? m_slotBits + 1 : kFirstSlotBits);
}

void LabelMap::Reserve(size_t labels)
{
    // Sized to stay at most half full: 100 labels need 200 slots, so bits rises from 6 to 8,
    // giving 256 slots.
    labels = std::min(labels, kMaxReserve);
    uint32_t bits = kFirstSlotBits;
    while ((size_t{1} << bits) < 2 * labels)
        ++bits;
    if (!m_ordered && !m_unindexed && bits > m_slotBits)
        GrowIndexTo(bits);
    try {
        m_order.reserve(labels);
    } catch (const std::bad_alloc &) {
        // Only a hint: the list grows as it goes instead.
    }
}

void LabelMap::ReserveAbove(size_t labels)
{
    labels = std::min(labels, kMaxReserve);
    try {
        m_order.reserve(labels);
    } catch (const std::bad_alloc &) {
        // Only a hint: the list grows as it goes instead.
    }
}

bool LabelMap::GrowIndexTo(uint32_t bits)
{
    std::unique_ptr<uint64_t[]> slots(new (std::nothrow) uint64_t[size_t{1} << bits]());
    if (!slots)
        return false;
    // Every key is rehashed into the new slots; a probe run too long even there switches to the
    // ordered index, and the new slots are dropped.
    for (const uint64_t key : m_order) {
        uint32_t slot;
        bool found;
        if (!ProbeIn(slots.get(), bits, static_cast<uint32_t>(key >> 32), &slot, &found))
            return UseOrderedIndex();
        slots[slot] = key + 1;
    }
    m_slots = std::move(slots);
    m_slotBits = bits;
    return true;
}

bool LabelMap::UseOrderedIndex()
{
    try {
        // The map is built whole before anything is replaced, so a bad_alloc leaves the hash index
        // as it was.
        auto ordered = std::make_unique<std::map<uint32_t, uint32_t>>();
        for (const uint64_t key : m_order)
            ordered->emplace(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
        m_ordered = std::move(ordered);
    } catch (const std::bad_alloc &) {
        return false;
    }
    m_slots.reset();
    m_slotBits = 0;
    return true;
}

bool LabelMap::Reindex()
{
    uint32_t bits = kFirstSlotBits;
    // Room for one more label than now at most half full: with 40 labels, 2 * 41 = 82 slots are
    // needed, so bits is 7.
    while ((uint64_t{1} << bits) < 2 * (uint64_t{m_order.size()} + 1))
        ++bits;
    if (!GrowIndexTo(bits))
        return false;
    m_unindexed = false;
    return true;
}

Label *LabelMap::MakeAbove(uint32_t rva, int32_t count)
{
    // Appending without an index keeps m_order sorted only when it is sorted already and rva lies
    // above its last RVA; otherwise FindOrMake is used, with the count summed up to INT32_MAX.
    if (m_ordered || !m_sorted ||
        (!m_order.empty() && static_cast<uint32_t>(m_order.back() >> 32) >= rva)) {
        Label *label = FindOrMake(rva);
        if (label)
            label->count = label->count > INT32_MAX - count ? INT32_MAX : label->count + count;
        return label;
    }
    const uint32_t place = m_entries.Count();
    try {
        if (m_order.size() == m_order.capacity())
            m_order.reserve(std::max<size_t>(64, m_order.size() * 2));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    Label label{rva};
    label.count = count;
    if (!m_entries.Append(LabelMapEntry{rva, label}))
        return nullptr;
    m_order.push_back(KeyOf(rva, place));
    m_unindexed = true;
    return &m_entries[place].second;
}

Label *LabelMap::FindOrMake(uint32_t rva)
{
    if (m_unindexed && !Reindex())
        return nullptr;
    uint32_t slot = 0;
    if (!m_ordered) {
        bool found;
        if (m_slotBits == 0 || !ProbeIn(m_slots.get(), m_slotBits, rva, &slot, &found)) {
            // With no hash yet the first one is built; a probe run too long switches to the
            // ordered index; either way the lookup starts again under the new index.
            if (m_slotBits == 0 ? !GrowIndex() : !UseOrderedIndex())
                return nullptr;
            return FindOrMake(rva);
        }
        if (found)
            return &m_entries[static_cast<uint32_t>(m_slots[slot]) - 1].second;
        // At most half full, so that probes stay short.
        if (uint64_t{m_order.size() + 1} * 2 > uint64_t{1} << m_slotBits) {
            if (!GrowIndex())
                return nullptr;
            return FindOrMake(rva);
        }
    } else {
        const auto known = m_ordered->find(rva);
        if (known != m_ordered->end())
            return &m_entries[known->second].second;
    }

    const uint32_t place = m_entries.Count();
    try {
        // Doubling, so that the keys are copied a constant number of
        // times on average.
        if (m_order.size() == m_order.capacity())
            m_order.reserve(std::max<size_t>(64, m_order.size() * 2));
        if (m_ordered)
            m_ordered->emplace(rva, place);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // Steps that can throw come first; when Append fails, the ordered entry made above is erased,
    // so the index never names a place past m_entries.
    if (!m_entries.Append(LabelMapEntry{rva, Label{rva}})) {
        if (m_ordered)
            m_ordered->erase(rva);
        return nullptr;
    }
    if (!m_ordered)
        m_slots[slot] = KeyOf(rva, place) + 1;
    if (m_sorted && !m_order.empty() && static_cast<uint32_t>(m_order.back() >> 32) > rva)
        m_sorted = false;
    m_order.push_back(KeyOf(rva, place));
    return &m_entries[place].second;
}

void LabelMap::Unindex(uint32_t rva)
{
    // The index is rebuilt from the labels that stay.
    if (m_unindexed)
        return;
    if (m_ordered) {
        m_ordered->erase(rva);
        return;
    }
    uint32_t slot;
    bool found;
    if (m_slotBits == 0 || !ProbeIn(m_slots.get(), m_slotBits, rva, &slot, &found) || !found)
        return;
    // Backward-shift deletion: entries after the freed slot that could sit
    // there move up, so that no probe stops early at the gap.
    const uint32_t mask = (1u << m_slotBits) - 1;
    uint32_t gap = slot;
    // With 64 slots, freeing slot 10 when slot 11 holds a key whose home is 10 moves that key into
    // 10; a key at 12 whose home is 12 then stays, since 12 lies in (11, 12].
    for (uint32_t next = (gap + 1) & mask; m_slots[next] != 0; next = (next + 1) & mask) {
        const uint32_t home = Hash(static_cast<uint32_t>(m_slots[next] >> 32)) >> (32 - m_slotBits);
        // The entry stays when its home lies cyclically in (gap, next].
        const bool stays =
            gap <= next ? (home > gap && home <= next) : (home > gap || home <= next);
        if (!stays) {
            m_slots[gap] = m_slots[next];
            gap = next;
        }
    }
    m_slots[gap] = 0;
}

} // namespace patchengine
