// The only way into the disassemblers: find the class whose header check
// accepts a region, report its kind and extent, or parse the region into a
// program. Detection is trial parsing in a fixed order, not magic sniffing.
#pragma once

#include "patchengine/disassembledprogram.h"
#include "patchengine/disassembler.h"
#include "patchengine/executablekind.h"
#include "patchengine/patchstatus.h"

#include <cstdint>
#include <memory>

namespace patchengine {

// The first disassembler in the fixed order whose ReadHeader succeeds, or none.
std::unique_ptr<Disassembler> FindDisassembler(const uint8_t *start, uint32_t length);

// PATCH_OK with the kind and the executable's own extent (at most length), or
// PATCH_NOT_RECOGNISED with kind UNKNOWN and length 0.
PatchStatus DetectExecutableKind(const uint8_t *start, uint32_t length, ExecutableKind *kind,
                                 uint32_t *detectedLength);

// Resets *program first. PATCH_OK hands out a program that points into the
// region (which must outlive it); PATCH_NOT_RECOGNISED or
// PATCH_DISASSEMBLY_FAILED leave *program empty. The program is made, and
// later encoded, on at most threads threads.
PatchStatus ParseExecutable(const uint8_t *start, uint32_t length,
                            std::unique_ptr<DisassembledProgram> *program, int threads = 1);

// Releases a program handed out as a raw pointer; none is allowed.
void DeleteDisassembledProgram(DisassembledProgram *program);

} // namespace patchengine
