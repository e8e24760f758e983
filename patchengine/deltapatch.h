// The engine's byte-level delta format: control triples (copy, extra, seek)
// over a diff area added to the old bytes and an extra area of literal new
// bytes, stored plain or in LZMA2 blocks, optionally behind a header that
// carries the checksum of the new bytes.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/parallel.h"

namespace patchengine {

// Reads one delta from patch (advancing past it) and appends the new bytes
// to output. The old bytes are old's unread rest; old is not advanced.
bool ApplyDeltaPatch(const ByteSource *old, ByteSource *patch, ByteSink *output, bool withHeader,
                     const ApplyOptions &options = {});

// The most sources that ApplyDeltaPatchOverPieces reads as one.
constexpr uint32_t kMaxOldPieces = kMaxStreams + 1;

// ApplyDeltaPatch without header over old bytes that lie in several places:
// the unread rests of pieces[0..count) back to back, read as one string.
// No source is advanced; more than kMaxOldPieces fail. With checksum,
// *checksum is ComputeChecksum of the new bytes, taken while they are made
// where it can be.
bool ApplyDeltaPatchOverPieces(const ByteSource *pieces, uint32_t count, ByteSource *patch,
                               ByteSink *output, uint32_t *checksum = nullptr,
                               const ApplyOptions &options = {});

// Appends one delta that turns old's unread rest into newBytes' unread rest;
// both sources are advanced to their ends. method is 0 (plain areas), 1
// (three LZMA2 blocks) or 2 (one LZMA2 block around the plain layout).
bool CreateDeltaPatch(ByteSource *old, ByteSource *newBytes, ByteSink *output, bool withHeader,
                      int method);

} // namespace patchengine
