// Encoded programs as the ensemble patch reads them: a stream set, the program read from
// it, then assembled back into the bytes of an executable region.
#include "fuzzsupport.h"

#include "patchengine/armbranch.h"
#include "patchengine/encodedprogram.h"
#include "patchengine/executabledetection.h"

using namespace patchengine;
using fuzzsupport::Bytes;

// Parses the input as a stream set, reads a program from it and assembles that program. A failure
// in either of the first two steps ends the run, and the assembly status is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSourceSet sources;
    if (size > 0xFFFFFFFFu || !sources.Parse(data, static_cast<uint32_t>(size)))
        return 0;
    std::unique_ptr<EncodedProgram> program;
    if (ReadProgramStatus(&sources, &program) != PATCH_OK)
        return 0;
    ByteSink region;
    AssembleProgramStatus(program.get(), &region);
    return 0;
}

namespace {

// Writes the program into a sink set and flattens that set into one buffer. The process exits on
// failure, so a seed that cannot be built stops the seed run instead of being written partly.
Bytes serialized(const EncodedProgram &program)
{
    ByteSinkSet sinks;
    ByteSink set;
    if (WriteProgramStatus(&program, &sinks) != PATCH_OK || !sinks.Serialize(&set)) {
        std::fprintf(stderr, "could not serialize a seed program\n");
        std::exit(1);
    }
    return Bytes(set.Data(), set.Data() + set.Length());
}

// Code with a call, absolute addresses on two pages and a relocation table of the given
// op between them.
void addHandBuilt(fuzzsupport::Seeds &seeds, const std::string &name,
                  bool (*addTable)(EncodedProgram &))
{
    // The copy ops use all nine bytes in order, split 4, 1, 1 and 3 around the address ops, and no
    // byte is copied twice.
    static const uint8_t code[] = {0x55, 0x8B, 0xEC, 0xE8, 0xA1, 0xE9, 0x01, 0x02, 0x03};
    EncodedProgram program;
    program.SetImageBase(0x400000);
    // The && chain stops at the first failing step. The addresses are set before any op refers to
    // their indices, and rel32 index 1 is left unset before FillAddressGaps runs.
    const bool built =
        program.SetRel32Address(0, 0x1020) && program.SetRel32Address(2, 0x1000) &&
        program.SetAbs32Address(0, 0x2000) && program.SetAbs32Address(1, 0x1000) &&
        program.FillAddressGaps() && program.AppendOrigin(0x1000) && program.AppendCopy(4, code) &&
        program.AppendRel32(0) && program.AppendCopy(1, code + 4) && program.AppendAbs32(0) &&
        program.AppendCopy(1, code + 5) && program.AppendRel32(2) && addTable(program) &&
        program.AppendOrigin(0x2000) && program.AppendAbs32(1) && program.AppendAbs32(0) &&
        program.AppendCopy(3, code + 6);
    if (!built) {
        std::fprintf(stderr, "could not build seed program %s\n", name.c_str());
        std::exit(1);
    }
    seeds.add(name, serialized(program));
}

// Every ARM branch kind, rebuilt from compressed ops, and the ARM relocation table.
void addArmBranches(fuzzsupport::Seeds &seeds)
{
    const struct
    {
        ArmBranchKind kind;
        uint32_t op;
    } branches[] = {
        {THUMB_BCOND, 0xD0ED},   {THUMB_B, 0xE7F0},       {ARM_B, 0xEB000074},
        {THUMB2_BL, 0xF000F87E}, {THUMB2_BL, 0xF000E8F2}, {THUMB2_BCOND, 0xF000806C},
    };
    // Each branch gets its own rel32 index, set to the branch's target before the op that uses
    // that index is appended.
    EncodedProgram program;
    bool built = program.AppendOrigin(0x8000);
    uint32_t rva = 0x8000;
    uint32_t index = 0;
    for (const auto &branch : branches) {
        uint16_t compressed;
        uint32_t relative;
        built = built && CompressArmBranch(branch.kind, branch.op, rva, &compressed, &relative) &&
                program.SetRel32Address(static_cast<int32_t>(index), rva + relative) &&
                program.AppendRel32Arm(compressed, index);
        // Kinds ordered up to THUMB_B advance by 2 and the others by 4. The RVAs therefore run
        // 0x8000, 0x8002, 0x8004, 0x8008, 0x800C and 0x8010.
        rva += branch.kind <= THUMB_B ? 2 : 4;
        ++index;
    }
    static const uint8_t literal[] = {0x00, 0xBF};
    built = built && program.SetAbs32Address(0, 0x8100) && program.AppendAbs32(0) &&
            program.AppendElfArmRelocTable() && program.AppendCopy(2, literal);
    if (!built) {
        std::fprintf(stderr, "could not build the ARM seed program\n");
        std::exit(1);
    }
    seeds.add("arm-branches", serialized(program));
}

} // namespace

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // A program with nothing in it, serialized as it stands.
    seeds.add("empty", serialized(EncodedProgram()));
    // The three hand-built seeds differ only in the relocation-table op that the lambda appends.
    addHandBuilt(seeds, "pe32", [](EncodedProgram &p) { return p.AppendPeRelocTable(WIN_32_X86); });
    addHandBuilt(seeds, "pe64", [](EncodedProgram &p) { return p.AppendPeRelocTable(WIN_32_X64); });
    addHandBuilt(seeds, "elf", [](EncodedProgram &p) { return p.AppendElfRelocTable(); });
    addArmBranches(seeds);
    // The programs of the executable fixtures that the disassemblers read.
    for (const auto &entry : std::filesystem::directory_iterator(HV3_FIXTURE_DIR)) {
        // A fixture becomes a seed only if it both parses and encodes. Any other fixture is
        // skipped without a message.
        const Bytes file = fuzzsupport::readWholeFile(entry.path());
        std::unique_ptr<DisassembledProgram> parsed;
        std::unique_ptr<EncodedProgram> encoded;
        if (ParseExecutable(file.data(), static_cast<uint32_t>(file.size()), &parsed) == PATCH_OK &&
            EncodeProgram(parsed.get(), &encoded) == PATCH_OK)
            seeds.add(entry.path().filename().string(), serialized(*encoded));
    }
}
