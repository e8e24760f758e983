// Writes ensemble patches from the engine's own pieces: the old file's
// executable regions become transformations, the new file's matching
// regions their corrected elements, and three byte deltas carry the rest.
// Tooling for tests, benchmarks and the demo; the updater only applies.
#pragma once

#include "labelmatching.h"

#include "patchengine/bytestream.h"
#include "patchengine/preprocessedpacking.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hvensemble {

using Bytes = std::vector<uint8_t>;

// The parts of a patch file as they are stored.
struct EnsemblePatchParts
{
    uint32_t magic;
    uint32_t version;
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t ensembleSizePrediction = 0;
    std::vector<Bytes> streams; // the body set, one entry a stream
};

EnsemblePatchParts NewEnsemblePatchParts();

// Header and the body set in one LZMA2 block.
bool WriteEnsemblePatch(const EnsemblePatchParts &parts, patchengine::ByteSink *patch);

struct ComposeReport
{
    std::vector<patchengine::PackedRegion> transformations; // the old file's elements
    MatchCounts labels;                                     // summed over the transformations
    std::string fallback; // why the patch has no transformations, if it was tried
};

// Writes a patch that turns old into now and checks it by applying it.
// With transform false, or when no executable pair is found or the
// transformed patch does not apply, the patch has no transformations.
bool ComposeEnsemblePatch(const uint8_t *old, uint32_t oldLength, const uint8_t *now,
                          uint32_t newLength, bool transform, patchengine::ByteSink *patch,
                          ComposeReport *report);

} // namespace hvensemble
