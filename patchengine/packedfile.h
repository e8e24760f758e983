// The packed-file container of compressed downloads: a magic number, the
// content's checksum and a directive telling how the body is built.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/executablekind.h"
#include "patchengine/mappedfile.h"
#include "patchengine/parallel.h"

#include <cstdint>
#include <string>

namespace patchengine {

constexpr uint32_t kPackedFileMagic = 0x07EA1769;

enum PackedFileDirective
{
    DIRECTIVE_PLAIN = 1,
    DIRECTIVE_PREPROCESSED = 2,
};

bool DecompressPackedFile(const std::string &packedPath, const std::string &targetPath,
                          const ApplyOptions &options = {});
// The same for a caller that knows how large the content may be: a file whose content is larger
// than maxSize bytes is refused before anything is reserved or written, and *tooLarge says that
// this was why. Only a plain body states its size up front; a preprocessed one shows its size
// only once its programs are assembled, so it is refused too (without *tooLarge).
bool DecompressPackedFile(const std::string &packedPath, const std::string &targetPath,
                          uint32_t maxSize, bool *tooLarge, const ApplyOptions &options = {});
bool CompressPackedFile(const std::string &inputPath, const std::string &packedPath,
                        bool preprocess);
bool WritePlainPackedFile(ByteSink *sink, const MappedFile &input, uint32_t checksum);
bool WritePackedFileHeader(ByteSink *sink, uint32_t checksum);
const char *ExecutableKindName(ExecutableKind kind);

} // namespace patchengine
