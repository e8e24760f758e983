/*
 * Reads and writes packed files: varints for the magic number, the checksum and a directive, then
 * either an LZMA2 block or a preprocessed body. Restore maps the packed file, parses that header,
 * rebuilds the content in an in-memory ByteSink, checks the checksum over all of it and only then
 * writes the target in one call. CompressPackedFile checksums the mapped input and tries the
 * preprocessed form when asked. It keeps the plain form when the input is not recognised or the
 * preprocessed write fails. Both DecompressPackedFile overloads share Restore and differ only in
 * the size limit.
 */
#include "patchengine/packedfile.h"

#include "patchengine/checksum.h"
#include "patchengine/lzma2block.h"
#include "patchengine/preprocessedpacking.h"
#include "vexlog/log.h"

#include <optional>
#include <string>

namespace patchengine {

namespace {

bool fail(const std::string &message)
{
    // Logs at error level and returns false, so callers can return fail(...) directly.
    vexlog::logMessage(message, vexlog::LogLevel_ERROR, std::string(), 0);
    return false;
}

// Without maxSize: no limit but the engine's own.
bool Restore(const std::string &packedPath, const std::string &targetPath,
             std::optional<uint32_t> maxSize, bool *tooLarge, const ApplyOptions &options)
{
    *tooLarge = false;
    MappedFile packed;
    // Length 0 maps the whole file. An empty packed file cannot be mapped, so it is reported as
    // unopenable.
    if (!packed.Open(packedPath.c_str(), 0, MapAccessHint::Normal))
        return fail("could not open lzma file");
    ByteSource source(packed.Data(), packed.MappedLength());
    uint32_t magic, checksum, directive;
    // These three varints are read in the order that WritePackedFileHeader and
    // WritePlainPackedFile write them; input that is too short fails here.
    if (!source.TakeVarint(&magic) || !source.TakeVarint(&checksum) ||
        !source.TakeVarint(&directive))
        return fail("could not read lzma header");
    if (magic != kPackedFileMagic)
        return fail("not lzma file");

    ByteSink output;
    switch (directive) {
    case DIRECTIVE_PLAIN:
        if (maxSize) {
            // The block's stated size: the block reader reserves it only once the chunks have
            // been found to add up to it, so it is all the content can be.
            ByteSource block = source;
            uint8_t property;
            uint32_t stated;
            // With maxSize 1000 and a stated size of 5000, this sets *tooLarge and returns before
            // any decoding. If the header cannot be read here, the check is skipped and
            // ReadLzma2Block reports the failure.
            if (block.TakeBytes(&property, 1) && block.TakeVarint(&stated) && stated > *maxSize) {
                *tooLarge = true;
                return fail("content larger than allowed");
            }
        }
        if (!ReadLzma2Block(&source, &output))
            return fail("could not decompress file");
        break;
    case DIRECTIVE_PREPROCESSED:
        // A preprocessed body is refused here with *tooLarge still false.
        if (maxSize)
            return fail("preprocessed content has no stated size");
        // No message is logged here when this fails.
        if (!RestorePreprocessedBody(&source, &output, options))
            return false;
        break;
    default:
        return fail("Unknown preprocessing dirrective");
    }

    // The checksum covers the entire restored content, and the target file is written only after
    // it matches.
    if (ComputeChecksum(output.Data(), output.Length(), options.threads) != checksum)
        return fail("crc mismatch");
    // A -1 result never equals the length, so a failure to create or close the file is caught here
    // as well.
    if (writeFile(targetPath.c_str(), output.Data(), output.Length()) != output.Length())
        return fail("could not write output file");
    return true;
}

} // namespace

bool DecompressPackedFile(const std::string &packedPath, const std::string &targetPath,
                          const ApplyOptions &options)
{
    bool tooLarge;
    // This overload has no limit, so the tooLarge result is ignored.
    return Restore(packedPath, targetPath, std::nullopt, &tooLarge, options);
}

bool DecompressPackedFile(const std::string &packedPath, const std::string &targetPath,
                          uint32_t maxSize, bool *tooLarge, const ApplyOptions &options)
{
    return Restore(packedPath, targetPath, maxSize, tooLarge, options);
}

bool CompressPackedFile(const std::string &inputPath, const std::string &packedPath,
                        bool preprocess)
{
    MappedFile input;
    // An empty input cannot be mapped and fails here.
    if (!input.Open(inputPath.c_str(), 0, MapAccessHint::Normal))
        return fail("could not open file");
    const uint32_t checksum = ComputeChecksum(input.Data(), input.MappedLength());
    ByteSink output;
    bool plain = true;
    if (preprocess) {
        PackedRegions regions;
        // PATCH_NOT_RECOGNISED falls through to the plain form without a message; any other non-OK
        // status aborts.
        const PatchStatus status = FindPackedRegions(input.Data(), input.MappedLength(), &regions);
        if (status == PATCH_OK) {
            plain = !WritePreprocessedPackedFile(&output, input.Data(), input.MappedLength(),
                                                 checksum, regions);
            if (plain) {
                vexlog::logMessage("falling back to default compression", vexlog::LogLevel_WARNING,
                                   std::string(), 0);
                // Discard runs before the plain form is written into the same sink.
                output.Discard();
            }
        } else if (status != PATCH_NOT_RECOGNISED) {
            return fail("error detecting file type " + std::to_string(status));
        }
    }
    if (plain && !WritePlainPackedFile(&output, input, checksum))
        return false;
    if (writeFile(packedPath.c_str(), output.Data(), output.Length()) != output.Length())
        return fail("could not write output file");
    return true;
}

bool WritePlainPackedFile(ByteSink *sink, const MappedFile &input, uint32_t checksum)
{
    // The header comes first and the directive second, matching the order in which Restore reads
    // them.
    if (!WritePackedFileHeader(sink, checksum))
        return false;
    if (!sink->PutVarint(DIRECTIVE_PLAIN))
        return fail("could not write preprocess directive");
    if (!WriteLzma2Block(input.Data(), input.MappedLength(), sink))
        return fail("could not compress file");
    return true;
}

bool WritePackedFileHeader(ByteSink *sink, uint32_t checksum)
{
    if (!sink->PutVarint(kPackedFileMagic))
        return fail("could not write magic");
    if (!sink->PutVarint(checksum))
        return fail("could not write crc");
    return true;
}

// Kinds not listed here, including any added later, are named "UNKNOWN".
const char *ExecutableKindName(ExecutableKind kind)
{
    switch (kind) {
    case WIN_32_X86:
        return "WIN_32_X86";
    case EXE_ELF_32_X86:
        return "EXE_ELF_32_X86";
    case ELF_32_ARM:
        return "ELF_32_ARM";
    case WIN_32_X64:
        return "WIN_32_X64";
    case ELF_64_X64:
        return "ELF_64_X64";
    case MACHO_X86:
        return "MACHO_X86";
    case MACHO_X64:
        return "MACHO_X64";
    default:
        return "UNKNOWN";
    }
}

} // namespace patchengine
