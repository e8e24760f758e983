// Byte deltas whose runs are chosen on masked copies of the two strings.
// Where tables of addresses shift, the plain suffix search finds no long
// exact matches and falls back to literal bytes; with the address-like
// words masked the same tables match exactly, and the delta built along
// those runs carries only the small differences of the words.
#pragma once

#include "patchengine/bytestream.h"

#include <cstdint>
#include <vector>

namespace hvensemble {

struct DeltaTriple
{
    int32_t copy;
    int32_t extra;
    int32_t seek;
};

// The control triples of a plain (method 0) delta without header.
bool ReadDeltaTriples(const patchengine::ByteSink &plainDelta, std::vector<DeltaTriple> *triples);

// A plain delta without header that follows the given triples over old and
// now, with its diff and extra areas taken from these two strings.
bool WriteDeltaAlong(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
                     const std::vector<DeltaTriple> &triples, patchengine::ByteSink *plainDelta);

// Overwrites, front to back, every little-endian 32-bit word whose signed
// value lies in [kMinAddress, limit] by magnitude with a fixed pattern.
constexpr uint32_t kMinAddress = 0x100;
void MaskAddresses(uint8_t *bytes, uint32_t length, uint32_t limit);

// Masked copies of the old and the new string, as long as the originals.
struct Masking
{
    const uint8_t *old;
    const uint8_t *now;
};

// A plain delta from old to now. Its runs are, piece by piece of the new
// string, those of the plain suffix search or those found between one of
// the masked copies, whichever piece compresses smallest.
bool MaskedDelta(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
                 const std::vector<Masking> &maskings, patchengine::ByteSink *plainDelta);

} // namespace hvensemble
