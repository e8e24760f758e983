/*
 * Packs a file by storing its executables as encoded programs plus one byte delta, and restores
 * such a file. FindPackedRegions picks the regions: either the accepted entries of a fat
 * container, or the first detected bytes of the whole content. WritePreprocessedPackedFile turns
 * each region into an encoded-program stream and assembles it again, then diffs the joined
 * assembled bytes against the full content. RestorePreprocessedBody repeats that assembly from the
 * stored streams in the same order and applies the delta. Writer and reader must therefore keep
 * the same region order and put the delta stream last.
 */
#include "patchengine/preprocessedpacking.h"

#include "patchengine/deltapatch.h"
#include "patchengine/disassembledprogram.h"
#include "patchengine/encodedprogram.h"
#include "patchengine/executabledetection.h"
#include "patchengine/lzma2block.h"
#include "patchengine/packedfile.h"
#include "patchengine/regionreader.h"
#include "vexlog/log.h"

#include <memory>
#include <string>

namespace patchengine {

namespace {

// The first word of a fat container, compared after the big-endian read.
constexpr uint32_t kFatMagic = 0xCAFEBABE;
// Smaller files are never taken for a fat container: its slices are
// page-aligned, so a real one is at least a page long.
constexpr uint32_t kMinFatLength = 4096;
// The entry table follows the 8-byte magic and count. Entry i starts at 8 + 20 * i, with its slice
// offset at +8 and its size at +12, so entry 2's offset is read from 56 and its size from 60.
constexpr uint32_t kFatEntriesOffset = 8;
constexpr uint32_t kFatEntrySize = 20;
constexpr uint32_t kFatEntryOffsetField = 8;
constexpr uint32_t kFatEntrySizeField = 12;

// Logs the message at the given level and returns false, so a failing step can end its caller with
// a single return.
bool fail(const char *message, int level = vexlog::LogLevel_ERROR)
{
    vexlog::logMessage(message, level, std::string(), 0);
    return false;
}

// The fat header is big-endian, unlike everything else the readers see.
bool ReadBigEndianU32(const RegionReader &reader, uint64_t offset, uint32_t *value)
{
    // RegionReader builds values little-endian, so swapping its result gives the big-endian value.
    uint32_t little;
    if (!reader.ReadU32(offset, &little))
        return false;
    *value = __builtin_bswap32(little);
    return true;
}

// Tests whether two half-open ranges intersect. The sums are widened to 64 bits so an offset near
// 4 GiB cannot wrap. For region {4096, 4096}, offset 8191 with length 1 overlaps, while offset
// 8192 does not.
bool Overlaps(const PackedRegion &region, uint32_t offset, uint32_t length)
{
    return offset < uint64_t{region.offset} + region.length &&
           region.offset < uint64_t{offset} + length;
}

// The executables a fat container names. False when the content is no
// usable container or none of its entries is an executable; the regions
// are then meaningless.
bool ScanFatContainer(const uint8_t *content, uint32_t length, PackedRegions *regions)
{
    const RegionReader reader(content, length);
    uint32_t magic, count;
    if (length < kMinFatLength || !ReadBigEndianU32(reader, 0, &magic) || magic != kFatMagic ||
        !ReadBigEndianU32(reader, 4, &count) || count < 1 || count > kMaxPackedRegions)
        return false;
    // Holds only entries detected as executables. An entry that lies outside the content or
    // overlaps an accepted one rejects the whole container.
    regions->count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = kFatEntriesOffset + uint64_t{kFatEntrySize} * i;
        uint32_t offset, size;
        if (!ReadBigEndianU32(reader, entry + kFatEntryOffsetField, &offset) ||
            !ReadBigEndianU32(reader, entry + kFatEntrySizeField, &size) ||
            !reader.Contains(offset, size))
            return false;
        for (uint32_t j = 0; j < regions->count; ++j) {
            if (Overlaps(regions->at[j], offset, size))
                return false;
        }
        ExecutableKind kind;
        uint32_t detected;
        // Slices that are not executables are skipped and not recorded, so later entries are never
        // checked for overlap against them.
        if (DetectExecutableKind(content + offset, size, &kind, &detected) != PATCH_OK)
            continue;
        // A detected executable longer than its slice would reach past it, so the container is
        // rejected.
        if (detected > size)
            return false;
        regions->at[regions->count++] = {offset, size, kind};
    }
    return regions->count != 0;
}

// Appends one region's encoded program to its stream and its assembled
// bytes to reassembled. Every program is released on return.
bool PackRegion(const uint8_t *content, const PackedRegion &region, ByteSink *stream,
                ByteSink *reassembled)
{
    // Parsing, trimming, encoding and serializing feed the stream. Assembling afterwards makes
    // reassembled hold exactly what the restore will rebuild from that stream. A parse failure is
    // logged only as a warning; every later failure is logged as an error.
    std::unique_ptr<DisassembledProgram> program;
    if (ParseExecutable(content + region.offset, region.length, &program) != PATCH_OK)
        return fail("could not parse file", vexlog::LogLevel_WARNING);
    if (TrimLabelsStatus(program.get()) != PATCH_OK)
        return fail("could not trim labels");
    std::unique_ptr<EncodedProgram> encoded;
    if (EncodeProgram(program.get(), &encoded) != PATCH_OK)
        return fail("could not encode program");
    ByteSinkSet programSource;
    if (WriteProgramStatus(encoded.get(), &programSource) != PATCH_OK)
        return fail("could not write encode program");
    if (!programSource.Serialize(stream))
        return fail("could not combine streams");
    // The delta is made against exactly what the restore will assemble.
    if (AssembleProgramStatus(encoded.get(), reassembled) != PATCH_OK)
        return fail("could not assemble program");
    return true;
}

} // namespace

PatchStatus FindPackedRegions(const uint8_t *content, uint32_t length, PackedRegions *regions)
{
    // A valid fat container wins. Otherwise the content counts as one executable at offset 0, with
    // a region as long as detection found, which can be shorter than length.
    if (ScanFatContainer(content, length, regions))
        return PATCH_OK;
    regions->count = 0;
    ExecutableKind kind;
    uint32_t detected;
    const PatchStatus status = DetectExecutableKind(content, length, &kind, &detected);
    // On any other status, regions stays empty and that status goes back to the caller.
    if (status == PATCH_OK)
        regions->at[regions->count++] = {0, detected, kind};
    return status;
}

bool WritePreprocessedPackedFile(ByteSink *sink, const uint8_t *content, uint32_t length,
                                 uint32_t checksum, const PackedRegions &regions)
{
    const uint32_t count = regions.count;
    for (uint32_t i = 0; i < count; ++i) {
        vexlog::logMessage(std::string("detected ") + ExecutableKindName(regions.at[i].kind),
                           vexlog::LogLevel_DEBUG, std::string(), 0);
    }
    if (!WritePackedFileHeader(sink, checksum))
        return false;
    if (!sink->PutVarint(DIRECTIVE_PREPROCESSED))
        return fail("could not write preprocess directive");

    // One stream per region, then one more stream at index count for the delta.
    ByteSinkSet disAndDiff;
    disAndDiff.SetCount(count + 1);
    ByteSink reassembled;
    // Regions are assembled into reassembled in table order, the same order in which the restore
    // assembles its streams.
    for (uint32_t i = 0; i < count; ++i) {
        if (!PackRegion(content, regions.at[i], disAndDiff.At(i), &reassembled))
            return false;
    }
    // The delta runs from the joined assembled regions to the whole content, so bytes outside or
    // between regions travel only in the delta.
    ByteSource oldBytes = SourceOver(reassembled);
    ByteSource newBytes(content, length);
    if (!CreateDeltaPatch(&oldBytes, &newBytes, disAndDiff.At(count), false, 0))
        return fail("could not generate diff");
    ByteSink combined;
    if (!disAndDiff.Serialize(&combined))
        return fail("could not combine dis and dif");
    // All streams are compressed together as one LZMA2 block following the directive.
    if (!WriteLzma2Block(combined.Data(), combined.Length(), sink))
        return fail("could not compress file");
    return true;
}

bool RestorePreprocessedBody(ByteSource *body, ByteSink *output, const ApplyOptions &options)
{
    ByteSink decompressed;
    if (!ReadLzma2Block(body, &decompressed))
        return fail("could not decompress file");
    // At most ten streams, so at most nine programs, each read in place and
    // assembled to a size bounded by its own streams.
    ByteSourceSet disAndDiff;
    if (!disAndDiff.Parse(decompressed.Data(), decompressed.Length()))
        return fail("could not init dif_and_dis set");
    const uint32_t count = disAndDiff.Count();
    // Needs at least one program stream plus the delta. With 3 streams, streams 0 and 1 are
    // programs and stream 2 is the delta.
    if (count < 2)
        return fail("dis_and_diff too small");
    ByteSink reassembled;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        ByteSourceSet programSource;
        // Each program stream is itself a set of streams, parsed from the rest of stream i.
        if (!programSource.ParseRest(*disAndDiff.At(i)))
            return fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        if (ReadProgramStatus(&programSource, &program, nullptr, options.threads) != PATCH_OK)
            return fail("could not read encoded program");
        if (AssembleProgramStatus(program.get(), &reassembled) != PATCH_OK)
            return fail("could not assemble program");
    }
    // Mirrors the writer's old bytes: the same programs, assembled in the same order, so the delta
    // applies to identical input.
    const ByteSource oldBytes = SourceOver(reassembled);
    if (!ApplyDeltaPatch(&oldBytes, disAndDiff.At(count - 1), output, false, options))
        return fail("could not apply diff");
    return true;
}

} // namespace patchengine
