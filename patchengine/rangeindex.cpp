#include "patchengine/rangeindex.h"

#include <algorithm>
#include <new>

namespace patchengine {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
// Every question is a 32-bit number, so nothing at or above this counts.
constexpr uint64_t kLimit = uint64_t{1} << 32;

} // namespace

bool RangeIndex::Add(uint64_t begin, uint64_t size)
{
    // Clipped to the numbers that can be asked about; the sum never wraps.
    Range range = {std::min(begin, kLimit), kLimit};
    if (size < kLimit - range.begin)
        range.end = range.begin + size;
    try {
        m_ranges.push_back(range);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool RangeIndex::Build()
{
    try {
        for (const Range &range : m_ranges) {
            if (range.begin < range.end) {
                m_bounds.push_back(range.begin);
                m_bounds.push_back(range.end);
            }
        }
        std::sort(m_bounds.begin(), m_bounds.end());
        m_bounds.erase(std::unique(m_bounds.begin(), m_bounds.end()), m_bounds.end());
        const size_t pieces = m_bounds.empty() ? 0 : m_bounds.size() - 1;
        m_first.assign(pieces, kNone);

        // Ranges are laid over the pieces in table order; a piece keeps the
        // first range that reaches it. unclaimed[k] leads to the next piece
        // from k on that no range has reached yet, so that each piece is
        // claimed once and the whole takes about linear time.
        std::vector<size_t> unclaimed(pieces + 1);
        for (size_t k = 0; k <= pieces; ++k)
            unclaimed[k] = k;
        auto nextUnclaimed = [&unclaimed](size_t k) {
            size_t root = k;
            while (unclaimed[root] != root)
                root = unclaimed[root];
            while (unclaimed[k] != root) {
                const size_t next = unclaimed[k];
                unclaimed[k] = root;
                k = next;
            }
            return root;
        };
        for (size_t i = 0; i < m_ranges.size(); ++i) {
            const Range &range = m_ranges[i];
            if (range.begin >= range.end)
                continue;
            const size_t last = static_cast<size_t>(
                std::lower_bound(m_bounds.begin(), m_bounds.end(), range.end) - m_bounds.begin());
            size_t k = nextUnclaimed(static_cast<size_t>(
                std::lower_bound(m_bounds.begin(), m_bounds.end(), range.begin) -
                m_bounds.begin()));
            while (k < last) {
                m_first[k] = static_cast<uint32_t>(i);
                unclaimed[k] = k + 1;
                k = nextUnclaimed(k + 1);
            }
        }
        for (size_t k = 0; k < pieces; ++k) {
            if (m_first[k] == kNone)
                continue;
            if (!m_covered.empty() && m_covered.back().end == m_bounds[k])
                m_covered.back().end = m_bounds[k + 1];
            else
                m_covered.push_back(Range{m_bounds[k], m_bounds[k + 1]});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool RangeIndex::FindFirst(uint32_t value, uint32_t *position) const
{
    uint64_t low, high;
    return FindFirst(value, position, &low, &high);
}

bool RangeIndex::FindFirst(uint32_t value, uint32_t *position, uint64_t *low, uint64_t *high) const
{
    const auto above = std::upper_bound(m_bounds.begin(), m_bounds.end(), uint64_t{value});
    if (above == m_bounds.begin() || above == m_bounds.end())
        return false;
    const size_t piece = static_cast<size_t>(above - m_bounds.begin()) - 1;
    const uint32_t first = m_first[piece];
    if (first == kNone)
        return false;
    *position = first;
    *low = m_bounds[piece];
    *high = m_bounds[piece + 1];
    return true;
}

bool RangeIndex::Holds(uint32_t value) const
{
    const auto above =
        std::upper_bound(m_covered.begin(), m_covered.end(), uint64_t{value},
                         [](uint64_t v, const Range &span) { return v < span.begin; });
    return above != m_covered.begin() && value < (above - 1)->end;
}

} // namespace patchengine
