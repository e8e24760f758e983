// Directive 2 of the packed-file container: the executables inside a file
// travel as encoded programs, and one byte delta turns the re-assembled
// executables back into the exact file.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/executablekind.h"
#include "patchengine/parallel.h"
#include "patchengine/patchstatus.h"

#include <cstdint>

namespace patchengine {

// A fat Mach-O container names at most this many executables, so a body
// never holds more programs than this.
constexpr uint32_t kMaxPackedRegions = 8;

struct PackedRegion
{
    uint32_t offset; // into the content
    uint32_t length;
    ExecutableKind kind;
};

struct PackedRegions
{
    PackedRegion at[kMaxPackedRegions];
    uint32_t count = 0;
};

// The executable regions of content: the accepted entries of a fat Mach-O
// container, else the whole content as one executable. PATCH_OK with at
// least one region, PATCH_NOT_RECOGNISED when content holds no executable,
// or another detection status.
PatchStatus FindPackedRegions(const uint8_t *content, uint32_t length, PackedRegions *regions);

// Appends header, directive 2 and the body for content and its regions.
// False (after logging why) means the caller falls back to plain packing;
// the sink then holds a partial file.
bool WritePreprocessedPackedFile(ByteSink *sink, const uint8_t *content, uint32_t length,
                                 uint32_t checksum, const PackedRegions &regions);

// Restores the content from a directive-2 body (what follows the directive)
// into output, logging each failure. output may hold a partial result after
// a failure.
bool RestorePreprocessedBody(ByteSource *body, ByteSink *output, const ApplyOptions &options = {});

} // namespace patchengine
