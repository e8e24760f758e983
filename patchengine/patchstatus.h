// The status codes of the patch engine; success is always 1 and the
// numbers appear in logs, so they never change.
#pragma once

namespace patchengine {

enum PatchStatus
{
    PATCH_OK = 1,
    PATCH_FAILED = 2,
    PATCH_UNREADABLE = 3,
    PATCH_FILE_ERROR = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_BAD_HEADER = 7,
    PATCH_CHECKSUM_MISMATCH = 8,
    PATCH_BAD_TRANSFORM_PARAMETERS = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_LEFTOVER = 21,
    PATCH_PROGRAM_UNREADABLE = 23,
    PATCH_NOT_RECOGNISED = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28,
};

} // namespace patchengine
