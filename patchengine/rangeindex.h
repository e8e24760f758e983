// Which range of a header table holds a 32-bit address or offset, found in
// logarithmic time. The disassemblers ask this once for every operand or
// relocation they find, and a file can carry tens of thousands of program
// headers, segments or sections: a walk over the table for each question
// would let a file of a few megabytes keep the engine busy for hours.
//
//   RangeIndex segments;
//   for (each program header, in table order)
//       segments.Add(p_vaddr, p_memsz);
//   if (!segments.Build()) return false;
//   uint32_t first;
//   if (segments.FindFirst(rva, &first)) ... // the first header that holds rva
//
// The answers are exactly those of walking the table in order.
#pragma once

#include <cstdint>
#include <vector>

namespace patchengine {

class RangeIndex
{
public:
    // The next range of the table, [begin, begin + size); size 0 holds nothing.
    // False when out of memory.
    bool Add(uint64_t begin, uint64_t size);
    // Call once after the last Add. False when out of memory.
    bool Build();
    // The table position of the first range that holds value.
    bool FindFirst(uint32_t value, uint32_t *position) const;
    // The same, with [*low, *high): the values around value that have the
    // same answer, so that a caller asking about values close together can
    // keep it for all of them.
    bool FindFirst(uint32_t value, uint32_t *position, uint64_t *low, uint64_t *high) const;
    bool Holds(uint32_t value) const;

private:
    struct Range
    {
        uint64_t begin;
        uint64_t end;
    };

    std::vector<Range> m_ranges;
    // The distinct range ends, ascending; piece k is [m_bounds[k], m_bounds[k + 1]).
    std::vector<uint64_t> m_bounds;
    // For each piece, the first range that covers it, or kNone.
    std::vector<uint32_t> m_first;
    // The union of the ranges as disjoint spans, ascending: a few spans
    // where m_bounds may hold many pieces, for Holds.
    std::vector<Range> m_covered;
};

} // namespace patchengine
