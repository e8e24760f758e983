#include "allocationprobe.h"
#include "deltatest.h"
#include "enginetest.h"
#include "ensemblecomposer.h"
#include "programfixtures.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/ensemblepatch.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::concat;
using enginetest::readBytes;
using enginetest::ScratchDir;
using enginetest::varint;
using enginetest::writeBytes;
using hvensemble::EnsemblePatchParts;
using programfixtures::contents;
using programfixtures::NamedCase;
using programfixtures::streamSet;

namespace {

uint32_t checksum(const Bytes &bytes)
{
    return ComputeChecksum(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Bytes delta(const Bytes &old, const Bytes &now)
{
    ByteSource oldSource(old.data(), uint32_t(old.size())),
        newSource(now.data(), uint32_t(now.size()));
    ByteSink sink;
    EXPECT_TRUE(CreateDeltaPatch(&oldSource, &newSource, &sink, false, 1));
    return contents(sink);
}

// What a new ByteSinkSet serializes to: the set that the parameter and
// element corrections start from when there are no transformations.
const Bytes kEmptySet = streamSet(programfixtures::Streams(10));

// A file of some kilobytes that no disassembler takes, and a new version.
struct Files
{
    Bytes old = deltatest::periodicData(4096, 7);
    Bytes now = deltatest::editedCopy(old, 8);
};

// A valid patch without transformations: the ensemble is the old file.
EnsemblePatchParts plainPatch(const Files &files)
{
    EnsemblePatchParts parts = hvensemble::NewEnsemblePatchParts();
    parts.sourceChecksum = checksum(files.old);
    parts.targetChecksum = checksum(files.now);
    parts.ensembleSizePrediction = uint32_t(files.old.size());
    parts.streams = {{0x00},
                     delta(kEmptySet, kEmptySet),
                     delta(kEmptySet, kEmptySet),
                     delta(files.old, files.now)};
    return parts;
}

Bytes patchBytes(const EnsemblePatchParts &parts)
{
    ByteSink sink;
    EXPECT_TRUE(hvensemble::WriteEnsemblePatch(parts, &sink));
    return contents(sink);
}

Bytes header(const EnsemblePatchParts &parts)
{
    return concat({varint(parts.magic), varint(parts.version), varint(parts.sourceChecksum),
                   varint(parts.targetChecksum), varint(parts.ensembleSizePrediction)});
}

// A patch whose body block holds these bytes, set or not.
Bytes patchWithBody(const EnsemblePatchParts &parts, const Bytes &body)
{
    ByteSink block;
    EXPECT_TRUE(WriteLzma2Block(body.data(), uint32_t(body.size()), &block));
    return concat({header(parts), contents(block)});
}

// Stream 0 for count transformations of the given kind over one element.
Bytes descriptions(uint32_t count, uint32_t kind, uint32_t offset, uint32_t length)
{
    Bytes out = varint(count);
    const Bytes kinds = varint(kind), element = concat({varint(offset), varint(length)});
    for (uint32_t i = 0; i < count; ++i)
        out.insert(out.end(), kinds.begin(), kinds.end());
    for (uint32_t i = 0; i < count; ++i)
        out.insert(out.end(), element.begin(), element.end());
    return out;
}

// One patch application through the files: the old file, the patch file
// and where the new file goes.
struct Application
{
    Files files;
    EnsemblePatchParts parts = plainPatch(files);
    // When set, the patch file holds these bytes instead of parts.
    std::function<Bytes(const Application &)> rawPatch;
    bool oldMissing = false;
    bool patchMissing = false;
};

struct ApplyCase : NamedCase
{
    std::function<void(Application &)> change;
    PatchStatus expected;
};

// Transformations that reach their element, whose bytes are no executable.
// Each predicts an empty parameter set, one 00 byte in stream 0.
void transformations(Application &a, uint32_t count, uint32_t kind, uint32_t offset,
                     uint32_t length)
{
    a.parts.streams[STREAM_TRANSFORMATIONS] = descriptions(count, kind, offset, length);
    programfixtures::Streams predicted(10);
    predicted[0].assign(count, 0x00);
    const Bytes parameters = streamSet(predicted);
    a.parts.streams[STREAM_PARAMETER_CORRECTION] = delta(parameters, parameters);
}

const uint32_t kOldSize = uint32_t(Files().old.size());

const ApplyCase kApplyCases[] = {
    {{"NoTransformations"}, [](Application &) {}, PATCH_OK},
    {{"PredictionZero"}, [](Application &a) { a.parts.ensembleSizePrediction = 0; }, PATCH_OK},
    // A hint beyond any real ensemble is not a reason to fail.
    {{"PredictionAllOnes"},
     [](Application &a) { a.parts.ensembleSizePrediction = 0xFFFFFFFF; },
     PATCH_OK},
    {{"MissingPatch"}, [](Application &a) { a.patchMissing = true; }, PATCH_UNREADABLE},
    {{"ZeroLengthPatch"},
     [](Application &a) { a.rawPatch = [](const Application &) { return Bytes(); }; },
     PATCH_UNREADABLE},
    // Without the old file: a bad patch is reported before it is looked at.
    {{"WrongMagicOldMissing"},
     [](Application &a) {
         a.parts.magic = 0x00756F44;
         a.oldMissing = true;
     },
     PATCH_BAD_MAGIC},
    {{"MagicCutShort"},
     [](Application &a) { a.rawPatch = [](const Application &) {
                              return Bytes{0xC3, 0xDE};
                          }; },
     PATCH_BAD_MAGIC},
    {{"WrongVersionOldMissing"},
     [](Application &a) {
         a.parts.version = 20110217;
         a.oldMissing = true;
     },
     PATCH_BAD_VERSION},
    {{"PredictionCutShort"},
     [](Application &a) {
         a.rawPatch = [](const Application &b) {
             const Bytes full = header(b.parts);
             return Bytes(full.begin(), full.end() - 1);
         };
     },
     PATCH_BAD_HEADER},
    {{"EmptyOldFile"}, [](Application &a) { a.files.old.clear(); }, PATCH_FILE_ERROR},
    {{"OldMissing"}, [](Application &a) { a.oldMissing = true; }, PATCH_FILE_ERROR},
    // The body is garbage, so only a check before decompression gives 8.
    {{"WrongSourceChecksumBeforeBody"},
     [](Application &a) {
         a.parts.sourceChecksum ^= 1;
         a.rawPatch = [](const Application &b) { return concat({header(b.parts), {0xFF, 0x01}}); };
     },
     PATCH_CHECKSUM_MISMATCH},
    {{"BodyNotLzma2"},
     [](Application &a) {
         a.rawPatch = [](const Application &b) { return concat({header(b.parts), {0xFF, 0x01}}); };
     },
     PATCH_STREAM_ERROR},
    // A body that is no stream set reads as four empty streams.
    {{"BodyNotAStreamSet"},
     [](Application &a) {
         a.rawPatch = [](const Application &b) { return patchWithBody(b.parts, {1, 2, 3}); };
     },
     PATCH_BAD_HEADER},
    {{"DescriptionsLeftOver"},
     [](Application &a) {
         a.parts.streams[STREAM_TRANSFORMATIONS] = {0x00, 0x00};
     },
     PATCH_BAD_HEADER},
    {{"KindZero"}, [](Application &a) { transformations(a, 1, 0, 0, 16); }, PATCH_BAD_HEADER},
    {{"KindEight"}, [](Application &a) { transformations(a, 1, 8, 0, 16); }, PATCH_BAD_HEADER},
    {{"KindMissing"},
     [](Application &a) { a.parts.streams[STREAM_TRANSFORMATIONS] = {0x01}; },
     PATCH_BAD_HEADER},
    {{"KindOneNotExecutable"},
     [](Application &a) { transformations(a, 1, 1, 0, 16); },
     PATCH_NOT_RECOGNISED},
    {{"KindSevenNotExecutable"},
     [](Application &a) { transformations(a, 1, 7, 0, 16); },
     PATCH_NOT_RECOGNISED},
    {{"ElementEndsAtEndOfOldFile"},
     [](Application &a) { transformations(a, 1, 1, 96, kOldSize - 96); },
     PATCH_NOT_RECOGNISED},
    {{"ElementOneByteBeyond"},
     [](Application &a) { transformations(a, 1, 1, 96, kOldSize - 95); },
     PATCH_BAD_TRANSFORM_PARAMETERS},
    {{"ElementOffsetBeyond"},
     [](Application &a) { transformations(a, 1, 1, kOldSize + 1, 0); },
     PATCH_BAD_TRANSFORM_PARAMETERS},
    {{"ElementLengthMissing"},
     [](Application &a) {
         a.parts.streams[STREAM_TRANSFORMATIONS] = {0x01, 0x01, 0x00};
     },
     PATCH_BAD_TRANSFORM_PARAMETERS},
    // Each element lies inside the old file, but together they are longer.
    {{"ElementsLongerThanOldFileTogether"},
     [](Application &a) { transformations(a, 2, 1, 0, kOldSize / 2 + 1); },
     PATCH_BAD_TRANSFORM_PARAMETERS},
    {{"MoreTransformationsThanOldBytes"},
     [](Application &a) { transformations(a, kOldSize + 1, 1, 0, 0); },
     PATCH_BAD_HEADER},
    {{"ParameterCorrectionMissing"},
     [](Application &a) { a.parts.streams[STREAM_PARAMETER_CORRECTION].clear(); },
     PATCH_FAILED},
    {{"ParametersNotAStreamSet"},
     [](Application &a) {
         a.parts.streams[STREAM_PARAMETER_CORRECTION] = delta(kEmptySet, {1, 2, 3});
     },
     PATCH_STREAM_ERROR},
    {{"ParametersLeftOver"},
     [](Application &a) {
         a.parts.streams[STREAM_PARAMETER_CORRECTION] =
             delta(kEmptySet, streamSet({{}, {}, {}, {9}}));
     },
     PATCH_STREAM_LEFTOVER},
    {{"ElementCorrectionMissing"},
     [](Application &a) { a.parts.streams[STREAM_ELEMENT_CORRECTION].clear(); },
     PATCH_FAILED},
    {{"ElementsLeftOver"},
     [](Application &a) {
         a.parts.streams[STREAM_ELEMENT_CORRECTION] = delta(kEmptySet, streamSet({{9}}));
     },
     PATCH_STREAM_LEFTOVER},
    {{"ThreeStreamBodySet"}, [](Application &a) { a.parts.streams.resize(3); }, PATCH_FAILED},
    {{"FinalDeltaCorrupt"},
     [](Application &a) { a.parts.streams[STREAM_ENSEMBLE_CORRECTION] = {0x07}; },
     PATCH_FAILED},
    {{"WrongTargetChecksum"},
     [](Application &a) { a.parts.targetChecksum ^= 1; },
     PATCH_CHECKSUM_MISMATCH},
};

class EnsemblePatchApply : public ::testing::TestWithParam<ApplyCase>
{
protected:
    ScratchDir dir;
};

// Every status as the steps give it, and a new file only on success.
TEST_P(EnsemblePatchApply, Status)
{
    Application a;
    GetParam().change(a);
    const std::string oldPath = dir.file("old"), patchPath = dir.file("patch"),
                      newPath = dir.file("new");
    if (!a.oldMissing)
        writeBytes(oldPath, a.files.old);
    if (!a.patchMissing)
        writeBytes(patchPath, a.rawPatch ? a.rawPatch(a) : patchBytes(a.parts));

    EXPECT_EQ(ApplyEnsemblePatchFiles(oldPath, patchPath, newPath), GetParam().expected);
    if (GetParam().expected == PATCH_OK)
        EXPECT_TRUE(readBytes(newPath) == a.files.now);
    else
        EXPECT_FALSE(std::filesystem::exists(newPath));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsemblePatchApply, ::testing::ValuesIn(kApplyCases),
                         enginetest::caseName<::testing::TestParamInfo<ApplyCase>>);

// A patch for another old file says nothing of its body: only a matching
// checksum lets the body's failure be logged.
TEST(EnsemblePatch, BodyFailureIsLoggedOnlyForTheRightOldFile)
{
    Files files;
    // Large enough for the checksum to be computed in shares.
    files.old.resize(3u << 20, 0x5A);
    EnsemblePatchParts parts = plainPatch(files);
    for (const bool sameFile : {true, false}) {
        if (!sameFile)
            parts.sourceChecksum ^= 1;
        const Bytes patch = concat({header(parts), {0x01, 0x40, 0xFF, 0xFF}});
        ByteSource old(files.old.data(), uint32_t(files.old.size()));
        ByteSource source(patch.data(), uint32_t(patch.size()));
        ByteSink output;
        enginetest::LogCapture log;
        EXPECT_EQ(ApplyEnsemblePatchStreams(&old, &source, &output),
                  sameFile ? PATCH_STREAM_ERROR : PATCH_CHECKSUM_MISMATCH);
        EXPECT_EQ(log.messages.size(), sameFile ? 1u : 0u) << sameFile;
        EXPECT_EQ(output.Length(), 0u);
    }
}

// A patch for another old file is refused before its body is decompressed:
// however large the body, nothing is reserved for it.
TEST(EnsemblePatch, PatchForAnotherOldFileLeavesItsBodyUndecoded)
{
    Files files;
    EnsemblePatchParts parts = plainPatch(files);
    parts.sourceChecksum ^= 1;
    const Bytes patch = patchWithBody(parts, Bytes(32u << 20, 0));
    ByteSource old(files.old.data(), uint32_t(files.old.size()));
    ByteSource source(patch.data(), uint32_t(patch.size()));
    ByteSink output;
    enginetest::LogCapture log;
    allocationprobe::Reset();
    EXPECT_EQ(ApplyEnsemblePatchStreams(&old, &source, &output), PATCH_CHECKSUM_MISMATCH);
    EXPECT_LT(allocationprobe::Largest(), size_t{1} << 20);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(output.Length(), 0u);
}

TEST(EnsemblePatch, StreamsAppendBehindWhatTheOutputHolds)
{
    Files files;
    const Bytes patch = patchBytes(plainPatch(files));
    ByteSource old(files.old.data(), uint32_t(files.old.size()));
    ByteSource source(patch.data(), uint32_t(patch.size()));
    ByteSink output;
    output.PutBytes("abc", 3);
    ASSERT_EQ(ApplyEnsemblePatchStreams(&old, &source, &output), PATCH_OK);
    EXPECT_TRUE(contents(output) == concat({{'a', 'b', 'c'}, files.now}));
}

// The correction leaves the largest buffer of the set it uses up as spare
// room for the next step and frees the others; a failed one frees them all.
TEST(EnsemblePatch, CorrectionLeavesTheLargestBufferAsSpareRoom)
{
    const programfixtures::Streams streams = {Bytes(100, 1), Bytes(5000, 2), Bytes(300, 3)};
    const auto fill = [&](ByteSinkSet *set) {
        set->SetCount(uint32_t(streams.size()));
        for (uint32_t i = 0; i < streams.size(); ++i)
            ASSERT_TRUE(set->At(i)->PutBytes(streams[i].data(), uint32_t(streams[i].size())));
    };
    const Bytes target = streamSet({Bytes(100, 1), Bytes(4000, 9), Bytes(300, 3)});
    const Bytes correction = delta(streamSet(streams), target);
    for (const bool whole : {true, false}) {
        ByteSinkSet set;
        fill(&set);
        const uint8_t *largest = set.At(1)->Data();
        const Bytes patch(correction.begin(), whole ? correction.end() : correction.end() - 8);
        ByteSource source(patch.data(), uint32_t(patch.size()));
        ByteSink bytes, spare;
        ByteSourceSet corrected;
        const PatchStatus status = CorrectStreamSet(&set, &source, &bytes, &corrected, &spare);
        for (uint32_t i = 0; i < set.Count(); ++i)
            EXPECT_EQ(set.At(i)->Capacity(), 0u) << i;
        EXPECT_EQ(spare.Length(), 0u);
        if (whole) {
            EXPECT_EQ(status, PATCH_OK);
            EXPECT_EQ(spare.Data(), largest);
            EXPECT_TRUE(contents(bytes) == target);
        } else {
            EXPECT_EQ(status, PATCH_FAILED);
            EXPECT_EQ(spare.Data(), nullptr);
        }
    }
}

// The prediction is a hint: however large, nothing beyond what the patch
// can produce is reserved for the ensemble.
TEST(EnsemblePatch, PredictionReservesNoMoreThanThePatchJustifies)
{
    Files files;
    EnsemblePatchParts parts = plainPatch(files);
    parts.ensembleSizePrediction = 0xC0000000;
    const Bytes patch = patchBytes(parts);
    ByteSource old(files.old.data(), uint32_t(files.old.size()));
    ByteSource source(patch.data(), uint32_t(patch.size()));
    ByteSink output;
    allocationprobe::Reset();
    ASSERT_EQ(ApplyEnsemblePatchStreams(&old, &source, &output), PATCH_OK);
    EXPECT_LT(allocationprobe::Largest(), size_t{1} << 20);
    EXPECT_TRUE(contents(output) == files.now);
}

// A new file that cannot be written in full is removed again (a child
// process with a file size limit), while one that was there keeps its bytes
// or stays empty, and a link that leads nowhere still does.
TEST(EnsemblePatch, ShortWriteLeavesNoNewFile)
{
    ScratchDir dir;
    Files files;
    writeBytes(dir.file("old"), files.old);
    writeBytes(dir.file("patch"), patchBytes(plainPatch(files)));
    writeBytes(dir.file("existing"), {'k', 'e', 'e', 'p'});
    writeBytes(dir.file("empty"), {});
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const std::string name : {"new", "existing", "empty", "dangling"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::_exit(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file(name)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), PATCH_FILE_ERROR) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
    EXPECT_TRUE(readBytes(dir.file("existing")) == Bytes({'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(readBytes(dir.file("empty")).empty());
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling")));
    // Nothing but the old file, the patch and the three that were there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file(".")),
                            std::filesystem::directory_iterator()),
              5);
}

} // namespace
