// Executables as the packer and the ensemble patch read them: detection by trial parsing
// in the fixed order, then the disassembly of the region into a program.
#include "fuzzsupport.h"

#include "patchengine/executabledetection.h"

using namespace patchengine;
using fuzzsupport::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    // The ensemble patch parses a region as a transformation names it.
    std::unique_ptr<DisassembledProgram> program;
    ParseExecutable(data, length, &program);
    // The packer detects an executable and parses its own extent.
    ExecutableKind kind;
    uint32_t detectedLength;
    if (DetectExecutableKind(data, length, &kind, &detectedLength) == PATCH_OK &&
        detectedLength != length)
        ParseExecutable(data, detectedLength, &program);
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // Every executable fixture, also those of kinds no disassembler reads yet.
    for (const auto &entry : std::filesystem::directory_iterator(HV3_FIXTURE_DIR)) {
        if (entry.is_regular_file())
            seeds.add(entry.path().filename().string(), fuzzsupport::readWholeFile(entry.path()));
    }
}
