// The kinds of executable the engine knows; the numbers are stored in
// files and never change.
#pragma once

#include <cstdint>

namespace patchengine {

// Fixed at 32 bits like the stored field, so that any value read from a file
// is a valid value of the type.
enum ExecutableKind : uint32_t
{
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7,
};

} // namespace patchengine
