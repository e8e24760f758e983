#include "enginetest.h"
#include "ensemblecomposer.h"
#include "fixtures.h"
#include "programfixtures.h"

#include "patchengine/deltapatch.h"
#include "patchengine/ensemblepatch.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::writeBytes;
using programfixtures::contents;
using programfixtures::NamedCase;

namespace {

struct Pair
{
    Bytes old;
    Bytes now;
};

Pair fixturePair(const std::string &name, const std::string &suffix)
{
    return {readBytes(fixtures::path(name, 1, suffix)), readBytes(fixtures::path(name, 2, suffix))};
}

Bytes compose(const Pair &pair, bool transform, hvensemble::ComposeReport *report)
{
    ByteSink patch;
    EXPECT_TRUE(hvensemble::ComposeEnsemblePatch(pair.old.data(), uint32_t(pair.old.size()),
                                                 pair.now.data(), uint32_t(pair.now.size()),
                                                 transform, &patch, report));
    return contents(patch);
}

// What the updater does with a patch: the files in, the new file out.
Bytes applyFiles(const Pair &pair, const Bytes &patch, PatchStatus *status)
{
    ScratchDir dir;
    writeBytes(dir.file("old"), pair.old);
    writeBytes(dir.file("patch"), patch);
    *status = ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new"));
    return readBytes(dir.file("new"));
}

size_t byteDeltaSize(const Pair &pair)
{
    ByteSource old(pair.old.data(), uint32_t(pair.old.size()));
    ByteSource now(pair.now.data(), uint32_t(pair.now.size()));
    ByteSink delta;
    EXPECT_TRUE(CreateDeltaPatch(&old, &now, &delta, false, 1));
    return delta.Length();
}

struct FixtureCase : NamedCase
{
    std::string suffix;
    ExecutableKind kind;
    uint32_t offset; // of the executable in the old file
    // Whether the labels pay for the programs' own tables. The ELF and thin
    // Mach-O fixtures have some twenty labels in a few hundred bytes of
    // code, too few for that; real executables have tens of thousands.
    bool smallerThanByteDelta;
};

const FixtureCase kFixtureCases[] = {
    {{"pe32"}, ".exe", WIN_32_X86, 0, true},
    {{"pe64"}, ".exe", WIN_32_X64, 0, true},
    {{"elf32_x86"}, "", EXE_ELF_32_X86, 0, false},
    {{"elf32_arm"}, "", ELF_32_ARM, 0, false},
    {{"elf32_thumb"}, "", ELF_32_ARM, 0, false},
    {{"elf64_x64"}, "", ELF_64_X64, 0, false},
    {{"macho64"}, "", MACHO_X64, 0, false},
    // The 64-bit slice of a fat file; its i386 slice is an object file.
    {{"macho_fat"}, "", MACHO_X64, 4096, true},
};

class EnsembleComposerFixture : public ::testing::TestWithParam<FixtureCase>
{
};

// Two builds of a small program a code change apart: one transformation
// over the old executable, and the new file byte for byte.
TEST_P(EnsembleComposerFixture, RoundTripWithOneTransformation)
{
    const FixtureCase &c = GetParam();
    HV3_REQUIRE_FIXTURE(fixtures::path(c.name, 1, c.suffix));
    const Pair pair = fixturePair(c.name, c.suffix);
    hvensemble::ComposeReport report;
    const Bytes patch = compose(pair, true, &report);
    ASSERT_EQ(report.transformations.size(), 1u) << report.fallback;
    EXPECT_EQ(report.transformations[0].kind, c.kind);
    EXPECT_EQ(report.transformations[0].offset, c.offset);
    EXPECT_GT(report.labels.rel32Matched + report.labels.abs32Matched, 0u);

    PatchStatus status;
    const Bytes result = applyFiles(pair, patch, &status);
    EXPECT_EQ(status, PATCH_OK);
    EXPECT_TRUE(result == pair.now);
    if (c.smallerThanByteDelta) {
        EXPECT_LT(patch.size(), byteDeltaSize(pair));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnsembleComposerFixture, ::testing::ValuesIn(kFixtureCases),
                         enginetest::caseName<::testing::TestParamInfo<FixtureCase>>);

// The patch's body set, decoded, and written back with changed streams.
std::vector<Bytes> bodyStreams(const Bytes &patch, hvensemble::EnsemblePatchParts *parts)
{
    ByteSource source(patch.data(), uint32_t(patch.size()));
    EXPECT_TRUE(source.TakeVarint(&parts->magic) && source.TakeVarint(&parts->version) &&
                source.TakeVarint(&parts->sourceChecksum) &&
                source.TakeVarint(&parts->targetChecksum) &&
                source.TakeVarint(&parts->ensembleSizePrediction));
    ByteSink body;
    EXPECT_TRUE(ReadLzma2Block(&source, &body));
    ByteSourceSet set;
    EXPECT_TRUE(set.Parse(body.Data(), body.Length()));
    std::vector<Bytes> streams;
    for (uint32_t i = 0; i < set.Count(); ++i)
        streams.emplace_back(set.At(i)->Current(), set.At(i)->Current() + set.At(i)->Remaining());
    return streams;
}

// Every kind from 1 to 7 is the same transformation, whatever executable
// the element holds.
TEST(EnsembleComposer, EveryKindFromOneToSevenTransformsAlike)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("pe32", 1, ".exe"));
    const Pair pair = fixturePair("pe32", ".exe");
    hvensemble::ComposeReport report;
    hvensemble::EnsemblePatchParts parts;
    parts.streams = bodyStreams(compose(pair, true, &report), &parts);
    ASSERT_EQ(parts.streams[STREAM_TRANSFORMATIONS][0], 1); // one transformation
    for (uint8_t kind = 1; kind <= 7; ++kind) {
        parts.streams[STREAM_TRANSFORMATIONS][1] = kind;
        ByteSink patch;
        ASSERT_TRUE(hvensemble::WriteEnsemblePatch(parts, &patch));
        PatchStatus status;
        EXPECT_TRUE(applyFiles(pair, contents(patch), &status) == pair.now) << int(kind);
        EXPECT_EQ(status, PATCH_OK) << int(kind);
    }
}

// Damage anywhere in a body with a transformation (the element delta, the
// encoded programs it yields, the final delta) gives a failure status and
// no file, or the new file exactly; never a crash or a wrong file.
TEST(EnsembleComposer, DamagedBodyFailsCleanly)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("pe32", 1, ".exe"));
    const Pair pair = fixturePair("pe32", ".exe");
    hvensemble::ComposeReport report;
    hvensemble::EnsemblePatchParts parts;
    const std::vector<Bytes> streams = bodyStreams(compose(pair, true, &report), &parts);
    size_t failures = 0;
    for (size_t stream = 0; stream < streams.size(); ++stream) {
        const size_t stride = std::max<size_t>(1, streams[stream].size() / 97);
        for (size_t at = 0; at < streams[stream].size(); at += stride) {
            parts.streams = streams;
            parts.streams[stream][at] ^= 0x5A;
            ByteSink patch;
            ASSERT_TRUE(hvensemble::WriteEnsemblePatch(parts, &patch));
            PatchStatus status;
            const Bytes result = applyFiles(pair, contents(patch), &status);
            if (status == PATCH_OK) {
                EXPECT_TRUE(result == pair.now) << "stream " << stream << " byte " << at;
            } else {
                EXPECT_TRUE(result.empty()) << "stream " << stream << " byte " << at;
                ++failures;
            }
        }
    }
    EXPECT_GT(failures, 0u);
}

} // namespace
