/*
 * Records the header check's verdict in failureText, where null means success, and lets length
 * only shrink.
 */
#include "patchengine/disassembler.h"

namespace patchengine {

bool Disassembler::Accept()
{
    failureText = nullptr;
    return true;
}

bool Disassembler::Reject(const char *text)
{
    failureText = text;
    return false;
}

void Disassembler::ShrinkLength(uint32_t n)
{
    if (n < length)
        length = n;
}

} // namespace patchengine
