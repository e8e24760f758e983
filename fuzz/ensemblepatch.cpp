// Ensemble patches as the patch task applies them. Input: the old file's length in two
// bytes (little-endian, cut to what follows), the old file, then the patch.
#include "fuzzsupport.h"

#include "ensemblecomposer.h"
#include "patchengine/ensemblepatch.h"

using namespace patchengine;
using fuzzsupport::Bytes;

// Uses the same layout as the delta target but without a mode byte: the old file's two-byte
// length, the old file, then the patch. The apply call's result is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 0xFFFFFFFFu)
        return 0;
    const size_t rest = size - 2;
    // With data[0] = 0x00 and data[1] = 0x01 the old file claims 256 bytes, cut to whatever
    // follows.
    size_t oldLength = data[0] | size_t{data[1]} << 8;
    if (oldLength > rest)
        oldLength = rest;
    ByteSource old(data + 2, static_cast<uint32_t>(oldLength));
    ByteSource patch(data + 2 + oldLength, static_cast<uint32_t>(rest - oldLength));
    ByteSink output;
    ApplyEnsemblePatchStreams(&old, &patch, &output);
    return 0;
}

namespace {

// Skips any old file over 0xFFFF bytes, because the two-byte length prefix could not hold it. It
// also skips without a message when composing fails, and the report is not read.
void addPatch(fuzzsupport::Seeds &seeds, const std::string &name, const Bytes &old,
              const Bytes &now, bool transform)
{
    if (old.size() > 0xFFFF)
        return;
    ByteSink patch;
    hvensemble::ComposeReport report;
    if (!hvensemble::ComposeEnsemblePatch(old.data(), static_cast<uint32_t>(old.size()), now.data(),
                                          static_cast<uint32_t>(now.size()), transform, &patch,
                                          &report))
        return;
    Bytes input{uint8_t(old.size()), uint8_t(old.size() >> 8)};
    fuzzsupport::append(input, old);
    input.insert(input.end(), patch.Data(), patch.Data() + patch.Length());
    seeds.add(name, input);
}

} // namespace

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    const Bytes text = fuzzsupport::sampleText();
    addPatch(seeds, "text", text, fuzzsupport::edited(text), false);
    addPatch(seeds, "from-nothing", Bytes(), text, false);
    // Each executable fixture patched to its other variant, with and without
    // transformations.
    for (const auto &entry : std::filesystem::directory_iterator(HV3_FIXTURE_DIR)) {
        const std::string name = entry.path().filename().string();
        // Only the first "_1" is swapped, so "app_1.bin" pairs with "app_2.bin". Names without
        // "_1", or whose partner does not exist, are skipped.
        const size_t variant = name.find("_1");
        if (variant == std::string::npos)
            continue;
        const std::string other = std::string(HV3_FIXTURE_DIR) + "/" + name.substr(0, variant) +
                                  "_2" + name.substr(variant + 2);
        if (!std::filesystem::exists(other))
            continue;
        const Bytes old = fuzzsupport::readWholeFile(entry.path());
        const Bytes now = fuzzsupport::readWholeFile(other);
        // Each pair gives two seeds, one composed with transformations and one, suffixed "-plain",
        // without them.
        addPatch(seeds, name, old, now, true);
        addPatch(seeds, name + "-plain", old, now, false);
    }
}
