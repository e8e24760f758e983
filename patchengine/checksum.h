// The engine's 32-bit checksum: the complement of the standard CRC-32.
#pragma once

#include <cstdint>

namespace patchengine {

uint32_t ComputeChecksum(const void *data, uint32_t length);

} // namespace patchengine
