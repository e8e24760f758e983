// The restore of a preprocessed packed file's body, below its compression: mutations of a
// whole packed file rarely survive the LZMA2 decoder, so here the input is the decompressed
// body (the stream set of programs and the delta), which the harness stores in an LZMA2
// block of uncompressed chunks, cheap to write and decoded as it stands.
#include "fuzzsupport.h"

#include <algorithm>

#include "patchengine/lzma2block.h"
#include "patchengine/packedfile.h"
#include "patchengine/preprocessedpacking.h"

using namespace patchengine;
using fuzzsupport::Bytes;

namespace {

// LZMA2 stored chunks: the first resets the dictionary, at most 64 KiB each.
constexpr uint8_t kStoredResetChunk = 0x01;
constexpr uint8_t kStoredChunk = 0x02;
constexpr uint8_t kEndMarker = 0x00;
constexpr size_t kMaxStoredChunk = 64u << 10;
// The property byte of a 1 MiB dictionary.
constexpr uint8_t kProperty = 18;

void storeInBlock(const uint8_t *data, uint32_t size, ByteSink *sink)
{
    sink->PutBytes(&kProperty, 1);
    sink->PutVarint(size);
    for (uint32_t done = 0; done < size;) {
        const uint32_t piece =
            static_cast<uint32_t>(std::min<size_t>(size - done, kMaxStoredChunk));
        const uint8_t header[3] = {done == 0 ? kStoredResetChunk : kStoredChunk,
                                   uint8_t((piece - 1) >> 8), uint8_t(piece - 1)};
        sink->PutBytes(header, 3);
        sink->PutBytes(data + done, piece);
        done += piece;
    }
    sink->PutBytes(&kEndMarker, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF0000u)
        return 0;
    ByteSink body;
    storeInBlock(data, static_cast<uint32_t>(size), &body);
    ByteSource source(body.Data(), body.Length());
    ByteSink output;
    RestorePreprocessedBody(&source, &output);
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // The decompressed bodies of the executable fixtures packed with preprocessing.
    fuzzsupport::ScratchFolder scratch;
    const std::string packed = scratch.file("packed");
    int added = 0;
    for (const auto &entry : std::filesystem::directory_iterator(HV3_FIXTURE_DIR)) {
        if (!CompressPackedFile(entry.path(), packed, true))
            continue;
        const Bytes file = fuzzsupport::readWholeFile(packed);
        ByteSource source(file.data(), static_cast<uint32_t>(file.size()));
        uint32_t magic, checksum, directive;
        ByteSink decompressed;
        if (!source.TakeVarint(&magic) || !source.TakeVarint(&checksum) ||
            !source.TakeVarint(&directive) || directive != DIRECTIVE_PREPROCESSED ||
            !ReadLzma2Block(&source, &decompressed))
            continue;
        seeds.add(entry.path().filename().string(),
                  Bytes(decompressed.Data(), decompressed.Data() + decompressed.Length()));
        ++added;
    }
    if (added == 0) {
        std::fprintf(stderr, "no fixture packs with preprocessing\n");
        std::exit(1);
    }
}
