// Helpers of the disassembler suites: a readable form of a program, the
// full road from region to re-assembled bytes, and random damage to real
// executables.
#pragma once

#include "enginetest.h"
#include "programfixtures.h"

#include "patchengine/executabledetection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

namespace disasmtest {

using enginetest::Bytes;

inline void putLittleEndian(Bytes *bytes, uint64_t offset, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; ++i)
        bytes->at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Names the cases of a fixture test by the fixture's variant.
inline std::string variantName(const ::testing::TestParamInfo<int> &info)
{
    return "Variant" + std::to_string(info.param);
}

// One instruction after another, separated by "; ": "origin 0x1100",
// "bytes@0x100+32" (offset in region, count), "rel32 0x1200", "abs32 0x1100",
// and "byte*N" for N single bytes in a row.
inline std::string describe(const patchengine::DisassembledProgram &program, const uint8_t *region)
{
    using namespace patchengine;
    std::ostringstream out;
    uint32_t singleBytes = 0;
    auto separate = [&out] {
        if (out.tellp() > 0)
            out << "; ";
    };
    auto flushBytes = [&] {
        if (singleBytes) {
            separate();
            out << "byte*" << singleBytes;
            singleBytes = 0;
        }
    };
    for (uint32_t i = 0; i < program.InstructionCount(); ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        if (instruction.Kind() == KIND_BYTE) {
            ++singleBytes;
            continue;
        }
        flushBytes();
        separate();
        out << std::hex;
        switch (instruction.Kind()) {
        case KIND_ORIGIN:
            out << "origin 0x" << instruction.value;
            break;
        case KIND_BYTES:
            out << "bytes@0x" << (instruction.bytes - region) << std::dec << "+"
                << instruction.value;
            break;
        case KIND_REL32:
            out << "rel32 0x" << instruction.label->rva;
            break;
        case KIND_ABS32:
            out << "abs32 0x" << instruction.label->rva;
            break;
        default:
            out << "kind " << instruction.Kind();
        }
        out << std::dec;
    }
    flushBytes();
    return out.str();
}

// Disassembles region, encodes the program, serializes it, reads it back
// and assembles it: the bytes the updater would rebuild.
inline Bytes reassemble(const Bytes &region)
{
    using namespace patchengine;
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(region.data(), static_cast<uint32_t>(region.size()), &program),
              PATCH_OK);
    return program ? programfixtures::reassembleProgram(*program) : Bytes();
}

// The region's first detected-length bytes come back from its program.
inline void expectRoundTrip(const Bytes &region)
{
    using namespace patchengine;
    ExecutableKind kind;
    uint32_t length = 0;
    ASSERT_EQ(
        DetectExecutableKind(region.data(), static_cast<uint32_t>(region.size()), &kind, &length),
        PATCH_OK);
    const Bytes assembled = reassemble(region);
    ASSERT_EQ(assembled.size(), length);
    EXPECT_TRUE(std::equal(assembled.begin(), assembled.end(), region.begin()))
        << "re-assembled bytes differ from the region";
}

// The region is detected as an executable, but its disassembly fails
// cleanly (status 25) and hands out no program.
inline void expectDetectedButNotDisassembled(const Bytes &region)
{
    using namespace patchengine;
    const auto size = static_cast<uint32_t>(region.size());
    ExecutableKind kind;
    uint32_t length;
    EXPECT_EQ(DetectExecutableKind(region.data(), size, &kind, &length), PATCH_OK);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(region.data(), size, &program), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}

// Damages copies of image a few bytes at a time, mostly where the headers
// and tables lie (the hot ranges), sometimes cutting it short, and runs each
// through detection and parsing, then encodes and assembles what parses:
// none of it may crash or read outside the copy (the sanitizer build
// watches that). Returns how many copies parsed.
inline uint32_t damageAndParse(const Bytes &image,
                               const std::vector<std::pair<uint32_t, uint32_t>> &hot,
                               uint32_t rounds, uint32_t seed)
{
    using namespace patchengine;
    std::mt19937 random(seed);
    const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x08, 0x10, 0x40};
    uint32_t parsed = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
        Bytes copy = image;
        const uint32_t edits = 1 + random() % 4;
        for (uint32_t e = 0; e < edits; ++e) {
            uint32_t at;
            if (random() % 4 != 0) {
                const auto &range = hot[random() % hot.size()];
                at = range.first + random() % (range.second - range.first);
            } else {
                at = random() % copy.size();
            }
            copy[at] = random() % 2 ? interesting[random() % sizeof interesting]
                                    : static_cast<uint8_t>(random());
        }
        if (random() % 16 == 0)
            copy.resize(random() % copy.size());
        // An exact-size heap copy, so that a read past its end is caught.
        std::unique_ptr<uint8_t[]> region(new uint8_t[copy.size()]);
        std::copy(copy.begin(), copy.end(), region.get());
        const auto size = static_cast<uint32_t>(copy.size());

        ExecutableKind kind;
        uint32_t length = 0;
        const PatchStatus detected = DetectExecutableKind(region.get(), size, &kind, &length);
        EXPECT_TRUE(detected == PATCH_OK || detected == PATCH_NOT_RECOGNISED);
        EXPECT_LE(length, size);
        std::unique_ptr<DisassembledProgram> program;
        const PatchStatus status = ParseExecutable(region.get(), size, &program);
        EXPECT_TRUE(status == PATCH_OK || status == PATCH_NOT_RECOGNISED ||
                    status == PATCH_DISASSEMBLY_FAILED)
            << status;
        if (!program)
            continue;
        ++parsed;
        std::unique_ptr<EncodedProgram> encoded;
        ByteSink sink;
        if (EncodeProgram(program.get(), &encoded) == PATCH_OK)
            AssembleProgramStatus(encoded.get(), &sink);
    }
    return parsed;
}

} // namespace disasmtest
