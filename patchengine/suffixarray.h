#pragma once

#include <cstdint>

namespace patchengine {

// Suffix arrays by induced sorting (SA-IS), linear in time and memory.
// Results: 0 (or the primary index for the transforms) on success, -1 for
// invalid arguments, -2 when memory runs out.

// Sorts the n suffixes of the byte text T into SA (n words); the empty suffix
// is not included.
int32_t buildSuffixArray(const uint8_t *T, int32_t *SA, int32_t n);

// As buildSuffixArray for a text of n integers in 0..k-1.
int32_t buildSuffixArrayInt(const int32_t *T, int32_t *SA, int32_t n, int32_t k);

// Burrows-Wheeler transform of T into U, using A (n words) as work space.
// Returns the primary index + 1.
int32_t buildBwt(const uint8_t *T, uint8_t *U, int32_t *A, int32_t n);

// As buildBwt for a text of n integers in 0..k-1.
int32_t buildBwtInt(const int32_t *T, int32_t *U, int32_t *A, int32_t n, int32_t k);

// The recursive core. T holds n characters of charWidth bytes (1 or 4) in
// 0..k-1; fs spare words follow SA[0..n) in the same buffer. Returns 0, the
// primary index when transform is set, or -2 when memory runs out.
int32_t suffixSortCore(const void *T, int32_t *SA, int32_t fs, int32_t n, int32_t k, int charWidth,
                       bool transform);

} // namespace patchengine
