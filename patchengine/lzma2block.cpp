#include "patchengine/lzma2block.h"

#include "patchengine/hugepages.h"
#include "vexlog/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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
// decoding anything, leaving input just after its end marker: each header
// states how many bytes its chunk unpacks to and how many it takes. False
// when a header is invalid, states more than its packed bytes can unpack to,
// or the stream runs past the input.
bool SumLzma2Chunks(ByteSource *input, uint64_t *total)
{
    *total = 0;
    for (;;) {
        uint8_t control;
        if (!input->TakeBytes(&control, 1))
            return false;
        if (control == kEndMarker)
            return true;
        uint8_t sizes[4];
        if (control <= kLastStoredChunk) {
            if (!input->TakeBytes(sizes, 2))
                return false;
            const uint32_t stored = (uint32_t{sizes[0]} << 8 | sizes[1]) + 1;
            if (!input->Advance(stored))
                return false;
            *total += stored;
            continue;
        }
        if (control < kFirstCompressedChunk || !input->TakeBytes(sizes, 4))
            return false;
        const uint32_t unpacked =
            ((control & 0x1Fu) << 16 | uint32_t{sizes[0]} << 8 | sizes[1]) + 1;
        const uint32_t packed = (uint32_t{sizes[2]} << 8 | sizes[3]) + 1;
        if (unpacked > packed * kMaxUnpackedPerPackedByte)
            return false;
        if (!input->Advance(packed + (control >= kFirstChunkWithProperties ? 1 : 0)))
            return false;
        *total += unpacked;
    }
}

// Property bytes above 40 are refused before decoding; they get the largest
// size here only so that no shift goes beyond 32 bits.
uint32_t dictionaryForProperty(uint8_t property)
{
    return property >= 40 ? 0xFFFFFFFFu : (2u | (property & 1u)) << (property / 2 + 11);
}

// The decoder's dictionary is as large as the block (up to the property's
// size) and is written from end to end once; it gets the same advice as a
// sink's buffer, and so a last huge page that it mostly fills whole.
void *allocate(void *, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    if (count * size >= kHugePageThreshold)
        return AllocateHugePageAligned(count * size, true);
    return std::malloc(count * size);
}

void release(void *, void *data)
{
    std::free(data);
}

const lzma_allocator heapAllocator = {allocate, release, nullptr};

void logError(const std::string &message)
{
    logMessage(message, LogLevel_ERROR, std::string(), 0);
}

std::string uncompressError(lzma_ret code)
{
    return "Error uncompressing data " + std::to_string(code);
}

// A dictionary larger than the output is never used, and a hostile property
// byte must not make the decoder reserve 4 GiB.
lzma_options_lzma decoderOptions(const Lzma2BlockHeader &header)
{
    lzma_options_lzma options{};
    const uint32_t wanted = header.size > kMinDictionary ? header.size : kMinDictionary;
    const uint32_t dictionary = dictionaryForProperty(header.property);
    options.dict_size = dictionary < wanted ? dictionary : wanted;
    return options;
}

} // namespace

bool ReadLzma2BlockHeader(ByteSource *source, Lzma2BlockHeader *header, std::string *error)
{
    if (!source->TakeBytes(&header->property, 1)) {
        *error = "Error read LZMA2 properties";
        return false;
    }
    if (!source->TakeVarint(&header->size)) {
        *error = "Error read LZMA2 unpack size";
        return false;
    }
    return true;
}

bool MeasureLzma2Stream(const Lzma2BlockHeader &header, const ByteSource &stream, uint32_t *length,
                        std::string *error)
{
    // Refuse before anything is reserved unless the chunks add up to exactly
    // the stated size, with the code the decoder would give: a stated size is
    // no promise, and an unchecked one could reserve gigabytes for a few bytes.
    ByteSource rest = stream;
    uint64_t total = 0;
    const bool walked = SumLzma2Chunks(&rest, &total);
    if (!walked || total != header.size) {
        *error = uncompressError(!walked               ? LZMA_DATA_ERROR
                                 : total > header.size ? LZMA_BUF_ERROR
                                                       : LZMA_OK);
        return false;
    }
    if (header.property > 40) {
        *error = uncompressError(LZMA_OPTIONS_ERROR);
        return false;
    }
    *length = static_cast<uint32_t>(rest.Current() - stream.Current());
    return true;
}

bool DecodeLzma2Stream(const Lzma2BlockHeader &header, const ByteSource &stream, uint8_t *target,
                       uint32_t *consumed, std::string *error)
{
    lzma_options_lzma options = decoderOptions(header);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint32_t size = header.size;

    uint8_t scratch = 0; // liblzma wants a buffer even when nothing is produced
    uint8_t *out = size ? target : &scratch;
    const uint8_t *in = stream.Remaining() ? stream.Current() : &scratch;
    size_t inPos = 0;
    size_t outPos = 0;
    const lzma_ret result = lzma_raw_buffer_decode(filters, &heapAllocator, in, &inPos,
                                                   stream.Remaining(), out, &outPos, size);
    if (result == LZMA_OK && outPos == size) {
        *consumed = static_cast<uint32_t>(inPos);
        return true;
    }
    *error = uncompressError(result);
    return false;
}

Lzma2PieceDecoder::Lzma2PieceDecoder(const Lzma2BlockHeader &header, const ByteSource &stream,
                                     uint32_t maxDictionary)
    : m_left(header.size), m_inSize(stream.Remaining())
{
    lzma_options_lzma options = decoderOptions(header);
    if (options.dict_size > maxDictionary)
        options.dict_size = maxDictionary > kMinDictionary ? maxDictionary : kMinDictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    m_stream.allocator = &heapAllocator;
    const lzma_ret result = lzma_raw_decoder(&m_stream, filters);
    if (result != LZMA_OK)
        Fail(result);
    m_stream.next_in = stream.Current();
    m_stream.avail_in = stream.Remaining();
}

Lzma2PieceDecoder::~Lzma2PieceDecoder()
{
    lzma_end(&m_stream);
}

bool Lzma2PieceDecoder::Fail(lzma_ret code)
{
    if (!m_failed) {
        m_failed = true;
        m_code = code;
    }
    return false;
}

bool Lzma2PieceDecoder::Run(uint8_t *target, uint32_t n)
{
    if (m_failed)
        return false;
    m_called = true;
    m_stream.next_out = target;
    m_stream.avail_out = n;
    while (m_stream.avail_out > 0) {
        // Ended short of the stated size: what the one-call decoder reports
        // as success with too few bytes.
        if (m_ended)
            return Fail(LZMA_OK);
        const lzma_ret result = lzma_code(&m_stream, LZMA_FINISH);
        if (result == LZMA_STREAM_END) {
            m_ended = true;
            continue;
        }
        if (result != LZMA_OK)
            return Fail(result);
        // The input ran out before the output was full: a truncated stream.
        if (m_stream.avail_out > 0 && m_stream.avail_in == 0)
            return Fail(LZMA_DATA_ERROR);
    }
    m_left -= n;
    return true;
}

bool Lzma2PieceDecoder::Decode(uint8_t *target, uint32_t n)
{
    if (m_failed)
        return false;
    if (n > uint64_t{m_left} + m_staged)
        return Fail(LZMA_PROG_ERROR);
    const uint32_t fromStage = n < m_staged ? n : m_staged;
    if (fromStage) {
        std::memcpy(target, m_staging.get() + m_stagedAt, fromStage);
        m_stagedAt += fromStage;
        m_staged -= fromStage;
        target += fromStage;
        n -= fromStage;
    }
    if (n == 0)
        return true;
    // A large piece is decoded in place; small ones come out of a piece of
    // the stream decoded ahead, so that a run of tiny pieces does not cost a
    // decoder call each.
    if (n >= kDirectPiece)
        return Run(target, n);
    if (!Stage())
        return false;
    std::memcpy(target, m_staging.get(), n);
    m_stagedAt = n;
    m_staged -= n;
    return true;
}

bool Lzma2PieceDecoder::Skip(uint32_t n)
{
    if (m_failed)
        return false;
    if (n > uint64_t{m_left} + m_staged)
        return Fail(LZMA_PROG_ERROR);
    while (n > 0) {
        if (m_staged == 0 && !Stage())
            return false;
        const uint32_t skipped = n < m_staged ? n : m_staged;
        m_stagedAt += skipped;
        m_staged -= skipped;
        n -= skipped;
    }
    return true;
}

bool Lzma2PieceDecoder::Stage()
{
    if (!m_staging) {
        m_staging.reset(new (std::nothrow) uint8_t[kStagePiece]);
        if (!m_staging)
            return Fail(LZMA_MEM_ERROR);
    }
    const uint32_t fill = m_left < kStagePiece ? m_left : kStagePiece;
    if (!Run(m_staging.get(), fill))
        return false;
    m_stagedAt = 0;
    m_staged = fill;
    return true;
}

bool Lzma2PieceDecoder::Finish(uint32_t *consumed, std::string *error)
{
    // The bytes no piece asked for must decode as well.
    while (!m_failed && m_left > 0)
        Stage();
    if (!m_failed && !m_ended) {
        if (!m_called) {
            // Nothing was asked for: the end marker still has to be read.
            m_stream.next_out = nullptr;
            m_stream.avail_out = 0;
            const lzma_ret result = lzma_code(&m_stream, LZMA_FINISH);
            if (result == LZMA_STREAM_END)
                m_ended = true;
            else if (result != LZMA_OK)
                Fail(result);
        }
        if (!m_failed && !m_ended) {
            // Output full but no end yet: input left over means the stream
            // holds more than the stated size; else one more byte tells a
            // longer stream from a truncated one.
            if (m_stream.avail_in > 0) {
                Fail(LZMA_BUF_ERROR);
            } else {
                uint8_t more;
                m_stream.next_out = &more;
                m_stream.avail_out = 1;
                // Only whether a byte came out counts, not the result.
                const lzma_ret ignored = lzma_code(&m_stream, LZMA_FINISH);
                (void)ignored;
                Fail(m_stream.avail_out == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR);
            }
        }
    }
    if (m_failed) {
        *error = uncompressError(m_code);
        return false;
    }
    *consumed = m_inSize - static_cast<uint32_t>(m_stream.avail_in);
    return true;
}

bool ReadLzma2Block(ByteSource *source, ByteSink *sink)
{
    const char kNoRoom[] = "unable to allocate sink space";
    Lzma2BlockHeader header;
    std::string error;
    if (!ReadLzma2BlockHeader(source, &header, &error)) {
        logError(error);
        return false;
    }
    if (sink->IsFailed() || uint64_t{sink->Length()} + header.size > 0xFFFFFFFFu) {
        logError(kNoRoom);
        return false;
    }
    uint32_t length = 0;
    if (!MeasureLzma2Stream(header, *source, &length, &error)) {
        logError(error);
        return false;
    }
    if (!sink->EnsureRoom(header.size)) {
        logError(kNoRoom);
        return false;
    }
    uint32_t consumed = 0;
    if (!DecodeLzma2Stream(header, *source, sink->Tail(), &consumed, &error)) {
        logError(error);
        return false;
    }
    if (!source->Advance(consumed) || !sink->Commit(header.size)) {
        logError(uncompressError(LZMA_OK));
        return false;
    }
    return true;
}

} // namespace patchengine
