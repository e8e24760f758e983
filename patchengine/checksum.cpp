#include "patchengine/checksum.h"

#include "patchengine/helpers.h"

#include <zlib.h>

namespace patchengine {

namespace {

// Each thread that takes part in a checksum gets at least this many bytes;
// below two of them the calling thread does it alone.
constexpr uint32_t kShareBytes = 1u << 20;

uLong Crc(const uint8_t *data, uint32_t length)
{
    return crc32(0L, length ? data : Z_NULL, length);
}

} // namespace

uint32_t ComputeChecksum(const void *data, uint32_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    const int shares = ShareCount(length, kShareBytes, HelperThreads<7>::kMax + 1);
    if (shares == 1)
        return ~static_cast<uint32_t>(Crc(bytes, length));
    // Shares side by side, joined as zlib joins the checksums of two strings
    // back to back: the value is the one-pass one.
    uLong crcs[HelperThreads<7>::kMax + 1] = {};
    uint32_t bounds[HelperThreads<7>::kMax + 2] = {};
    for (int k = 0; k <= shares; ++k)
        bounds[k] = static_cast<uint32_t>(uint64_t{length} * k / shares);
    {
        HelperThreads<7> helpers;
        for (int k = 1; k < shares; ++k)
            helpers.Run([&, k] { crcs[k] = Crc(bytes + bounds[k], bounds[k + 1] - bounds[k]); });
        crcs[0] = Crc(bytes, bounds[1]);
    }
    uLong crc = crcs[0];
    for (int k = 1; k < shares; ++k)
        crc = crc32_combine(crc, crcs[k], static_cast<z_off_t>(bounds[k + 1] - bounds[k]));
    return ~static_cast<uint32_t>(crc);
}

} // namespace patchengine
