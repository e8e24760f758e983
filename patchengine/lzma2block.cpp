#include "patchengine/lzma2block.h"

#include "vexlog/log.h"

#include <string>

namespace patchengine {

namespace {

using vexlog::LogLevel_ERROR;
using vexlog::logMessage;

constexpr uint32_t kMinDictionary = 4096;

// A compressed LZMA2 chunk unpacks to at most 2 MiB and takes at least 6
// bytes (control, two sizes, one byte of data); a stored chunk unpacks to
// fewer bytes than it takes. So the input bounds the output.
constexpr uint64_t kMaxChunkOutput = uint64_t{1} << 21;
constexpr uint64_t kMinChunkInput = 6;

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
    // Refuse before reserving memory that these input bytes could never fill.
    const uint64_t input = source->Remaining();
    if (size > input + input / kMinChunkInput * kMaxChunkOutput) {
        logError("Error uncompressing data " + std::to_string(LZMA_DATA_ERROR));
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
