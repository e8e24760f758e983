// Numbers a new program's labels after an old program's: a label of the new
// program that stands for the same target as a label of the old one gets
// the old label's index. Then the encoded programs differ only where the
// code changed, instead of in every index after the first inserted label.
#pragma once

#include "patchengine/disassembledprogram.h"

#include <cstddef>

namespace hvensemble {

struct MatchCounts
{
    size_t rel32Matched = 0;
    size_t rel32Labels = 0;
    size_t abs32Matched = 0;
    size_t abs32Labels = 0;
};

// Replaces every label index of newProgram: matched labels take their old
// partner's index, the others are filled in around them. oldProgram must
// carry the indexes its encoded form uses. False when out of memory.
bool MatchLabelIndexes(const patchengine::DisassembledProgram &oldProgram,
                       patchengine::DisassembledProgram *newProgram, MatchCounts *counts);

} // namespace hvensemble
