// Stream sets as the ensemble patch reads them: the outer set, then nested sets taken
// from the front of its streams one after another, every stream read to its end.
#include "fuzzsupport.h"

#include "patchengine/bytestream.h"

using namespace patchengine;
using fuzzsupport::Bytes;

namespace {

// Reads a stream the way the format readers do, varints first, then the raw rest.
void drain(ByteSource *stream)
{
    uint32_t value;
    int32_t signedValue;
    while (stream->TakeVarint(&value) && stream->TakeSignedVarint(&signedValue)) {
        ByteSource part;
        if (stream->BorrowRange(value & 0xFF, value >> 8, &part))
            part.Advance(part.Remaining());
    }
    uint8_t chunk[64];
    while (stream->TakeBytes(chunk, sizeof chunk)) {
    }
    stream->TakeBytes(chunk, stream->Remaining());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSourceSet outer;
    if (size > 0xFFFFFFFFu || !outer.Parse(data, static_cast<uint32_t>(size)))
        return 0;
    // Each nested set takes at least its count byte from stream 0, so this ends.
    for (;;) {
        ByteSourceSet nested;
        if (!outer.ExtractSet(&nested))
            break;
        for (uint32_t i = 0; i < nested.Count(); ++i)
            drain(nested.At(i));
        nested.AllConsumed();
    }
    for (uint32_t i = 0; i < outer.Count(); ++i)
        drain(outer.At(i));
    outer.AllConsumed();
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    const Bytes streams[] = {fuzzsupport::bytesOf("control"), fuzzsupport::sampleText(),
                             fuzzsupport::sampleBinary(300, 7), Bytes(), Bytes{0x80, 0x01}};
    auto serialize = [](ByteSinkSet &set) {
        ByteSink sink;
        set.Serialize(&sink);
        return Bytes(sink.Data(), sink.Data() + sink.Length());
    };
    for (uint32_t count : {0u, 1u, 3u, 10u}) {
        ByteSinkSet set;
        set.SetCount(count);
        for (uint32_t i = 0; i < count; ++i)
            set.At(i)->PutBytes(streams[i % 5].data(),
                                static_cast<uint32_t>(streams[i % 5].size()));
        seeds.add("plain-" + std::to_string(count), serialize(set));
    }
    // Outer sets carrying one, two or an empty nested set, with a tail of their own.
    for (int nestedSets : {1, 2, 3}) {
        ByteSinkSet outer;
        outer.SetCount(5);
        for (int k = 0; k < nestedSets; ++k) {
            ByteSinkSet nested;
            nested.SetCount(5);
            if (k != 2) {
                for (uint32_t i = 0; i < 5; ++i)
                    nested.At(i)->PutBytes(streams[(i + k) % 5].data(),
                                           static_cast<uint32_t>(streams[(i + k) % 5].size()));
            }
            outer.EmbedSet(&nested);
        }
        outer.At(1)->PutVarint(20090218);
        seeds.add("nested-" + std::to_string(nestedSets), serialize(outer));
    }
}
