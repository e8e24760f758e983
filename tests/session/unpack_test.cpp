/*
 * Tests the file tasks that put one payload over an installed file: LZMA2 unpacking, gzip
 * unpacking, copying and ensemble patching. Each test writes a payload into the temp folder,
 * builds a task for a path in the installation, with a RollbackDataList or with none, and runs it
 * through runTask. It then compares folderDigest snapshots taken before and after. The
 * parameterized cases pair a kind of task with a function that makes the source bytes from the
 * expected content, so one test body covers success, corruption, truncation and a missing source.
 * A success must leave one FILE_CREATE record whose rollback restores the earlier file, and a
 * failure must leave no record and an untouched installation.
 */
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "patchengine/packedfile.h"
#include "release.h"

#include <QRandomGenerator>

using namespace hv3test;

namespace {

// Bytes from a generator with the fixed seed 7, so the content is the same in every run. Such
// bytes hardly compress, so their packed and gzipped forms stay close to their size.
QByteArray noise(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &c : data)
        c = char(generator.bounded(256));
    return data;
}

// Packs the content through scratch/in and scratch/out and returns the packed bytes. Each call
// overwrites both files.
QByteArray packed(const QString &scratch, const QByteArray &content)
{
    writeFile(scratch + "/in", content);
    EXPECT_TRUE(patchengine::CompressPackedFile(toUtf8StdString(scratch + "/in"),
                                                toUtf8StdString(scratch + "/out"), false));
    return readFile(scratch + "/out");
}

// Gzips the content through the same scratch files and returns the compressed bytes.
QByteArray gzipped(const QString &scratch, const QByteArray &content)
{
    writeFile(scratch + "/in", content);
    EXPECT_TRUE(gzipFile(scratch + "/in", scratch + "/out"));
    return readFile(scratch + "/out");
}

enum Kind
{
    Lzma2,
    Zip
};

struct UnpackCase
{
    const char *name;
    Kind kind;
    // The source's bytes from the content the test expects; nullptr: no source file.
    QByteArray (*source)(const QString &scratch, const QByteArray &content);
    QByteArray content;
    bool succeeds;

    friend void PrintTo(const UnpackCase &c, std::ostream *os) { *os << c.name; }
};

const QByteArray text = "the installed result\n";

// Lzma2Corrupt changes "result" to "resulT" in the packed bytes. GzipTruncated keeps only the
// first 100000 of the roughly 300000 gzip bytes made from noise.
const UnpackCase unpackCases[] = {
    {"Lzma2", Lzma2, packed, noise(300000), true},
    {"Lzma2Corrupt", Lzma2,
     [](const QString &s, const QByteArray &c) { return packed(s, c).replace("result", "resulT"); },
     text, false},
    {"Lzma2Missing", Lzma2, nullptr, text, false},
    {"Gzip", Zip, gzipped, noise(300000), true},
    {"GzipEmpty", Zip, gzipped, QByteArray(), true},
    // zlib passes data that is not gzip through unchanged.
    {"NotGzipIsCopied", Zip, [](const QString &, const QByteArray &c) { return c; }, text, true},
    // zlib reports a stream cut short only when the file is closed.
    {"GzipTruncated", Zip,
     [](const QString &s, const QByteArray &c) { return gzipped(s, c).left(100000); },
     noise(300000), false},
    {"GzipMissing", Zip, nullptr, text, false},
};

class UnpackTest : public ScratchTest, public ::testing::WithParamInterface<UnpackCase>
{
};

// Over an installed file with a rollback list, as a replacement runs it: success installs the
// content and records it so that the undo brings the earlier file back byte for byte; failure
// leaves the installation exactly as it was, with the task's message.
TEST_P(UnpackTest, InstallsTheContentOrLeavesTheInstallationAsItWas)
{
    const UnpackCase &c = GetParam();
    QDir().mkpath(root + "/work");
    if (c.source)
        writeFile(temp("payload"), c.source(root + "/work", c.content));
    // Twelve bytes with an embedded NUL, so the byte-for-byte checks cover binary content. The
    // explicit length keeps the bytes after the NUL.
    const QByteArray earlier("earlier\0file", 12);
    writeFile(inst("lib/f"), earlier);
    const QMap<QString, QString> before = folderDigest(installDir);

    RollbackDataList records;
    // Both kinds share the SlowFileOpSpecification base, so a single runTask call and a single
    // state check serve both.
    std::unique_ptr<SlowFileOpSpecification> task;
    if (c.kind == Lzma2)
        task.reset(new FileUnpackTaskSpecification_lzma2(&records, temp("payload"), inst("lib/f"),
                                                         nullptr, 0.8));
    else
        task.reset(new FileUnpackTaskSpecification_zip(&records, temp("payload"), inst("lib/f"),
                                                       nullptr, 0.8));
    MessageLog log(task.get());
    runTask(task.get());

    if (!c.succeeds) {
        EXPECT_EQ(task->state, TASK_FAILED);
        // The message depends on the kind: "unpack" for LZMA2 and "unzip" for gzip, with the
        // payload and the installed path.
        EXPECT_EQ(log.lines, QStringList{QString(c.kind == Lzma2 ? "Could not unpack '%1' to '%2'"
                                                                 : "Could not unzip '%1' to '%2'")
                                             .arg(temp("payload"), inst("lib/f"))});
        EXPECT_TRUE(records.isEmpty());
        EXPECT_EQ(folderDigest(installDir), before);
        return;
    }
    EXPECT_EQ(task->state, TASK_FINISHED);
    EXPECT_EQ(log.lines, QStringList());
    EXPECT_EQ(readFile(inst("lib/f")), c.content);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].op, FILE_CREATE);
    EXPECT_EQ(records[0].path, inst("lib/f"));
    // Rolling back the single record brings back the earlier twelve bytes.
    EXPECT_TRUE(records.rollback(nullptr));
    EXPECT_EQ(folderDigest(installDir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackTest, ::testing::ValuesIn(unpackCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UnpackTest, WithoutRollbackListANewFileIsWrittenAndNothingIsKept)
{
    QDir().mkpath(root + "/work");
    writeFile(temp("payload"), packed(root + "/work", text));
    // With no rollback list the task simply writes a new file. Afterwards the temp folder holds
    // only the payload and the result, with no staged or saved copy.
    FileUnpackTaskSpecification_lzma2 fresh(nullptr, temp("payload"), temp("new"), nullptr, 1.0);
    runTask(&fresh);
    EXPECT_EQ(fresh.state, TASK_FINISHED);
    EXPECT_EQ(folderDigest(tempDir),
              (QMap<QString, QString>{{"payload", sha512(readFile(temp("payload")))},
                                      {"new", sha512(text)}}));

    // The callers create folders first; a missing one fails the task.
    FileUnpackTaskSpecification_zip noFolder(nullptr, temp("payload"), temp("none/new"), nullptr,
                                             1.0);
    runTask(&noFolder);
    EXPECT_EQ(noFolder.state, TASK_FAILED);
}

struct StagingLinkCase
{
    const char *name;
    QByteArray (*source)(const QString &scratch, const QByteArray &content);
    SlowFileOpSpecification *(*task)(RollbackDataList *records, const QString &src,
                                     const QString &dst);

    friend void PrintTo(const StagingLinkCase &c, std::ostream *os) { *os << c.name; }
};

const StagingLinkCase stagingLinkCases[] = {
    {"Copy", [](const QString &, const QByteArray &c) { return c; },
     [](RollbackDataList *r, const QString &s, const QString &d) -> SlowFileOpSpecification * {
         return new FileCopyTaskSpecification(r, s, d, nullptr, 1.0);
     }},
    {"Lzma2", packed,
     [](RollbackDataList *r, const QString &s, const QString &d) -> SlowFileOpSpecification * {
         return new FileUnpackTaskSpecification_lzma2(r, s, d, nullptr, 0.8);
     }},
    {"Gzip", gzipped,
     [](RollbackDataList *r, const QString &s, const QString &d) -> SlowFileOpSpecification * {
         return new FileUnpackTaskSpecification_zip(r, s, d, nullptr, 0.8);
     }},
};

class StagingLinkTest : public ScratchTest, public ::testing::WithParamInterface<StagingLinkCase>
{
};

// Whatever sits at the staging name beside an installed file is not the updater's: a link there
// is neither written through nor installed.
TEST_P(StagingLinkTest, ALinkAtTheStagingNameIsNotFollowed)
{
    const StagingLinkCase &c = GetParam();
    QDir().mkpath(root + "/work");
    writeFile(temp("payload"), c.source(root + "/work", text));
    writeFile(root + "/elsewhere", "not the updater's");
    writeFile(inst("f"), "earlier");
    // A symlink at the name the task stages into, pointing at a file outside the installation.
    ASSERT_TRUE(QFile::link(root + "/elsewhere", SlowFileOpFunc::stagingPath(inst("f"))));

    RollbackDataList records;
    std::unique_ptr<SlowFileOpSpecification> task(c.task(&records, temp("payload"), inst("f")));
    runTask(task.get());

    EXPECT_EQ(task->state, TASK_FINISHED);
    EXPECT_EQ(readFile(root + "/elsewhere"), QByteArray("not the updater's"));
    EXPECT_FALSE(QFileInfo(inst("f")).isSymLink());
    EXPECT_EQ(readFile(inst("f")), text);
    EXPECT_TRUE(records.rollback(nullptr));
    // After rollback only f, with its earlier content, is left, so the link at the staging name is
    // gone as well.
    EXPECT_EQ(folderDigest(installDir), (QMap<QString, QString>{{"f", sha512("earlier")}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingLinkTest, ::testing::ValuesIn(stagingLinkCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(toUtf8StdString, GivesTheUtf8Bytes)
{
    // A path with é and € must come out as the same UTF-8 bytes.
    EXPECT_EQ(toUtf8StdString(QString::fromUtf8("/tmp/h\xc3\xa9llo/\xe2\x82\xac")),
              std::string("/tmp/h\xc3\xa9llo/\xe2\x82\xac"));
}

// An ensemble patch that the engine refuses leaves the destination as it was; the old file and
// the patch stay for their owner to remove.
TEST_F(UnpackTest, RefusedPatchFailsAndLeavesTheDestination)
{
    writeFile(temp("a_old"), "old");
    // This content is not an ensemble patch, so the engine refuses it.
    writeFile(temp("a._patch_"), "not an ensemble patch");
    writeFile(inst("a"), "installed");
    RollbackDataList records;
    FileTaskSpecification_patch patch(&records, temp("a_old"), temp("a._patch_"), inst("a"),
                                      nullptr, 0.8);
    MessageLog log(&patch);
    runTask(&patch);
    EXPECT_EQ(patch.state, TASK_FAILED);
    EXPECT_EQ(log.lines,
              QStringList{"Could not patch '" + temp("a_old") + "' to '" + inst("a") + "'"});
    EXPECT_TRUE(records.isEmpty());
    EXPECT_EQ(folderDigest(installDir), (QMap<QString, QString>{{"a", sha512("installed")}}));
    // Only the old file and the patch are left in temp; the task does not remove them.
    EXPECT_EQ(folderDigest(tempDir).keys(), (QStringList{"a._patch_", "a_old"}));
}

} // namespace
