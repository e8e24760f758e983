// LZMA2 blocks read one after another into one sink, as the delta reader reads the three
// blocks of its method 1.
#include "fuzzsupport.h"

#include "patchengine/lzma2block.h"

using namespace patchengine;
using fuzzsupport::Bytes;

// Reads up to three blocks from one source into one sink and stops at the first block that fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    ByteSource source(data, static_cast<uint32_t>(size));
    ByteSink sink;
    // The block count is tested first, so a fourth block is never read even when more input
    // follows.
    for (int block = 0; block < 3 && ReadLzma2Block(&source, &sink); ++block) {
    }
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // Each seed block is written on its own into a fresh sink.
    auto block = [](const Bytes &content) {
        ByteSink sink;
        WriteLzma2Block(content.data(), static_cast<uint32_t>(content.size()), &sink);
        return Bytes(sink.Data(), sink.Data() + sink.Length());
    };
    const Bytes text = fuzzsupport::sampleText();
    const Bytes binary = fuzzsupport::sampleBinary(2000, 3);
    seeds.add("empty", block(Bytes()));
    seeds.add("byte", block(Bytes{42}));
    seeds.add("text", block(text));
    seeds.add("binary", block(binary));
    seeds.add("zeros", block(Bytes(4000, 0)));
    // Three blocks are laid end to end, so the entry point reads all three before it stops.
    Bytes three = block(text);
    fuzzsupport::append(three, block(binary));
    fuzzsupport::append(three, block(fuzzsupport::edited(text)));
    seeds.add("three", three);
}
