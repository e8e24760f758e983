// Byte deltas of every method, with and without header. Input: a mode byte (bit 0: the
// delta has a header), the old bytes' length in two bytes (little-endian, cut to what
// follows), the old bytes, then the delta.
#include "fuzzsupport.h"

#include "patchengine/deltapatch.h"

using namespace patchengine;
using fuzzsupport::Bytes;

// Splits the input into the header flag, the old bytes and the delta, then applies the delta into
// a fresh sink. The apply call's result is discarded, so a run ends the same way whether the delta
// is accepted or rejected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Three bytes are needed for the mode byte and the two length bytes. The upper cap keeps every
    // length that is cast to uint32_t below exact.
    if (size < 3 || size > 0xFFFFFFFFu)
        return 0;
    const bool withHeader = data[0] & 1;
    const size_t rest = size - 3;
    // The length is little-endian: data[1] = 0x10 and data[2] = 0x02 give 0x0210, or 528.
    size_t oldLength = data[1] | size_t{data[2]} << 8;
    // A claimed length longer than what follows is cut. With 100 bytes after the header and a
    // claim of 528, the old bytes take all 100 and the delta is empty.
    if (oldLength > rest)
        oldLength = rest;
    const ByteSource old(data + 3, static_cast<uint32_t>(oldLength));
    ByteSource patch(data + 3 + oldLength, static_cast<uint32_t>(rest - oldLength));
    ByteSink output;
    ApplyDeltaPatch(&old, &patch, &output, withHeader);
    return 0;
}

// Builds seeds in the same layout the entry point reads, with one per pair, method 0 to 2 and
// header flag.
void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    const Bytes text = fuzzsupport::sampleText();
    const Bytes binary = fuzzsupport::sampleBinary(1500, 5);
    const struct
    {
        const char *name;
        Bytes oldBytes;
        Bytes newBytes;
    } pairs[] = {
        {"text", text, fuzzsupport::edited(text)},
        {"binary", binary, fuzzsupport::edited(binary)},
        {"same", text, text},
        {"from-nothing", Bytes(), fuzzsupport::bytesOf("all of it is new")},
        {"to-nothing", text, Bytes()},
    };
    for (const auto &pair : pairs) {
        for (int method = 0; method <= 2; ++method) {
            for (bool withHeader : {false, true}) {
                ByteSource oldSource(pair.oldBytes.data(),
                                     static_cast<uint32_t>(pair.oldBytes.size()));
                ByteSource newSource(pair.newBytes.data(),
                                     static_cast<uint32_t>(pair.newBytes.size()));
                ByteSink delta;
                CreateDeltaPatch(&oldSource, &newSource, &delta, withHeader, method);
                const size_t oldLength = pair.oldBytes.size();
                // All old sizes here stay below 65536, so the two bytes hold the whole length and
                // the entry point never cuts it.
                Bytes input{uint8_t(withHeader), uint8_t(oldLength), uint8_t(oldLength >> 8)};
                fuzzsupport::append(input, pair.oldBytes);
                input.insert(input.end(), delta.Data(), delta.Data() + delta.Length());
                // The name puts the pair and the method together and adds a suffix when there is a
                // header, as in "text-method1-header".
                seeds.add(std::string(pair.name) + "-method" + std::to_string(method) +
                              (withHeader ? "-header" : ""),
                          input);
            }
        }
    }
}
