// hvdisasm: what the engine sees in an executable.
//   hvdisasm FILE   prints the detected kind, the executable's extent and
//                   the counts of instructions and labels of its program
// Exit status 0 when FILE was disassembled, 1 otherwise.

#include "patchengine/executabledetection.h"
#include "patchengine/mappedfile.h"
#include "patchengine/packedfile.h"

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    using namespace patchengine;
    if (argc != 2) {
        std::fprintf(stderr, "usage: hvdisasm FILE\n");
        return 1;
    }
    MappedFile file;
    if (!file.Open(argv[1], 0, MapAccessHint::Sequential)) {
        std::fprintf(stderr, "hvdisasm: cannot read %s\n", argv[1]);
        return 1;
    }
    ExecutableKind kind;
    uint32_t extent;
    const PatchStatus detected =
        DetectExecutableKind(file.Data(), file.MappedLength(), &kind, &extent);
    std::printf("kind %s\nextent %u\n", ExecutableKindName(kind), extent);
    if (detected != PATCH_OK)
        return 1;
    std::unique_ptr<DisassembledProgram> program;
    const PatchStatus parsed = ParseExecutable(file.Data(), file.MappedLength(), &program);
    if (parsed != PATCH_OK) {
        std::fprintf(stderr, "hvdisasm: disassembly failed (status %d)\n",
                     static_cast<int>(parsed));
        return 1;
    }
    std::printf("instructions %u\nabs32 labels %zu\nrel32 labels %zu\n",
                program->InstructionCount(), program->Abs32Labels().size(),
                program->Rel32Labels().size());
    return 0;
}
