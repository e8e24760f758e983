/*
 * Encodes data into LZMA2 blocks appended to a ByteSink. PrepareLzma2Block sets up preset-9
 * options, shrinks the dictionary to the block size (never below 4096), starts a raw liblzma
 * encoder and writes the property byte and the size. EncodeLzma2Block then pulls input from an
 * Lzma2InStream in 1 MiB pieces and pushes output through a 64 KiB buffer. Prepare must run first
 * on the same encoder, because Encode drives the stream that Prepare started. WriteLzma2Block and
 * WriteLzma2BlockFromSource run both steps with a heap-allocated encoder whose destructor calls
 * lzma_end.
 */
#include "patchengine/lzma2block.h"

#include "vexlog/log.h"

#include <memory>
#include <new>
#include <string>

namespace patchengine {

namespace {

using vexlog::LogLevel_ERROR;
using vexlog::logMessage;

constexpr uint32_t kPresetLevel = 9;
constexpr uint32_t kMinDictionary = 4096;
constexpr uint32_t kInputPiece = 1u << 20;
constexpr size_t kOutputPiece = 1u << 16;
const char kSourcePath[] = "../../../../deps/patchengine/src/lib/lzmaioout";

bool writeBlock(Lzma2InStream *input, uint32_t size, ByteSink *sink, int assertLine)
{
    std::unique_ptr<Lzma2Encoder> encHandle(new (std::nothrow) Lzma2Encoder);
    if (!encHandle)
        vexlog::logFailedAssertion("encHandle", kSourcePath, assertLine);
    return PrepareLzma2Block(size, encHandle.get(), sink) &&
           EncodeLzma2Block(input, encHandle.get(), sink);
}

} // namespace

uint32_t SourceInStream::Read(const uint8_t **data, uint32_t n)
{
    // The pointer is taken before Advance, so it marks the start of the returned bytes. With 10
    // bytes remaining and n of 1 MiB, this returns 10 and the next call returns 0, which ends the
    // encoding.
    const uint32_t count = n < m_source->Remaining() ? n : m_source->Remaining();
    *data = m_source->Current();
    m_source->Advance(count);
    return count;
}

uint32_t MemoryInStream::Read(const uint8_t **data, uint32_t n)
{
    // count is capped by left, so m_position never passes m_size and this subtraction cannot wrap.
    const uint32_t left = m_size - m_position;
    const uint32_t count = n < left ? n : left;
    *data = m_data + m_position;
    m_position += count;
    return count;
}

size_t SinkOutStream::Write(const uint8_t *data, size_t size)
{
    // Narrowing to uint32_t is lossless here because EncodeLzma2Block writes at most kOutputPiece
    // bytes at a time.
    return m_sink->PutBytes(data, static_cast<uint32_t>(size)) ? size : 0;
}

bool PrepareLzma2Block(uint32_t size, Lzma2Encoder *encoder, ByteSink *sink)
{
    // Preset 9 fills in every option before the dictionary is trimmed. A block of 1000 bytes gets
    // a 4096-byte dictionary, and one of 100000 bytes gets 100000. A size at or above the preset's
    // dictionary keeps the preset value.
    lzma_lzma_preset(&encoder->options, kPresetLevel);
    // The dictionary need not exceed the data; this keeps the encoder's
    // memory and set-up time in line with small blocks.
    if (size < encoder->options.dict_size)
        encoder->options.dict_size = size > kMinDictionary ? size : kMinDictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &encoder->options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    // The property byte is encoded from the same filter chain, so it carries the trimmed
    // dictionary size that a decoder needs.
    if (lzma_raw_encoder(&encoder->stream, filters) != LZMA_OK ||
        lzma_properties_encode(filters, &property) != LZMA_OK) {
        logMessage("Error Lzma2Enc_SetProps", LogLevel_ERROR, std::string(), 0);
        return false;
    }
    // The header order is the property byte, then the size; the size is written before any
    // compressed byte.
    return sink->PutBytes(&property, 1) && sink->PutLength(size);
}

bool EncodeLzma2Block(Lzma2InStream *input, Lzma2Encoder *encoder, ByteSink *sink)
{
    SinkOutStream output(sink);
    lzma_stream &stream = encoder->stream;
    uint8_t piece[kOutputPiece];
    lzma_action action = LZMA_RUN;
    for (;;) {
        // New input is fetched only after the previous piece is fully consumed. Once Read returns
        // 0, the action stays LZMA_FINISH and later passes only drain the encoder.
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            const uint8_t *data = nullptr;
            const uint32_t n = input->Read(&data, kInputPiece);
            if (n == 0)
                action = LZMA_FINISH;
            stream.next_in = data;
            stream.avail_in = n;
        }
        stream.next_out = piece;
        stream.avail_out = sizeof piece;
        const lzma_ret result = lzma_code(&stream, action);
        // This can be 0 while the encoder is still buffering input; nothing is written then.
        const size_t produced = sizeof piece - stream.avail_out;
        if ((result != LZMA_OK && result != LZMA_STREAM_END) ||
            (produced != 0 && output.Write(piece, produced) != produced)) {
            logMessage("Error Lzma2Enc_Encode", LogLevel_ERROR, std::string(), 0);
            return false;
        }
        // STREAM_END comes only after LZMA_FINISH, and its last output has already been written
        // above.
        if (result == LZMA_STREAM_END)
            return true;
    }
}

bool WriteLzma2BlockFromSource(ByteSource *source, ByteSink *sink)
{
    SourceInStream input(source);
    // The size is taken before encoding because SourceInStream advances the source as it reads.
    return writeBlock(&input, source->Remaining(), sink, 52);
}

bool WriteLzma2Block(const uint8_t *data, uint32_t size, ByteSink *sink)
{
    MemoryInStream input(data, size);
    return writeBlock(&input, size, sink, 63);
}

} // namespace patchengine
