#include "patchengine/checksum.h"

#include <zlib.h>

namespace patchengine {

uint32_t ComputeChecksum(const void *data, uint32_t length)
{
    const uLong crc = crc32(0L, length ? static_cast<const Bytef *>(data) : Z_NULL, length);
    return ~static_cast<uint32_t>(crc);
}

} // namespace patchengine
