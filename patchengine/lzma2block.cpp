#include "patchengine/lzma2block.h"

#include "vexlog/log.h"

#include <string>

namespace patchengine {

namespace {

using vexlog::LogLevel_ERROR;
using vexlog::logMessage;

constexpr uint32_t kMinDictionary = 4096;

// LZMA2 chunk control bytes: the end marker, the two stored kinds, and from
// 0x80 the compressed kinds, from 0xC0 with a properties byte before the data.
constexpr uint8_t kEndMarker = 0x00;
constexpr uint8_t kLastStoredChunk = 0x02;
constexpr uint8_t kFirstCompressedChunk = 0x80;
constexpr uint8_t kFirstChunkWithProperties = 0xC0;

// The most a compressed chunk can unpack to per packed byte. The range decoder
// takes 8 bits of range per byte read, and a coded bit costs at least
// -log2(2017/2048) = 0.022 bits of it, since LZMA's probabilities stop at
// 2017/2048. The cheapest output is a repeated match of 273 bytes at 14 coded
// bits, so one packed byte gives at most 8 / 0.022 / 14 * 273 < 7100 bytes.
// Without this bound chunk headers could state 2 MiB for every 6 bytes.
constexpr uint64_t kMaxUnpackedPerPackedByte = 8192;

// Walks the chunk headers of the LZMA2 stream at the start of input without
// decoding anything: each states how many bytes it unpacks to and how many it
// takes. False when a header is invalid, states more than its packed bytes can
// unpack to, or the stream runs past the input.
bool SumLzma2Chunks(ByteSource input, uint64_t *total)
{
    *total = 0;
    for (;;) {
        uint8_t control;
        if (!input.TakeBytes(&control, 1))
            return false;
        if (control == kEndMarker)
            return true;
        uint8_t sizes[4];
        if (control <= kLastStoredChunk) {
            if (!input.TakeBytes(sizes, 2))
                return false;
            const uint32_t stored = (uint32_t{sizes[0]} << 8 | sizes[1]) + 1;
            if (!input.Advance(stored))
                return false;
            *total += stored;
            continue;
        }
        if (control < kFirstCompressedChunk || !input.TakeBytes(sizes, 4))
            return false;
        const uint32_t unpacked =
            ((control & 0x1Fu) << 16 | uint32_t{sizes[0]} << 8 | sizes[1]) + 1;
        const uint32_t packed = (uint32_t{sizes[2]} << 8 | sizes[3]) + 1;
        if (unpacked > packed * kMaxUnpackedPerPackedByte)
            return false;
        if (!input.Advance(packed + (control >= kFirstChunkWithProperties ? 1 : 0)))
            return false;
        *total += unpacked;
    }
}

uint32_t dictionaryForProperty(uint8_t property)
{
    return property == 40 ? 0xFFFFFFFFu : (2u | (property & 1u)) << (property / 2 + 11);
}

void logError(const std::string &message)
{
    logMessage(message, LogLevel_ERROR, std::string(), 0);
}

} // namespace

bool ReadLzma2Block(ByteSource *source, ByteSink *sink)
{
    uint8_t property;
    if (!source->TakeBytes(&property, 1)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    uint32_t size;
    if (!source->TakeVarint(&size)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    if (sink->IsFailed() || uint64_t{sink->Length()} + size > 0xFFFFFFFFu) {
        logError("unable to allocate sink space");
        return false;
    }
    // Refuse before reserving anything unless the chunks add up to exactly the
    // stated size, with the code the decoder would give: a stated size is no
    // promise, and an unchecked one could reserve gigabytes for a few bytes.
    uint64_t total = 0;
    const bool walked = SumLzma2Chunks(*source, &total);
    if (!walked || total != size) {
        const lzma_ret code = !walked ? LZMA_DATA_ERROR : total > size ? LZMA_BUF_ERROR : LZMA_OK;
        logError("Error uncompressing data " + std::to_string(code));
        return false;
    }
    if (property > 40) {
        logError("Error uncompressing data " + std::to_string(LZMA_OPTIONS_ERROR));
        return false;
    }
    if (!sink->EnsureRoom(size)) {
        logError("unable to allocate sink space");
        return false;
    }

    // A dictionary larger than the output is never used, and a hostile
    // property byte must not make the decoder reserve 4 GiB.
    lzma_options_lzma options{};
    const uint32_t wanted = size > kMinDictionary ? size : kMinDictionary;
    const uint32_t dictionary = dictionaryForProperty(property);
    options.dict_size = dictionary < wanted ? dictionary : wanted;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    uint8_t scratch = 0; // liblzma wants a buffer even when nothing is produced
    uint8_t *out = size ? sink->Tail() : &scratch;
    const uint8_t *in = source->Remaining() ? source->Current() : &scratch;
    size_t inPos = 0;
    size_t outPos = 0;
    const lzma_ret result = lzma_raw_buffer_decode(filters, nullptr, in, &inPos,
                                                   source->Remaining(), out, &outPos, size);
    if (result == LZMA_OK && outPos == size && source->Advance(static_cast<uint32_t>(inPos)) &&
        sink->Commit(size))
        return true;
    logError("Error uncompressing data " + std::to_string(result));
    return false;
}

} // namespace patchengine
