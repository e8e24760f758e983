// LZMA2 blocks: a property byte, the unpacked size as a varint and a raw
// LZMA2 stream up to its end marker.
#pragma once

#include "patchengine/bytestream.h"

#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <memory>
#include <string>

namespace patchengine {

// The encoder's input: hands out up to n bytes at a time, in place.
class Lzma2InStream
{
public:
    virtual ~Lzma2InStream() = default;
    // Points *data at the next bytes and returns how many (0 at the end).
    virtual uint32_t Read(const uint8_t **data, uint32_t n) = 0;
};

// Reads the unread rest of a source, advancing it.
class SourceInStream : public Lzma2InStream
{
public:
    explicit SourceInStream(ByteSource *source) : m_source(source) {}
    uint32_t Read(const uint8_t **data, uint32_t n) override;

private:
    ByteSource *m_source;
};

// Reads a memory buffer.
class MemoryInStream : public Lzma2InStream
{
public:
    MemoryInStream(const uint8_t *data, uint32_t size) : m_data(data), m_size(size) {}
    uint32_t Read(const uint8_t **data, uint32_t n) override;

private:
    const uint8_t *m_data;
    uint32_t m_position = 0;
    uint32_t m_size;
};

// The encoder's output: appends to a sink.
class SinkOutStream
{
public:
    explicit SinkOutStream(ByteSink *sink) : m_sink(sink) {}
    // The number of bytes taken: size, or 0 when the append failed.
    size_t Write(const uint8_t *data, size_t size);

private:
    ByteSink *m_sink;
};

// One block's encoder: the LZMA2 settings and the coder that uses them.
struct Lzma2Encoder
{
    lzma_options_lzma options{};
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Lzma2Encoder() { lzma_end(&stream); }
};

bool ReadLzma2Block(ByteSource *source, ByteSink *sink);

// The steps of ReadLzma2Block, for readers that place or decode several
// blocks themselves. Each failing step sets *error to the message that
// ReadLzma2Block logs for it and logs nothing itself.
struct Lzma2BlockHeader
{
    uint8_t property = 0;
    uint32_t size = 0;
};

// Reads the property byte and the unpacked size, advancing past them.
bool ReadLzma2BlockHeader(ByteSource *source, Lzma2BlockHeader *header, std::string *error);
// Without decoding: checks that the LZMA2 stream at the start of stream
// states exactly header.size bytes under a valid property, and sets *length
// to its length up to and including its end marker.
bool MeasureLzma2Stream(const Lzma2BlockHeader &header, const ByteSource &stream, uint32_t *length,
                        std::string *error);
// Decodes the LZMA2 stream at the start of stream into exactly header.size
// bytes at target; *consumed is the number of stream bytes it took. Meant
// for streams that MeasureLzma2Stream accepted.
bool DecodeLzma2Stream(const Lzma2BlockHeader &header, const ByteSource &stream, uint8_t *target,
                       uint32_t *consumed, std::string *error);

// DecodeLzma2Stream a piece at a time, each piece into memory of the
// caller's choosing, with exactly its outcome: Finish decodes whatever no
// piece asked for and reports success, the bytes consumed or the message.
// A dictionary smaller than the stream was made with fails where the stream
// reaches further back; whatever succeeds gives the same bytes.
class Lzma2PieceDecoder
{
public:
    Lzma2PieceDecoder(const Lzma2BlockHeader &header, const ByteSource &stream,
                      uint32_t maxDictionary = 0xFFFFFFFFu);
    ~Lzma2PieceDecoder();
    Lzma2PieceDecoder(const Lzma2PieceDecoder &) = delete;
    Lzma2PieceDecoder &operator=(const Lzma2PieceDecoder &) = delete;

    // The next n bytes of the block into target; false once the block has
    // failed (Finish says why) or when fewer than n bytes are left.
    bool Decode(uint8_t *target, uint32_t n);
    // Decodes the next n bytes and drops them.
    bool Skip(uint32_t n);
    bool Finish(uint32_t *consumed, std::string *error);

private:
    static constexpr uint32_t kStagePiece = 64u << 10;
    static constexpr uint32_t kDirectPiece = 4u << 10;

    bool Run(uint8_t *target, uint32_t n);
    bool Stage();
    bool Fail(lzma_ret code);

    lzma_stream m_stream = LZMA_STREAM_INIT;
    uint32_t m_left;   // bytes the decoder has yet to produce
    uint32_t m_inSize; // the input it was given
    bool m_called = false;
    bool m_ended = false;
    bool m_failed = false;
    lzma_ret m_code = LZMA_OK;
    // Bytes decoded ahead for small pieces: m_staged of them from m_stagedAt.
    std::unique_ptr<uint8_t[]> m_staging;
    uint32_t m_stagedAt = 0;
    uint32_t m_staged = 0;
};

bool WriteLzma2Block(const uint8_t *data, uint32_t size, ByteSink *sink);
bool WriteLzma2BlockFromSource(ByteSource *source, ByteSink *sink);
bool PrepareLzma2Block(uint32_t size, Lzma2Encoder *encoder, ByteSink *sink);
bool EncodeLzma2Block(Lzma2InStream *input, Lzma2Encoder *encoder, ByteSink *sink);

} // namespace patchengine
