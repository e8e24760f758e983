/*
 * Builds and verifies ensemble patches. Executable regions of the old and new files are paired by
 * position and kind. For each pair, the patcher derives the old element, and the new program is
 * re-encoded with label indexes matched to the old one. Three deltas are written: an identity
 * parameter correction, old elements against corrected elements, and the rebuilt ensemble against
 * the new file. The streams form a body set that is compressed two ways, and the smaller result is
 * kept. The top-level call tries transformations first, checks the result by applying it, and
 * otherwise falls back to a verified patch with no transformations.
 */
#include "ensemblecomposer.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/disassembledprogram.h"
#include "patchengine/encodedprogram.h"
#include "patchengine/ensemblepatch.h"
#include "patchengine/executabledetection.h"
#include "patchengine/lzma2block.h"
#include "patchengine/preprocessedpacking.h"

#include <algorithm>
#include <memory>

using namespace patchengine;

namespace hvensemble {

namespace {

// A plain delta whose areas are this large goes into LZMA2 blocks of its
// own (method 1): the applier then holds each decoded area only while it
// applies that delta, instead of holding all of them in the decoded body.
// Smaller ones stay plain and share the body's compression.
constexpr uint32_t kPlainDeltaLimit = 64 * 1024;

// One LZMA2 block as the engine reads it, written with settings of our
// choosing: the extreme preset pays off on diff areas (mostly zeros with
// sparse changes), and plain literal coding on small bodies of mixed
// varints and bytes. The engine's own writer keeps the library defaults.
bool WriteTunedBlock(ByteSource data, bool plainLiterals, ByteSink *sink)
{
    lzma_options_lzma options;
    // A nonzero return from the preset call means the preset could not be set.
    if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME))
        return false;
    if (plainLiterals)
        options.lc = options.lp = options.pb = 0;
    const uint32_t size = data.Remaining();
    // For small inputs the dictionary shrinks to the data size, but never below the library
    // minimum; 100000 bytes of data get a 100000-byte dictionary.
    if (size < options.dict_size)
        options.dict_size = size > LZMA_DICT_SIZE_MIN ? size : LZMA_DICT_SIZE_MIN;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property;
    // The block is written as one property byte, then the uncompressed size as a varint, then the
    // raw LZMA2 data.
    if (lzma_properties_encode(filters, &property) != LZMA_OK)
        return false;
    // The buffer is sized for the worst case, so encoding cannot run out of room.
    Bytes packed(lzma_stream_buffer_bound(size));
    size_t packedLength = 0;
    return lzma_raw_buffer_encode(filters, nullptr, data.Current(), size, packed.data(),
                                  &packedLength, packed.size()) == LZMA_OK &&
           sink->PutBytes(&property, 1) && sink->PutVarint(size) &&
           sink->PutBytes(packed.data(), static_cast<uint32_t>(packedLength));
}

// The same delta with its three areas in LZMA2 blocks (method 1).
bool CompressDelta(const ByteSink &plain, ByteSink *compressed)
{
    ByteSource reader(plain.Data(), plain.Length());
    uint8_t method;
    uint32_t newSize, lengths[3];
    // Only a plain delta (method 0) is accepted; its header holds the new size and the three area
    // lengths, read next.
    if (!reader.TakeBytes(&method, 1) || method != 0 || !reader.TakeVarint(&newSize))
        return false;
    for (uint32_t &length : lengths) {
        if (!reader.TakeVarint(&length))
            return false;
    }
    const uint8_t compressedMethod = 1;
    if (!compressed->PutBytes(&compressedMethod, 1) || !compressed->PutVarint(newSize))
        return false;
    for (int area = 0; area < 3; ++area) {
        ByteSource bytes;
        // Fails when an area's length exceeds what is left in the delta.
        if (!reader.SplitOff(lengths[area], &bytes))
            return false;
        // Area 1, the diff area in the layout that Align reads, gets the tuned block; the other
        // two use the engine's writer.
        const bool written = area == 1 ? WriteTunedBlock(bytes, false, compressed)
                                       : WriteLzma2BlockFromSource(&bytes, compressed);
        if (!written)
            return false;
    }
    return true;
}

bool Delta(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
           Bytes *delta)
{
    ByteSource oldSource(old, oldLength), newSource(now, newLength);
    ByteSink plain;
    if (!CreateDeltaPatch(&oldSource, &newSource, &plain, false, 0))
        return false;
    ByteSink compressed;
    // The compressed form is built only when the plain delta exceeds the limit; a 70000-byte plain
    // delta is recompressed, a 60000-byte one is kept as is.
    const ByteSink &chosen = plain.Length() <= kPlainDeltaLimit ? plain : compressed;
    if (&chosen == &compressed && !CompressDelta(plain, &compressed))
        return false;
    delta->assign(chosen.Data(), chosen.Data() + chosen.Length());
    return true;
}

Bytes ContentsOf(const ByteSink &sink)
{
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

struct RegionPair
{
    PackedRegion old;
    PackedRegion now;
};

// The old element in the form the applier derives from the old file.
bool TransformedElement(const uint8_t *old, uint32_t oldLength, const PackedRegion &region,
                        ByteSinkSet *element)
{
    // The patcher is given a parameter stream of the region's offset and length as varints and an
    // empty input set, the way the applier derives the element.
    PatcherX86_32 patcher(old, oldLength);
    ByteSink description;
    description.PutVarint(region.offset);
    description.PutVarint(region.length);
    ByteSource parameters(description.Data(), description.Length());
    ByteSourceSet none;
    return patcher.ReadParameters(&parameters) == PATCH_OK &&
           patcher.TransformUp(&none, element) == PATCH_OK;
}

std::unique_ptr<DisassembledProgram> Disassemble(const uint8_t *data, const PackedRegion &region)
{
    std::unique_ptr<DisassembledProgram> program;
    // A parse or label-trimming failure leaves nullptr, which CorrectedElement treats as failure.
    if (ParseExecutable(data + region.offset, region.length, &program) != PATCH_OK ||
        TrimLabelsStatus(program.get()) != PATCH_OK)
        return nullptr;
    return program;
}

// The new element as an encoded program whose labels carry the old
// program's indexes wherever they stand for the same targets.
bool CorrectedElement(const uint8_t *old, const uint8_t *now, const RegionPair &pair,
                      ByteSinkSet *element, MatchCounts *counts)
{
    std::unique_ptr<DisassembledProgram> oldProgram = Disassemble(old, pair.old);
    std::unique_ptr<DisassembledProgram> newProgram = Disassemble(now, pair.now);
    MatchCounts matched;
    // Overwrites the new program's label indexes before it is encoded.
    if (!oldProgram || !newProgram || !MatchLabelIndexes(*oldProgram, newProgram.get(), &matched))
        return false;
    // Added to, not assigned, so the report sums the counts over all pairs.
    counts->rel32Matched += matched.rel32Matched;
    counts->rel32Labels += matched.rel32Labels;
    counts->abs32Matched += matched.abs32Matched;
    counts->abs32Labels += matched.abs32Labels;
    std::unique_ptr<EncodedProgram> encoded;
    return EncodeProgram(newProgram.get(), &encoded) == PATCH_OK &&
           WriteProgramStatus(encoded.get(), element) == PATCH_OK;
}

bool Compose(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
             const std::vector<RegionPair> &pairs, ByteSink *patch, MatchCounts *counts)
{
    EnsemblePatchParts parts = NewEnsemblePatchParts();
    parts.sourceChecksum = ComputeChecksum(old, oldLength);
    parts.targetChecksum = ComputeChecksum(now, newLength);
    // Four streams, addressed by the STREAM_ constants.
    parts.streams.resize(4);

    ByteSink descriptions;
    // Layout: the pair count, each pair's kind, then each pair's offset and length.
    descriptions.PutVarint(static_cast<uint32_t>(pairs.size()));
    for (const RegionPair &pair : pairs)
        descriptions.PutVarint(pair.old.kind); // 1 to 7, all the same transformation
    for (const RegionPair &pair : pairs) {
        descriptions.PutVarint(pair.old.offset);
        descriptions.PutVarint(pair.old.length);
    }
    // Failure is checked once, after all the writes.
    if (descriptions.IsFailed())
        return false;
    parts.streams[STREAM_TRANSFORMATIONS] = ContentsOf(descriptions);

    // These transformations take no parameters: predicted and corrected
    // parameter sets are the same.
    ByteSinkSet predicted;
    // One empty parameter set per pair, in pair order.
    for (size_t i = 0; i < pairs.size(); ++i) {
        ByteSinkSet none;
        if (!predicted.EmbedSet(&none))
            return false;
    }
    ByteSink parameters;
    // A delta of the parameters against themselves, so the applier's correction reproduces the
    // predicted set unchanged.
    if (!predicted.Serialize(&parameters) ||
        !Delta(parameters.Data(), parameters.Length(), parameters.Data(), parameters.Length(),
               &parts.streams[STREAM_PARAMETER_CORRECTION]))
        return false;

    ByteSinkSet transformed, corrected;
    for (const RegionPair &pair : pairs) {
        ByteSinkSet oldElement, newElement;
        // Elements are embedded in pair order, and the ensemble loop below extracts them in that
        // same order.
        if (!TransformedElement(old, oldLength, pair.old, &oldElement) ||
            !transformed.EmbedSet(&oldElement) ||
            !CorrectedElement(old, now, pair, &newElement, counts) ||
            !corrected.EmbedSet(&newElement))
            return false;
    }
    ByteSink transformedBytes, correctedBytes;
    if (!transformed.Serialize(&transformedBytes) || !corrected.Serialize(&correctedBytes) ||
        !Delta(transformedBytes.Data(), transformedBytes.Length(), correctedBytes.Data(),
               correctedBytes.Length(), &parts.streams[STREAM_ELEMENT_CORRECTION]))
        return false;
    // Freed as soon as it is no longer needed, since the ensemble below may be large.
    transformedBytes.Discard();

    // The ensemble as the applier builds it: the old file, then each
    // corrected element assembled.
    ByteSink ensemble;
    ByteSourceSet elements;
    // The ensemble starts with the whole old file, and each reformed element is appended after it.
    if (!ensemble.PutBytes(old, oldLength) ||
        !elements.Parse(correctedBytes.Data(), correctedBytes.Length()))
        return false;
    for (size_t i = 0; i < pairs.size(); ++i) {
        ByteSourceSet element;
        // A fresh patcher is made for each element.
        PatcherX86_32 patcher(old, oldLength);
        if (!elements.ExtractSet(&element) || patcher.ReformDown(&element, &ensemble) != PATCH_OK)
            return false;
    }
    correctedBytes.Discard();
    // Must be set before the final delta and match what the applier builds.
    parts.ensembleSizePrediction = ensemble.Length();
    if (!Delta(ensemble.Data(), ensemble.Length(), now, newLength,
               &parts.streams[STREAM_ENSEMBLE_CORRECTION]))
        return false;
    return WriteEnsemblePatch(parts, patch);
}

bool AppliesTo(const uint8_t *old, uint32_t oldLength, const uint8_t *now, uint32_t newLength,
               const ByteSink &patch)
{
    // Applies the patch to old and compares the output with now byte for byte; an empty now skips
    // the comparison, so std::equal never reads from a null pointer.
    ByteSource oldSource(old, oldLength), patchSource(patch.Data(), patch.Length());
    ByteSink result;
    return ApplyEnsemblePatchStreams(&oldSource, &patchSource, &result) == PATCH_OK &&
           result.Length() == newLength &&
           (newLength == 0 || std::equal(now, now + newLength, result.Data()));
}

// Old and new executables in order (the slices of a fat Mach-O file, else
// the file itself), as long as their kinds agree.
std::vector<RegionPair> PairRegions(const uint8_t *old, uint32_t oldLength, const uint8_t *now,
                                    uint32_t newLength)
{
    PackedRegions oldRegions, newRegions;
    std::vector<RegionPair> pairs;
    if (FindPackedRegions(old, oldLength, &oldRegions) != PATCH_OK ||
        FindPackedRegions(now, newLength, &newRegions) != PATCH_OK)
        return pairs;
    // Pairing stops at the first kind mismatch or at the end of the shorter list; old kinds A, B,
    // C against new A, C give one pair.
    for (uint32_t i = 0; i < oldRegions.count && i < newRegions.count; ++i) {
        if (oldRegions.at[i].kind != newRegions.at[i].kind)
            break;
        pairs.push_back({oldRegions.at[i], newRegions.at[i]});
    }
    return pairs;
}

} // namespace

EnsemblePatchParts NewEnsemblePatchParts()
{
    EnsemblePatchParts parts;
    parts.magic = kEnsemblePatchMagic;
    parts.version = kEnsemblePatchVersion;
    return parts;
}

bool WriteEnsemblePatch(const EnsemblePatchParts &parts, ByteSink *patch)
{
    ByteSinkSet body;
    // The body set has one member per stream, in stream order.
    body.SetCount(static_cast<uint32_t>(parts.streams.size()));
    for (size_t i = 0; i < parts.streams.size(); ++i) {
        const Bytes &stream = parts.streams[i];
        if (!body.At(uint32_t(i))->PutBytes(stream.data(), uint32_t(stream.size())))
            return false;
    }
    ByteSink serialized, block, tuned;
    if (!body.Serialize(&serialized) ||
        !WriteLzma2Block(serialized.Data(), serialized.Length(), &block) ||
        !WriteTunedBlock(ByteSource(serialized.Data(), serialized.Length()), true, &tuned))
        return false;
    // A tie keeps the engine's default block.
    ByteSink &smaller = tuned.Length() < block.Length() ? tuned : block;
    // The header is written as varints, then the chosen block.
    return patch->PutVarint(parts.magic) && patch->PutVarint(parts.version) &&
           patch->PutVarint(parts.sourceChecksum) && patch->PutVarint(parts.targetChecksum) &&
           patch->PutVarint(parts.ensembleSizePrediction) && patch->Absorb(&smaller);
}

bool ComposeEnsemblePatch(const uint8_t *old, uint32_t oldLength, const uint8_t *now,
                          uint32_t newLength, bool transform, ByteSink *patch,
                          ComposeReport *report)
{
    *report = ComposeReport();
    if (transform) {
        const std::vector<RegionPair> pairs = PairRegions(old, oldLength, now, newLength);
        ByteSink transformed;
        if (pairs.empty()) {
            report->fallback = "no executable pair found";
        } else if (!Compose(old, oldLength, now, newLength, pairs, &transformed, &report->labels)) {
            report->fallback = "the transformations could not be written";
        } else if (!AppliesTo(old, oldLength, now, newLength, transformed)) {
            report->fallback = "the patch with transformations did not apply";
        } else {
            for (const RegionPair &pair : pairs)
                report->transformations.push_back(pair.old);
            return patch->Absorb(&transformed);
        }
        // The fallback carries no transformations, so the label counts are reset while the reason
        // is kept.
        report->labels = MatchCounts();
    }
    ByteSink plain;
    MatchCounts none;
    // With no pairs, the descriptions hold only a zero count, and the whole change goes into the
    // ensemble delta.
    return Compose(old, oldLength, now, newLength, {}, &plain, &none) &&
           AppliesTo(old, oldLength, now, newLength, plain) && patch->Absorb(&plain);
}

} // namespace hvensemble
