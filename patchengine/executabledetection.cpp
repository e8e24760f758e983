/*
 * Picks the disassembler for a region by building each candidate class in a fixed table order and
 * keeping the first whose header check passes. Detection then reports that class's kind and
 * extent. Parsing instead builds an empty program of that kind and has the disassembler fill it,
 * handing the program out only when disassembly succeeds.
 */
#include "patchengine/executabledetection.h"

#include "patchengine/disassemblerelf32arm.h"
#include "patchengine/disassemblerelf32x86.h"
#include "patchengine/disassemblerelf64x64.h"
#include "patchengine/disassemblermacho.h"
#include "patchengine/disassemblerwin32.h"

namespace patchengine {

namespace {

using Factory = std::unique_ptr<Disassembler> (*)(const uint8_t *, uint32_t);

// Each factory builds one class over the region, so the candidates are built one at a time as the
// loop reaches them.
template <typename T> std::unique_ptr<Disassembler> Make(const uint8_t *start, uint32_t length)
{
    return std::make_unique<T>(start, length);
}

// The order decides between classes that read the same kind of file: PE32
// before PE32+, ELF32 x86 before ELF64 before ELF32 ARM, Mach-O last. Each
// class rejects the others' machine or magic, so the first acceptance wins.
const Factory kCandidates[] = {
    Make<DisassemblerWin32X86>,
    Make<DisassemblerWin32X64>,
    Make<DisassemblerElf32X86>,
    Make<DisassemblerElf64X64>,
    Make<DisassemblerElf32ARM>,
    Make<DisassemblerMacho>,
};

} // namespace

std::unique_ptr<Disassembler> FindDisassembler(const uint8_t *start, uint32_t length)
{
    for (Factory make : kCandidates) {
        std::unique_ptr<Disassembler> candidate = make(start, length);
        // A rejected candidate is destroyed at the end of its iteration, before the next one is
        // built.
        if (candidate->ReadHeader())
            return candidate;
    }
    return nullptr;
}

PatchStatus DetectExecutableKind(const uint8_t *start, uint32_t length, ExecutableKind *kind,
                                 uint32_t *detectedLength)
{
    std::unique_ptr<Disassembler> disassembler = FindDisassembler(start, length);
    if (!disassembler) {
        *kind = UNKNOWN;
        *detectedLength = 0;
        return PATCH_NOT_RECOGNISED;
    }
    *kind = disassembler->GetExecutableKind();
    *detectedLength = disassembler->Length();
    return PATCH_OK;
}

PatchStatus ParseExecutable(const uint8_t *start, uint32_t length,
                            std::unique_ptr<DisassembledProgram> *program, int threads)
{
    // Resetting first means every failure return below leaves *program empty.
    program->reset();
    std::unique_ptr<Disassembler> disassembler = FindDisassembler(start, length);
    if (!disassembler)
        return PATCH_NOT_RECOGNISED;
    // The program's kind comes from whichever class accepted the region.
    auto parsed = std::make_unique<DisassembledProgram>(disassembler->GetExecutableKind());
    parsed->SetThreads(threads);
    // On failure, parsed is dropped here, so a half-filled program never reaches the caller.
    if (!disassembler->DisassembleInto(*parsed))
        return PATCH_DISASSEMBLY_FAILED;
    *program = std::move(parsed);
    return PATCH_OK;
}

void DeleteDisassembledProgram(DisassembledProgram *program)
{
    delete program;
}

} // namespace patchengine
