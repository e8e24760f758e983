// The engine's 32-bit checksum: the complement of the standard CRC-32.
#pragma once

#include <cstdint>

namespace patchengine {

// On at most threads threads.
uint32_t ComputeChecksum(const void *data, uint32_t length, int threads = 1);

// The checksum of bytes taken in parts, for threads that each take one part
// of them: each part's CRC from PartCrc, joined in order by JoinPartCrcs
// into what ComputeChecksum gives for the whole.
uint32_t PartCrc(const void *data, uint32_t length);
uint32_t JoinPartCrcs(const uint32_t *crcs, const uint32_t *lengths, int count);

} // namespace patchengine
