// The base of every disassembler: the region it reads and the verdict of
// its header check. A concrete class checks the headers in ReadHeader and
// turns the region into a program in DisassembleInto. It owns none of the
// bytes: the caller keeps the region alive and unchanged for the
// disassembler's life and for the life of the program it fills, whose byte
// runs point into the region.
#pragma once

#include "patchengine/disassembledprogram.h"
#include "patchengine/executablekind.h"
#include "patchengine/regionreader.h"

#include <cstdint>

namespace patchengine {

class Disassembler
{
public:
    virtual ~Disassembler() = default;
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    virtual ExecutableKind GetExecutableKind() const { return UNKNOWN; }
    // Checks that the region holds an executable of the class's kind, notes
    // where its header tables lie, shrinks length to the executable's own
    // extent and ends with Accept() or Reject(text). Called exactly once.
    virtual bool ReadHeader() = 0;
    // False at once unless ReadHeader succeeded; otherwise fills program, in
    // file order, with the instructions for the first length bytes and ends
    // by assigning its label indexes.
    virtual bool DisassembleInto(DisassembledProgram &program) = 0;

    // Why the header check failed; "uninitialized" before ReadHeader, none
    // after a successful one. Never shown to a user.
    const char *FailureText() const { return failureText; }
    // The executable's extent once ReadHeader has run, at most the region.
    uint32_t Length() const { return length; }

protected:
    Disassembler(const uint8_t *start, uint32_t length)
        : length(length), start(start), end(start + length)
    {
    }

    // Bounds-checked reads over the whole region given at construction
    // (shrinking length does not narrow it).
    RegionReader Region() const { return RegionReader(start, static_cast<uint32_t>(end - start)); }
    // Unchecked: the caller makes sure that what it reads there lies inside
    // the region (Region().PointerTo checks).
    const uint8_t *PointerAt(uint32_t offset) const { return start + offset; }
    bool Accept();
    bool Reject(const char *text);
    // Only ever shrinks.
    void ShrinkLength(uint32_t n);

    const char *failureText = "uninitialized";
    uint32_t length;
    const uint8_t *start;
    const uint8_t *end;
};

} // namespace patchengine
