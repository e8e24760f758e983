// Masked copies of a program's literal bytes for aligning old against new.
// Words that name a labelled target are replaced by the label's index, so
// that an old and a new table entry for the same target look alike however
// far the target moved; other address-like words are blotted out.
#pragma once

#include "patchengine/disassembledprogram.h"

#include <cstdint>
#include <vector>

namespace hvensemble {

struct MaskedCopyBytes
{
    std::vector<uint8_t> labelled;    // label words replaced, the rest as is
    std::vector<uint8_t> addressLike; // and every address-like word blotted out
};

// The bytes that the program's encoded form copies literally, in order,
// masked both ways. limit bounds the magnitude of an address-like word.
MaskedCopyBytes MaskCopyBytes(const patchengine::DisassembledProgram &program, uint32_t limit);

} // namespace hvensemble
