#include "allocationprobe.h"
#include "enginetest.h"
#include "ensemblecomposer.h"
#include "fixtures.h"
#include "programfixtures.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/ensemblepatch.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::concat;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::varint;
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

// Each file of the pair twice over, back to back.
Pair twice(const Pair &pair)
{
    return {enginetest::concat({pair.old, pair.old}), enginetest::concat({pair.now, pair.now})};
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

// The new file made by applying the patch on the given number of threads,
// or none when the apply fails.
Bytes applyOnThreads(const Pair &pair, const Bytes &patch, int threads)
{
    ByteSource old(pair.old.data(), uint32_t(pair.old.size()));
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink output;
    if (ApplyEnsemblePatchStreams(&old, &patchSource, &output, ApplyOptions{threads}) != PATCH_OK)
        return {};
    return contents(output);
}

// One thread and several make the same new file.
TEST_P(EnsembleComposerFixture, SameNewFileOnOneThreadAndOnSeveral)
{
    const FixtureCase &c = GetParam();
    HV3_REQUIRE_FIXTURE(fixtures::path(c.name, 1, c.suffix));
    const Pair pair = fixturePair(c.name, c.suffix);
    hvensemble::ComposeReport report;
    const Bytes patch = compose(pair, true, &report);
    for (const int threads : {1, 2, 8})
        EXPECT_TRUE(applyOnThreads(pair, patch, threads) == pair.now) << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnsembleComposerFixture, ::testing::ValuesIn(kFixtureCases),
                         enginetest::caseName<::testing::TestParamInfo<FixtureCase>>);

// A large executable and a changed copy of it (a byte changed every 64 KiB
// and a stretch of its middle moved to its end): the new file comes out the
// same on one thread and on several.
TEST(EnsembleComposer, LargeExecutableSameOnOneThreadAndOnSeveral)
{
#ifdef HV3_UNDER_ASAN
    // Making the patch takes about ten minutes under the sanitizer; the fixtures' round on
    // several threads stays.
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
    // The largest x86-64 executable of 2 to 3 MiB: large enough that every step of the apply
    // works in several shares.
    const std::vector<std::string> found =
        enginetest::largeSystemExecutables("/usr/bin", 1, 2u << 20, 3u << 20);
    if (found.empty())
        GTEST_SKIP() << "no x86-64 executable of 2 to 3 MiB in /usr/bin";
    const std::string &path = found.front();
    SCOPED_TRACE(path);
    Pair pair;
    pair.old = readBytes(path);
    pair.now = pair.old;
    for (size_t i = 4096; i < pair.now.size(); i += 65536)
        pair.now[i] ^= 0x5A;
    const size_t middle = pair.now.size() / 2;
    pair.now.insert(pair.now.end(), pair.now.begin() + middle, pair.now.begin() + middle + 4096);
    hvensemble::ComposeReport report;
    const Bytes patch = compose(pair, true, &report);
    for (const int threads : {1, 3, 8})
        EXPECT_TRUE(applyOnThreads(pair, patch, threads) == pair.now) << threads << " threads";
}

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

Bytes byteDelta(const uint8_t *old, uint32_t oldLength, const Bytes &now)
{
    ByteSource oldSource(old, oldLength), newSource(now.data(), uint32_t(now.size()));
    ByteSink sink;
    EXPECT_TRUE(CreateDeltaPatch(&oldSource, &newSource, &sink, false, 1));
    return contents(sink);
}

struct Element
{
    uint32_t offset;
    uint32_t length;
};

// A patch over these elements of the old file whose corrections leave the
// predicted parameters and the transformed elements as they are: the
// ensemble is the old file followed by each element assembled, and the
// final delta turns that into the new file.
Bytes identityPatch(const Pair &pair, const std::vector<Element> &elements)
{
    const uint32_t size = uint32_t(pair.old.size());
    ByteSink descriptions;
    descriptions.PutVarint(uint32_t(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i)
        descriptions.PutVarint(5);
    for (const Element &element : elements) {
        descriptions.PutVarint(element.offset);
        descriptions.PutVarint(element.length);
    }
    // Each transformation predicts no parameters and is its element as an
    // encoded program.
    ByteSinkSet predicted, transformed;
    for (const Element &element : elements) {
        PatcherX86_32 patcher(pair.old.data(), size);
        patcher.SetElement(element.offset, element.length);
        ByteSinkSet none, program;
        ByteSourceSet parameters;
        EXPECT_EQ(patcher.TransformUp(&parameters, &program), PATCH_OK);
        EXPECT_TRUE(predicted.EmbedSet(&none) && transformed.EmbedSet(&program));
    }
    ByteSink predictedBytes, elementBytes;
    EXPECT_TRUE(predicted.Serialize(&predictedBytes) && transformed.Serialize(&elementBytes));

    ByteSink ensemble;
    ByteSourceSet programs;
    EXPECT_TRUE(ensemble.PutBytes(pair.old.data(), size) &&
                programs.Parse(elementBytes.Data(), elementBytes.Length()));
    for (size_t i = 0; i < elements.size(); ++i) {
        ByteSourceSet program;
        PatcherX86_32 patcher(pair.old.data(), size);
        EXPECT_TRUE(programs.ExtractSet(&program));
        EXPECT_EQ(patcher.ReformDown(&program, &ensemble), PATCH_OK);
    }

    hvensemble::EnsemblePatchParts parts = hvensemble::NewEnsemblePatchParts();
    parts.sourceChecksum = ComputeChecksum(pair.old.data(), size);
    parts.targetChecksum = ComputeChecksum(pair.now.data(), uint32_t(pair.now.size()));
    parts.ensembleSizePrediction = ensemble.Length();
    parts.streams = {
        contents(descriptions),
        byteDelta(predictedBytes.Data(), predictedBytes.Length(), contents(predictedBytes)),
        byteDelta(elementBytes.Data(), elementBytes.Length(), contents(elementBytes)),
        byteDelta(ensemble.Data(), ensemble.Length(), pair.now)};
    ByteSink patch;
    EXPECT_TRUE(hvensemble::WriteEnsemblePatch(parts, &patch));
    return contents(patch);
}

// Two builds of a program, each twice in one file: two transformations,
// whose corrected elements lie in one buffer that the applier frees before
// the last of them is assembled.
TEST(EnsembleComposer, TwoTransformationsInOneFile)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("elf64_x64", 1, ""));
    const Pair one = fixturePair("elf64_x64", "");
    const Pair pair = twice(one);
    const uint32_t length = uint32_t(one.old.size());
    const Bytes patch = identityPatch(pair, {{0, length}, {length, length}});

    PatchStatus status;
    EXPECT_TRUE(applyFiles(pair, patch, &status) == pair.now);
    EXPECT_EQ(status, PATCH_OK);
    ByteSource oldSource(pair.old.data(), uint32_t(pair.old.size()));
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink output;
    EXPECT_EQ(ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output), PATCH_OK);
    EXPECT_TRUE(contents(output) == pair.now);
}

// Each patch transforms the elements it names, wherever they lie. The two
// builds of a program lie back to back in the old file, so an element taken
// for another gives another ensemble, and the new file's checksum fails.
TEST(EnsembleComposer, EachPatchTransformsTheElementsItNames)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("elf64_x64", 1, ""));
    const Pair builds = fixturePair("elf64_x64", "");
    const Pair pair{enginetest::concat({builds.old, builds.now}),
                    enginetest::concat({builds.now, builds.old})};
    const uint32_t first = uint32_t(builds.old.size()), second = uint32_t(builds.now.size());
    struct Case
    {
        const char *name;
        std::vector<Element> elements;
    };
    const Case cases[] = {
        {"the first build", {{0, first}}},
        {"the second build", {{first, second}}},
        {"both builds", {{0, first}, {first, second}}},
        {"the first build and a byte more", {{0, first + 1}}},
    };
    for (const Case &c : cases) {
        const Bytes patch = identityPatch(pair, c.elements);
        ByteSource oldSource(pair.old.data(), uint32_t(pair.old.size()));
        ByteSource patchSource(patch.data(), uint32_t(patch.size()));
        ByteSink output;
        const PatchStatus status = ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output);
        EXPECT_EQ(status, PATCH_OK) << c.name;
        EXPECT_TRUE(status != PATCH_OK || contents(output) == pair.now) << c.name;
    }
}

// The messages of a transformation come as its turn comes, on the thread
// that applies the patch, and only from transformations the patch names: a
// patch for another file logs nothing. The ARM disassembly logs one message
// for each element.
TEST(EnsembleComposer, TransformationsLogInTheirTurnOnly)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("elf32_arm", 1, ""));
    const Pair builds = fixturePair("elf32_arm", "");
    const Pair pair = twice(builds);
    const uint32_t length = uint32_t(builds.old.size());
    const std::string trimmed = "DEBUG: TrimLabels: threshold 5";
    struct Case
    {
        const char *name;
        std::vector<Element> elements;
        uint32_t checksumChange;
        PatchStatus status;
        enginetest::Messages messages;
    };
    const Case cases[] = {
        {"the first build", {{0, length}}, 0, PATCH_OK, {trimmed}},
        {"the second build", {{length, length}}, 0, PATCH_OK, {trimmed}},
        {"both builds", {{0, length}, {length, length}}, 0, PATCH_OK, {trimmed, trimmed}},
        {"another file", {{0, length}}, 1, PATCH_CHECKSUM_MISMATCH, {}},
    };
    struct ThreadLog : enginetest::LogCapture
    {
        void write(const std::string &message, int level, const std::string &channel, uint64_t id,
                   const std::string &timestamp, const std::string &line) override
        {
            LogCapture::write(message, level, channel, id, timestamp, line);
            threads.push_back(std::this_thread::get_id());
        }
        std::vector<std::thread::id> threads;
    };
    for (const Case &c : cases) {
        hvensemble::EnsemblePatchParts parts;
        parts.streams = bodyStreams(identityPatch(pair, c.elements), &parts);
        parts.sourceChecksum ^= c.checksumChange;
        ByteSink patch;
        ASSERT_TRUE(hvensemble::WriteEnsemblePatch(parts, &patch));
        ByteSource old(pair.old.data(), uint32_t(pair.old.size()));
        ByteSource patchSource(patch.Data(), patch.Length());
        ByteSink output;
        ThreadLog log;
        EXPECT_EQ(ApplyEnsemblePatchStreams(&old, &patchSource, &output), c.status) << c.name;
        EXPECT_EQ(log.messages, c.messages) << c.name;
        EXPECT_EQ(log.threads,
                  std::vector<std::thread::id>(c.messages.size(), std::this_thread::get_id()))
            << c.name;
    }
}

// A patch for another old file costs no more than its refusal: the old
// file's executable is not transformed, which would take memory that grows
// with it. A disassembly's tables alone are larger than the bound.
TEST(EnsembleComposer, PatchForAnotherOldFileTransformsNothing)
{
    for (const auto &fixture : {std::make_pair("pe32", ".exe"), std::make_pair("elf64_x64", ""),
                                std::make_pair("elf32_arm", ""), std::make_pair("macho64", "")}) {
        HV3_REQUIRE_FIXTURE(fixtures::path(fixture.first, 1, fixture.second));
        const Pair pair = fixturePair(fixture.first, fixture.second);
        const uint32_t length = uint32_t(pair.old.size());
        hvensemble::EnsemblePatchParts parts;
        parts.streams = bodyStreams(identityPatch(pair, {{0, length}}), &parts);
        parts.sourceChecksum ^= 1;
        ByteSink patch;
        ASSERT_TRUE(hvensemble::WriteEnsemblePatch(parts, &patch));
        ByteSource old(pair.old.data(), length);
        ByteSource patchSource(patch.Data(), patch.Length());
        ByteSink output;
        allocationprobe::Reset();
        EXPECT_EQ(ApplyEnsemblePatchStreams(&old, &patchSource, &output), PATCH_CHECKSUM_MISMATCH)
            << fixture.first;
        EXPECT_LT(allocationprobe::Largest(), 512u) << fixture.first;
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
