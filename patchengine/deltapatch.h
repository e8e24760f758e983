// The engine's byte-level delta format: control triples (copy, extra, seek)
// over a diff area added to the old bytes and an extra area of literal new
// bytes, stored plain or in LZMA2 blocks, optionally behind a header that
// carries the checksum of the new bytes.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/helpers.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace patchengine {

struct AreasAhead;

// The areas of a large delta that do not depend on its old bytes, read
// ahead on a thread of its own while the caller makes the old bytes: a
// control area of bounded size, and a diff area held small, as the
// stretches that are not zero. Only an area that decodes whole within its
// bound is used; an apply reads any other as usual. The delta's bytes must
// outlive the forecast.
class DeltaForecast
{
public:
    // With waitForGo the diff area is read only once Go() is called (the
    // control area at once), so that its memory is not held beside that of
    // the steps before. Without a thread of its own the forecast reads both
    // at once.
    explicit DeltaForecast(const ByteSource &delta, bool waitForGo = false);
    ~DeltaForecast();
    DeltaForecast(const DeltaForecast &) = delete;
    DeltaForecast &operator=(const DeltaForecast &) = delete;

    // Lets a forecast made with waitForGo read the diff area.
    void Go();
    // Both let the reading go on and wait for it to end. The control area
    // decoded from the LZMA2 block at block, or none.
    const ByteSink *TakeControl(const uint8_t *block);
    // The stretches of the diff area whose LZMA2 stream starts at stream,
    // or none.
    const AreasAhead *TakeDiff(const uint8_t *stream);
    // Lets the reading go on and waits for it to end too. An empty output
    // takes as its room the memory that the reading of the diff area at
    // stream kept for it, if any and larger than its own.
    void LendRoom(const uint8_t *stream, ByteSink *output);

private:
    std::unique_ptr<AreasAhead> m_ahead;
    std::atomic<bool> m_stop{false};
    std::mutex m_goMutex;
    std::condition_variable m_goSignal;
    bool m_go = true;
    // The thread that made the forecast.
    const std::thread::id m_owner = std::this_thread::get_id();
    HelperThreads<1> m_helper;
};

// Reads one delta from patch (advancing past it) and appends the new bytes
// to output. The old bytes are old's unread rest; old is not advanced.
bool ApplyDeltaPatch(const ByteSource *old, ByteSource *patch, ByteSink *output, bool withHeader);

// The most sources that ApplyDeltaPatchOverPieces reads as one.
constexpr uint32_t kMaxOldPieces = kMaxStreams + 1;

// ApplyDeltaPatch without header over old bytes that lie in several places:
// the unread rests of pieces[0..count) back to back, read as one string.
// No source is advanced; more than kMaxOldPieces fail.
// A forecast of this delta, when given, spares decoding what it read. With
// checksum, *checksum is ComputeChecksum of the new bytes, taken while they
// are made where it can be.
bool ApplyDeltaPatchOverPieces(const ByteSource *pieces, uint32_t count, ByteSource *patch,
                               ByteSink *output, DeltaForecast *forecast = nullptr,
                               uint32_t *checksum = nullptr);

// Appends one delta that turns old's unread rest into newBytes' unread rest;
// both sources are advanced to their ends. method is 0 (plain areas), 1
// (three LZMA2 blocks) or 2 (one LZMA2 block around the plain layout).
bool CreateDeltaPatch(ByteSource *old, ByteSource *newBytes, ByteSink *output, bool withHeader,
                      int method);

} // namespace patchengine
