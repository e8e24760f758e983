// Packed files restored from disk to disk, the way the unpack task calls the engine.
#include "fuzzsupport.h"

#include "patchengine/checksum.h"
#include "patchengine/lzma2block.h"
#include "patchengine/packedfile.h"

using namespace patchengine;
using fuzzsupport::Bytes;

// The statics are made once per process. The scratch folder becomes TMPDIR, and the same two paths
// are reused for every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzzsupport::ScratchFolder scratch;
    static const std::string packed = scratch.file("input._lzma2_");
    static const std::string target = scratch.file("output");
    // The input is rewritten in full each run. A failed write aborts rather than leaving a stale
    // file in place.
    fuzzsupport::writeWholeFile(packed, data, size);
    // The restore's result is discarded, and the output file is left for the next run to
    // overwrite.
    DecompressPackedFile(packed, target);
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // Writes the header with the checksum of the content plus checksumDelta, then the directive as
    // a varint, then the content as one block.
    auto packedFile = [](const Bytes &content, uint32_t directive, uint32_t checksumDelta) {
        ByteSink sink;
        WritePackedFileHeader(
            &sink,
            ComputeChecksum(content.data(), static_cast<uint32_t>(content.size())) + checksumDelta);
        sink.PutVarint(directive);
        WriteLzma2Block(content.data(), static_cast<uint32_t>(content.size()), &sink);
        return Bytes(sink.Data(), sink.Data() + sink.Length());
    };
    const Bytes text = fuzzsupport::sampleText();
    seeds.add("empty", packedFile(Bytes(), DIRECTIVE_PLAIN, 0));
    seeds.add("text", packedFile(text, DIRECTIVE_PLAIN, 0));
    seeds.add("binary", packedFile(fuzzsupport::sampleBinary(3000, 11), DIRECTIVE_PLAIN, 0));
    // A checksumDelta of 1 makes the stored checksum miss the content's checksum by one.
    seeds.add("bad-crc", packedFile(text, DIRECTIVE_PLAIN, 1));
    seeds.add("preprocessed", packedFile(text, DIRECTIVE_PREPROCESSED, 0));
    // Three bytes after the block give the reader input left over past its end.
    Bytes trailing = packedFile(fuzzsupport::edited(text), DIRECTIVE_PLAIN, 0);
    trailing.insert(trailing.end(), {1, 2, 3});
    seeds.add("trailing", trailing);
    // The executable fixtures packed with preprocessing, as far as the packer can.
    fuzzsupport::ScratchFolder scratch;
    // Every fixture is packed to the same path. Only fixtures the packer accepts with
    // preprocessing become seeds.
    const std::string packed = scratch.file("packed");
    for (const auto &entry : std::filesystem::directory_iterator(HV3_FIXTURE_DIR)) {
        if (CompressPackedFile(entry.path(), packed, true))
            seeds.add(entry.path().filename().string(), fuzzsupport::readWholeFile(packed));
    }
}
