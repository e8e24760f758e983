#include "patchengine/checksum.h"

#include "patchengine/parallel.h"

#include <zlib.h>

namespace patchengine {

namespace {

// Each thread that takes part in a checksum gets at least this many bytes.
constexpr uint32_t kShareBytes = 1u << 20;

} // namespace

uint32_t PartCrc(const void *data, uint32_t length)
{
    return static_cast<uint32_t>(
        crc32(0L, length ? static_cast<const Bytef *>(data) : Z_NULL, length));
}

uint32_t JoinPartCrcs(const uint32_t *crcs, const uint32_t *lengths, int count)
{
    // Joined as zlib joins the checksums of two strings back to back: the
    // value is the one-pass one.
    uLong crc = 0;
    for (int k = 0; k < count; ++k)
        crc = k == 0 ? crcs[0] : crc32_combine(crc, crcs[k], static_cast<z_off_t>(lengths[k]));
    return ~static_cast<uint32_t>(crc);
}

uint32_t ComputeChecksum(const void *data, uint32_t length, int threads)
{
    constexpr int kMaxShares = 8;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const int shares = ShareCount(length, kShareBytes, threads, kMaxShares);
    uint32_t crcs[kMaxShares] = {};
    uint32_t lengths[kMaxShares] = {};
    uint32_t bounds[kMaxShares + 1] = {};
    for (int k = 0; k <= shares; ++k)
        bounds[k] = static_cast<uint32_t>(uint64_t{length} * k / shares);
    for (int k = 0; k < shares; ++k)
        lengths[k] = bounds[k + 1] - bounds[k];
    ParallelFor(threads, shares, [&](int k) { crcs[k] = PartCrc(bytes + bounds[k], lengths[k]); });
    return JoinPartCrcs(crcs, lengths, shares);
}

} // namespace patchengine
