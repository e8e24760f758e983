// Ensemble patches: an old file's executable regions are re-expressed as
// encoded programs, corrected by byte deltas and reassembled behind the old
// file; one final delta turns that ensemble into the new file.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/patchstatus.h"

#include <string>

namespace patchengine {

// Writes newPath only when the result is PATCH_OK.
PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath);

// Appends the new file's bytes to output; may leave partial output on failure.
PatchStatus ApplyEnsemblePatchStreams(ByteSource *old, ByteSource *patch, ByteSink *output);

} // namespace patchengine
