/*
 * Drives the file replacement tasks against a scratch install folder and a temporary folder that
 * holds the downloaded payloads. ReplaceTest writes each payload as plain, gzip or hvpack-packed
 * bytes and builds its ReplaceEntry. The tests then run a single FileReplaceTaskSpecification, the
 * FileReplaceListTaskSpecification of the installation step, or the
 * UpdateSelfUnzipTaskSpecification of the updater step. plan() and records() turn the chosen
 * subtasks and rollback records into strings. folderDigest() snapshots show that a failed or
 * cancelled run leaves the install folder exactly as it found it.
 */
#include "dircreatetaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fixtures.h"
#include "release.h"
#include "rsakey.h"
#include "updateinidata.h"

#include <QMutex>
#include <QSettings>
#include <QThread>

using namespace hv3test;

namespace {

// Each subtask as its class name and weight, formatted by QString::arg, so 1.0 shows as "1" and
// 0.25 as "0.25".
QStringList plan(const ComposedTaskSpecification &task)
{
    QStringList steps;
    for (TaskSpecification *sub : task.tasks)
        steps << QString("%1 %2").arg(sub->metaObject()->className()).arg(sub->weight);
    return steps;
}

// Each record as its operation number and its path relative to base. The expectations read 1 for a
// replaced file and 2 for a created folder, e.g. "2:plugins/p".
QStringList records(const RollbackDataList &list, const QString &base)
{
    QStringList shown;
    for (const RollbackData &record : list)
        shown << QString::number(record.op) + ":" + QDir(base).relativeFilePath(record.path);
    return shown;
}

// Read and write for the owner, read for group and others, and no execute bit anywhere, so a test
// can see whether a task added one.
const QFile::Permissions plainPermissions =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
// Owner, group and others; QFileInfo adds the current user's bits besides.
const QFile::Permissions permissionBits = QFile::Permissions(0x7077);

class ReplaceTest : public ScratchTest
{
public:
    // initCrypto() runs before any hashing or checking. The install folder stands as the
    // application's folder until TearDown clears it. work/ holds the inputs that payload() packs.
    void SetUp() override
    {
        ScratchTest::SetUp();
        initCrypto();
        setAppDirPathForTests(installDir);
        QDir().mkpath(root + "/work");
    }
    void TearDown() override { setAppDirPathForTests(QString()); }

    // A downloaded payload in the temporary folder and its replace entry; plain when the key
    // names no other target.
    ReplaceEntry payload(const QString &key, const QByteArray &content, Payload kind,
                         const QString &targetName = QString())
    {
        // The content goes to work/in first because the gzip and hvpack packers read from a file;
        // a plain payload is also written straight to its key in the temporary folder.
        writeFile(root + "/work/in", content);
        QDir().mkpath(QFileInfo(temp(key)).path());
        if (kind == Payload::Plain)
            writeFile(temp(key), content);
        else if (kind == Payload::Gzip)
            EXPECT_TRUE(gzipFile(root + "/work/in", temp(key)));
        else
            runTool(HV3_HVPACK, {"pack", root + "/work/in", temp(key)});
        // The fields follow the aggregate's order: group, key, target hash, target size, target
        // name and patch name. A plain entry keeps an empty hash and size 0. A packed one gets the
        // SHA-512 and size of the unpacked content, which the check step compares with what it
        // produced.
        ReplaceEntry entry{"base", key, QString(), 0, targetName, QString()};
        if (!targetName.isEmpty()) {
            entry.targetHash = sha512(content);
            entry.targetSize = content.size();
        }
        return entry;
    }
};

// ---------------------------------------------------------------- one replacement

struct PlanCase
{
    const char *name;
    const char *key;
    const char *targetName; // "" for a plain file
    Payload payload;
    bool rightHash;
    QStringList plan;

    friend void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }
};

class FileReplacePlans : public ReplaceTest, public ::testing::WithParamInterface<PlanCase>
{
};

TEST_P(FileReplacePlans, InstallsByTheEntrysFormAndChecksPackedResults)
{
    const PlanCase &c = GetParam();
    const QByteArray content = "new content of the file\n";
    ReplaceEntry entry = payload(c.key, content, c.payload, c.targetName);
    // A hash of other bytes makes the result fail its check after the unpack.
    if (!c.rightHash)
        entry.targetHash = sha512("something else");
    const QString installed = entry.resolvedTargetName();
    // The installed file exists beforehand, so a success must overwrite it and a failure must
    // restore it byte for byte.
    writeFile(inst(installed), "earlier content");
    const QMap<QString, QString> before = folderDigest(installDir);

    RollbackDataList step;
    // The task's own weight of 0.25 does not scale its subtasks: plan() expects 1 for a copy, or
    // 0.8 and 0.2 for an unpack and its check.
    FileReplaceTaskSpecification task(entry, nullptr, &step, &config, nullptr, 0.25);
    MessageLog log(&task);
    runTask(&task);

    EXPECT_EQ(plan(task), c.plan);
    EXPECT_EQ(log.lines.value(0), "add/replace " + QString(c.key));
    if (c.rightHash) {
        EXPECT_EQ(task.state, TASK_FINISHED);
        EXPECT_EQ(readFile(inst(installed)), content);
        // The one record lands both in the step's list passed in and in the task's own list.
        EXPECT_EQ(records(step, installDir), QStringList{"1:" + installed});
        EXPECT_EQ(records(task.ownRollbackList, installDir), QStringList{"1:" + installed});
    } else {
        EXPECT_EQ(task.state, TASK_FAILED);
        EXPECT_EQ(log.lines.last(), "Signature check failed for " + inst(installed));
        EXPECT_TRUE(step.isEmpty());
        // A failed check leaves no record, and the install folder matches its snapshot, earlier
        // content included.
        EXPECT_EQ(folderDigest(installDir), before);
    }
}

const QStringList unpackThenCheck(const char *unpacker)
{
    return {QString(unpacker) + " 0.8", "CheckSignatureTaskSpecification 0.2"};
}

// In these cases a key ending in ._lzma2_ goes to the lzma2 unpacker, and both ".gz" and a bare
// "_lzma2_" go to the zip unpacker, which the gzip payload passes.
const PlanCase planCases[] = {
    {"Plain", "bin/tool", "", Payload::Plain, true, {"FileCopyTaskSpecification 1"}},
    {"Lzma2", "lib/a.so._lzma2_", "lib/a.so", Payload::Lzma2, true,
     unpackThenCheck("FileUnpackTaskSpecification_lzma2")},
    {"Gzip", "lib/a.so.gz", "lib/a.so", Payload::Gzip, true,
     unpackThenCheck("FileUnpackTaskSpecification_zip")},
    // The suffix counts only after a dot.
    {"Lzma2NameWithoutDotIsGzip", "lib/a_lzma2_", "lib/a.so", Payload::Gzip, true,
     unpackThenCheck("FileUnpackTaskSpecification_zip")},
    {"WrongTargetHashIsUndone", "lib/a.so._lzma2_", "lib/a.so", Payload::Lzma2, false,
     unpackThenCheck("FileUnpackTaskSpecification_lzma2")},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacePlans, ::testing::ValuesIn(planCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReplaceTest, APatchWorksOnACopyOfTheInstalledFileInTheTemporaryFolder)
{
    // A patch name turns the entry into a patch even though its key ends in ._lzma2_.
    ReplaceEntry entry = payload("lib/a.so._lzma2_", "new", Payload::Lzma2, "lib/a.so");
    entry.patchName = "lib/a.so._patch_";
    writeFile(temp(entry.patchName), "patch bytes");
    writeFile(inst("lib/a.so"), "installed");
    // A stale copy under the _old name must be replaced by a fresh copy of the installed file.
    writeFile(temp("lib/a.so_old"), "an older copy");
    RollbackDataList step;
    FileReplaceTaskSpecification task(entry, nullptr, &step, &config, nullptr, 1.0);
    MessageLog log(&task);
    // execute() sets up the subtasks and logs "Patching" before it returns, so the plan and
    // messages can be checked before the run ends.
    task.execute();

    EXPECT_EQ(plan(task), (QStringList{"FileTaskSpecification_patch 0.8",
                                       "CheckSignatureTaskSpecification 0.2"}));
    EXPECT_EQ(log.lines, (QStringList{"add/replace lib/a.so._lzma2_", "Patching lib/a.so"}));
    waitForEnd(&task);
    // The copy aside was made even though the patch then failed.
    EXPECT_EQ(readFile(temp("lib/a.so_old")), "installed");
    // This patch is no ensemble patch: the installed file stays as it was.
    EXPECT_EQ(task.state, TASK_FAILED);
    EXPECT_EQ(readFile(inst("lib/a.so")), "installed");
    EXPECT_TRUE(step.isEmpty());
}

// Tells for each installed file copied aside (its "Copy" debug line) whether the main thread
// did it.
class CopyThreads
{
public:
    // Installing the handler and then calling take() clears whatever an earlier test left; the
    // destructor puts back the handler it replaced.
    CopyThreads() : previous(qInstallMessageHandler(&CopyThreads::collect)) { take(); }
    ~CopyThreads() { qInstallMessageHandler(previous); }

    // Hands over and clears the collected flags in one step under the lock.
    static QList<bool> take()
    {
        QMutexLocker locker(&lock());
        QList<bool> taken;
        taken.swap(onMainThread());
        return taken;
    }

private:
    // Function-local statics are used because collect() is a plain function pointer with no
    // object, and copies may be logged from worker threads.
    static QMutex &lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static QList<bool> &onMainThread()
    {
        static QList<bool> copies;
        return copies;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        // Only "Copy " lines count; every other message is dropped rather than passed on to the
        // previous handler.
        if (!text.startsWith("Copy "))
            return;
        QMutexLocker locker(&lock());
        // true when the copy was logged on the application's thread.
        onMainThread() << (QThread::currentThread() == QCoreApplication::instance()->thread());
    }

    QtMessageHandler previous;
};

struct PatchPlanCase
{
    const char *name;
    bool rightHash;

    friend void PrintTo(const PatchPlanCase &c, std::ostream *os) { *os << c.name; }
};

class FileReplacePatch : public ReplaceTest, public ::testing::WithParamInterface<PatchPlanCase>
{
};

// A changed executable arrives as an ensemble patch from the installed one: the worker copies the
// installed file aside (off the main thread, so a large file does not freeze the window), the
// patch writes the new file over it, and the check decides whether it stays.
TEST_P(FileReplacePatch, PatchesACopyOfTheInstalledFileAndChecksTheResult)
{
    const PatchPlanCase &c = GetParam();
    const QString earlierPath = QString::fromStdString(fixtures::path("elf32_x86", 1));
    const QString nowPath = QString::fromStdString(fixtures::path("elf32_x86", 2));
    HV3_REQUIRE_FIXTURE(earlierPath.toStdString());
    HV3_REQUIRE_FIXTURE(nowPath.toStdString());
    const QByteArray earlier = readFile(earlierPath);
    const QByteArray now = readFile(nowPath);
    const QString name = "hv3client_linux_x86";
    // The target hash is that of the expected new file, or of other bytes in the failing case.
    ReplaceEntry entry{"base", name + "._lzma2_", sha512(c.rightHash ? now : "other"), now.size(),
                       name,   name + "._patch_"};
    // The patch leads from the earlier fixture to the later one and is written where the entry
    // names it in the temporary folder.
    ASSERT_TRUE(runTool(HV3_HVENSEMBLE, {"create", earlierPath, nowPath, temp(entry.patchName)}));
    writeFile(inst(name), earlier);
    // Plain permissions make the executable bits that a success adds visible, and let the failing
    // case show they stay off.
    QFile::setPermissions(inst(name), plainPermissions);
    writeFile(temp(name + "_old"), "an older copy");
    const QMap<QString, QString> before = folderDigest(installDir);

    RollbackDataList step;
    FileReplaceTaskSpecification task(entry, nullptr, &step, &config, nullptr, 1.0);
    MessageLog log(&task);
    CopyThreads copies;
    runTask(&task);

    EXPECT_EQ(plan(task), (QStringList{"FileTaskSpecification_patch 0.8",
                                       "CheckSignatureTaskSpecification 0.2"}));
    // Exactly one file was copied aside, and not on the main thread.
    EXPECT_EQ(CopyThreads::take(), QList<bool>{false});
    EXPECT_EQ(readFile(temp(name + "_old")), earlier);
    QStringList messages = {"add/replace " + entry.key, "Patching " + name};
    if (c.rightHash) {
        EXPECT_EQ(task.state, TASK_FINISHED);
        EXPECT_EQ(log.lines, messages);
        EXPECT_EQ(readFile(inst(name)), now);
        // hv3client_linux_x86 is among the names made executable, as the name test below shows.
        EXPECT_EQ(QFileInfo(inst(name)).permissions() & permissionBits,
                  FileReplaceTaskSpecification::executablePermissions);
        EXPECT_EQ(records(step, installDir), QStringList{"1:" + name});
    } else {
        EXPECT_EQ(task.state, TASK_FAILED);
        EXPECT_EQ(log.lines, messages << "Signature check failed for " + inst(name));
        EXPECT_EQ(folderDigest(installDir), before);
        EXPECT_EQ(QFileInfo(inst(name)).permissions() & permissionBits, plainPermissions);
        EXPECT_TRUE(step.isEmpty());
    }
}

const PatchPlanCase patchPlanCases[] = {{"RightHash", true}, {"WrongTargetHashIsUndone", false}};

INSTANTIATE_TEST_SUITE_P(Cases, FileReplacePatch, ::testing::ValuesIn(patchPlanCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReplaceTest, CancelDuringTheUnpackUndoesItAndSkipsTheCheck)
{
    ReplaceEntry entry = payload("lib/a.so._lzma2_", "new", Payload::Lzma2, "lib/a.so");
    writeFile(inst("lib/a.so"), "installed");
    RollbackDataList step;
    FileReplaceTaskSpecification task(entry, nullptr, &step, &config, nullptr, 1.0);
    task.execute();
    // The cancel arrives while the unpack, the first subtask, is running.
    waitUntil([&] { return task.tasks.first()->state == TASK_RUNNING; });
    task.cancel();
    waitForEnd(&task);
    EXPECT_EQ(task.state, TASK_CANCELED);
    // The unpack still runs to its end and is then undone, and the check never starts.
    EXPECT_EQ(task.tasks.first()->state, TASK_FINISHED);
    EXPECT_EQ(task.tasks.last()->state, TASK_IDLE);
    // folderDigest maps each relative path to its SHA-512, or to "dir" for a folder: only the
    // installed file with its old content is left.
    EXPECT_EQ(folderDigest(installDir),
              (QMap<QString, QString>{{"lib", "dir"}, {"lib/a.so", sha512("installed")}}));
    EXPECT_TRUE(step.isEmpty());
}

// By these cases, names without a dot count only when matched exactly and case-sensitively, since
// "Update" stays plain. Complete suffixes such as "sh", "so" and "so.5" count. "libfoo.so.1.2" and
// "a.b.so", whose complete suffix is "b.so", stay plain.
TEST_F(ReplaceTest, ExecutablesAreKnownByNameOrCompleteSuffix)
{
    const struct
    {
        const char *name;
        bool executable;
    } cases[] = {{"hv3client_linux_x86", true},
                 {"hv3client_runscript.sh", true},
                 {"update", true},
                 {"QtWebEngineProcess", true},
                 {"libQt5Core.so.5", true},
                 {"libplain.so", true},
                 {"libfoo.so.1.2", false},
                 {"Update", false},
                 {"a.b.so", false},
                 {"readme.txt", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(inst(c.name), "x");
        QFile::setPermissions(inst(c.name), plainPermissions);
        FileReplaceTaskSpecification::makeSingleFileExecutable(inst(c.name));
        EXPECT_EQ(QFileInfo(inst(c.name)).permissions() & permissionBits,
                  c.executable ? FileReplaceTaskSpecification::executablePermissions
                               : plainPermissions);
    }
}

// ---------------------------------------------------------------- the installation step

TEST_F(ReplaceTest, MissingFoldersAreCreatedFirstSortedAndRecordedParentsFirst)
{
    // The files sit in three folders: the install folder, lib and plugins/p. The last two are
    // missing, so one folder task is planned for each of them, sorted, before the four
    // replacements.
    QList<ReplaceEntry> replaces = {
        payload("a", "A", Payload::Plain), payload("lib/x", "X", Payload::Plain),
        payload("lib/y", "Y", Payload::Plain), payload("plugins/p/q", "Q", Payload::Plain)};
    FileReplaceListTaskSpecification list(&replaces, nullptr, &config, nullptr, 0.4);
    MessageLog log(&list);
    runTask(&list);

    EXPECT_EQ(list.state, TASK_FINISHED);
    // Each folder task weighs 0.05 and the four replacements share the remaining 0.9, at 0.225
    // each; the list's own 0.4 does not scale them.
    EXPECT_EQ(
        plan(list),
        (QStringList{"DirCreateTaskSpecification 0.05", "DirCreateTaskSpecification 0.05",
                     "FileReplaceTaskSpecification 0.225", "FileReplaceTaskSpecification 0.225",
                     "FileReplaceTaskSpecification 0.225", "FileReplaceTaskSpecification 0.225"}));
    EXPECT_EQ(static_cast<DirCreateTaskSpecification *>(list.tasks[0])->path, inst("lib"));
    EXPECT_EQ(static_cast<DirCreateTaskSpecification *>(list.tasks[1])->path, inst("plugins/p"));
    // Creating plugins/p records plugins first and then plugins/p, so a rollback from the end
    // removes the child before its parent.
    EXPECT_EQ(records(list.rollbackList, installDir).mid(0, 3),
              (QStringList{"2:lib", "2:plugins", "2:plugins/p"}));
    // Then comes one record for each replaced file.
    EXPECT_EQ(records(list.rollbackList, installDir).mid(3).size(), 4);
    EXPECT_EQ(log.lines.value(0), "Starting file updates");
    EXPECT_EQ(readFile(inst("plugins/p/q")), "Q");
}

TEST_F(ReplaceTest, WithAllFoldersPresentEachReplacementWeighsItsShare)
{
    QList<ReplaceEntry> replaces = {payload("a", "A", Payload::Plain),
                                    payload("b", "B", Payload::Plain)};
    FileReplaceListTaskSpecification list(&replaces, nullptr, &config, nullptr, 0.4);
    runTask(&list);
    EXPECT_EQ(list.state, TASK_FINISHED);
    // Without folder tasks, two replacements split 1 into 0.5 each.
    EXPECT_EQ(plan(list), (QStringList{"FileReplaceTaskSpecification 0.5",
                                       "FileReplaceTaskSpecification 0.5"}));

    QList<ReplaceEntry> none;
    FileReplaceListTaskSpecification empty(&none, nullptr, &config, nullptr, 0.4);
    MessageLog log(&empty);
    // An empty list finishes within execute() itself, having only logged its start.
    empty.execute();
    EXPECT_EQ(empty.state, TASK_FINISHED);
    EXPECT_EQ(log.lines, QStringList{"Starting file updates"});
}

TEST_F(ReplaceTest, AFailingReplacementRollsTheWholeStepBack)
{
    writeFile(inst("a"), "installed a");
    writeFile(inst("lib/b.so"), "installed b");
    QList<ReplaceEntry> replaces = {
        payload("a", "new a", Payload::Plain),
        payload("lib/b.so._lzma2_", "new b", Payload::Lzma2, "lib/b.so"),
        payload("new/c._lzma2_", "new c", Payload::Lzma2, "new/c"),
        payload("d", "new d", Payload::Plain)};
    // The third entry, in a folder that did not exist, fails its check after the first two were
    // installed.
    replaces[2].targetHash = sha512("not what the payload holds");
    const QMap<QString, QString> before = folderDigest(installDir);

    FileReplaceListTaskSpecification list(&replaces, nullptr, &config, nullptr, 0.4);
    MessageLog log(&list);
    runTask(&list);
    EXPECT_EQ(list.state, TASK_FAILED);
    EXPECT_TRUE(log.lines.contains("rolling back file updates"));
    EXPECT_TRUE(list.rollbackList.isEmpty());
    // a and lib/b.so have their installed content back, and new/ is gone again.
    EXPECT_EQ(folderDigest(installDir), before);
}

// A run killed during the installation leaves staged and kept files beside the installed ones;
// the next successful step removes those of every file the product ini names.
TEST_F(ReplaceTest, ASuccessfulStepLeavesNothingOfInterruptedRunsBesideTheProductsFiles)
{
    // The ini names a, lib/b.so as a target and lib/c.so as a patch target; x appears only under
    // [delete].
    writeFile(temp("hv3_client_linux_x86.ini"),
              "[base]\na=h::1\nlib/b.so._lzma2_=h::1::h::1::lib/b.so\n"
              "lib/b.so.1._patch_=h::1::h::1::lib/c.so\n[delete]\nx=1\n");
    writeFile(inst("a"), "installed a");
    // Removed: a dot, then the name of a file the ini installs, then .hv3new, .hv3old, or .hv3old
    // and a number, in that file's own folder.
    const QStringList stray = {".a.hv3new", ".a.hv3old", ".a.hv3old.3", "lib/.b.so.hv3new",
                               "lib/.c.so.hv3old.12"};
    // Kept: .x.hv3old because x is only deleted; .a.hv3oldx and .a.hv3old.3b for their suffixes;
    // lib/.a.hv3new because a lies in the top folder; and a plain hidden file.
    const QStringList kept = {".x.hv3old", ".a.hv3oldx", ".a.hv3old.3b", "lib/.a.hv3new",
                              ".hidden"};
    for (const QString &name : stray + kept)
        writeFile(inst(name), "left over");
    QList<ReplaceEntry> replaces = {payload("a", "new a", Payload::Plain)};
    FileReplaceListTaskSpecification list(&replaces, nullptr, &config, nullptr, 0.4);
    runTask(&list);

    EXPECT_EQ(list.state, TASK_FINISHED);
    // lib stays because it still holds the kept lib/.a.hv3new.
    QStringList expected = kept + QStringList{"a", "lib"};
    expected.sort();
    EXPECT_EQ(folderDigest(installDir).keys(), expected);
    EXPECT_EQ(readFile(inst("a")), "new a");
}

// Two replacements of one installed file would share its staged and kept copies, and a file
// named like another's staged or kept copy would be taken for a leftover of it: such a product
// ini is refused before the installation is touched.
struct CollisionCase
{
    const char *name;
    const char *ini; // the product ini's file groups; empty: none in the temporary folder
    QStringList keys;
    QStringList targets; // "" for a plain file
    const char *refusal;

    friend void PrintTo(const CollisionCase &c, std::ostream *os) { *os << c.name; }
};

// In SameFileTwice, a plain "a" and a packed entry targeting "a" collide. In
// StagedNameOfAnotherFile, lib/.x.hv3new is the staged name of lib/x, which the ini lists. In
// KeptNameOfAnotherFile, x counts even though it sits in another group, so .x.hv3old.2 is refused.
const CollisionCase collisionCases[] = {
    {"SameFileTwice",
     "",
     {"a", "b._lzma2_"},
     {"", "a"},
     "The product ini installs 'a' more than once"},
    {"SameFolderAndNameInAnotherGroup",
     "",
     {"lib/a.so", "lib/a.so"},
     {"", ""},
     "The product ini installs 'lib/a.so' more than once"},
    {"StagedNameOfAnotherFile",
     "[base]\nx=h::1\nlib/y._lzma2_=h::1::h::1::lib/.x.hv3new\n"
     "lib/x=h::1\n",
     {"lib/y._lzma2_"},
     {"lib/.x.hv3new"},
     "The product ini installs 'lib/.x.hv3new', a name the updater keeps for its own files"},
    {"KeptNameOfAnotherFile",
     "[base]\n.x.hv3old.2=h::1\n[other]\nx=h::1\n",
     {".x.hv3old.2"},
     {""},
     "The product ini installs '.x.hv3old.2', a name the updater keeps for its own files"},
};

class ReplaceCollisionTest : public ReplaceTest, public ::testing::WithParamInterface<CollisionCase>
{
};

TEST_P(ReplaceCollisionTest, IsRefusedBeforeAnythingChanges)
{
    const CollisionCase &c = GetParam();
    // An empty ini string writes no product ini, so only the replace entries themselves can
    // collide.
    if (*c.ini)
        writeFile(temp("hv3_client_linux_x86.ini"), c.ini);
    QList<ReplaceEntry> replaces;
    for (int i = 0; i < c.keys.size(); ++i) {
        // Each payload is 100000 bytes of a different letter.
        const QByteArray content(100000, char('m' + i));
        replaces << payload(c.keys[i], content,
                            c.targets[i].isEmpty() ? Payload::Plain : Payload::Lzma2, c.targets[i]);
        const QString installed = replaces.last().resolvedTargetName();
        writeFile(inst(installed), "installed " + installed.toUtf8());
    }
    // x and lib/x, which the ini cases name, are installed so the snapshot covers them too.
    writeFile(inst("x"), "installed x");
    writeFile(inst("lib/x"), "installed lib/x");
    const QMap<QString, QString> before = folderDigest(installDir);

    FileReplaceListTaskSpecification list(&replaces, nullptr, &config, nullptr, 0.4);
    MessageLog log(&list);
    runTask(&list);

    EXPECT_EQ(list.state, TASK_FAILED);
    EXPECT_EQ(log.lines, (QStringList{"Starting file updates", c.refusal}));
    // The refusal comes before any subtask is created.
    EXPECT_TRUE(list.tasks.isEmpty());
    EXPECT_EQ(folderDigest(installDir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceCollisionTest, ::testing::ValuesIn(collisionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the updater step

class SelfUnzipTest : public ReplaceTest
{
public:
    void SetUp() override
    {
        ReplaceTest::SetUp();
        config.isClientUpdate = false;
        // The version, the temporary and install folders and the type are given to
        // UpdateIniData::modify; the handover test reads them back from the temporary update.ini.
        ASSERT_TRUE(UpdateIniData::modify(7, tempDir, installDir, "update_linux_x86"));
        // Two updater translations and a Qt one are installed, and the temporary folder already
        // holds update_fr.qm.
        writeFile(inst("translations/update_de.qm"), "de");
        writeFile(inst("translations/update_fr.qm"), "fr");
        writeFile(inst("translations/qt_de.qm"), "qt");
        writeFile(temp("translations/update_fr.qm"), "already there");
    }
};

TEST_F(SelfUnzipTest, CompletesTheNewUpdaterInTheTemporaryFolderAndHandsTheSessionOver)
{
    writeFile(inst("lib/libQt5Core.so.5"), "installed core");
    QList<ReplaceEntry> replaces = {
        payload("update", "new updater", Payload::Plain),
        payload("lib/libQt5Core.so.5._lzma2_", "new core", Payload::Lzma2, "lib/libQt5Core.so.5"),
        payload("plugins/libqjpeg.so.gz", "new jpeg", Payload::Gzip, "plugins/libqjpeg.so"),
        payload("README._lzma2_", "new readme", Payload::Lzma2, "README")};
    // The plain "update" payload stays where it was downloaded and only has to gain executable
    // permissions.
    QFile::setPermissions(temp("update"), plainPermissions);
    UpdateSelfUnzipTaskSpecification task(&replaces, &config, nullptr, 0.4);
    qreal highest = 0;
    QObject::connect(&task, &TaskSpecification::updateProgress,
                     [&](qreal done) { highest = qMax(highest, done); });
    runTask(&task);

    EXPECT_EQ(task.state, TASK_FINISHED);
    // Only the packed entries get subtasks, each unpacking into the temporary folder; the plain
    // "update" gets none.
    EXPECT_EQ(plan(task), (QStringList{"FileUnpackTaskSpecification_lzma2 1",
                                       "FileUnpackTaskSpecification_zip 1",
                                       "FileUnpackTaskSpecification_lzma2 1"}));
    // Each subtask weighs 1.0, so the progress overshoots until the end sets it to the weight.
    EXPECT_DOUBLE_EQ(highest, 1.2);
    // 1.2 is three subtasks of weight 1 times the task's 0.4.
    EXPECT_DOUBLE_EQ(task.doneFrac, 0.4);
    EXPECT_EQ(readFile(temp("lib/libQt5Core.so.5")), "new core");
    EXPECT_EQ(readFile(temp("plugins/libqjpeg.so")), "new jpeg");
    EXPECT_EQ(readFile(temp("README")), "new readme");
    // The installed library is left alone: the new updater is completed beside the download.
    EXPECT_EQ(readFile(inst("lib/libQt5Core.so.5")), "installed core");
    EXPECT_EQ(QFileInfo(temp("update")).permissions() & permissionBits,
              FileReplaceTaskSpecification::executablePermissions);
    QSettings handedOver(temp("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(handedOver.value("current/version").toInt(), 7);
    EXPECT_EQ(handedOver.value("current/dir").toString(), tempDir);
    EXPECT_EQ(handedOver.value("current/hv3dir").toString(), installDir);
    EXPECT_EQ(handedOver.value("current/type").toString(), "client_linux_x86");
    // Updater translations missing from the temporary folder are copied, the one already there is
    // kept, and the Qt one is not copied.
    EXPECT_EQ(readFile(temp("translations/update_de.qm")), "de");
    EXPECT_EQ(readFile(temp("translations/update_fr.qm")), "already there");
    EXPECT_FALSE(QFileInfo::exists(temp("translations/qt_de.qm")));
}

TEST_F(SelfUnzipTest, AFailedUnpackStillHandsOverButFailsTheTask)
{
    QList<ReplaceEntry> replaces = {payload("update", "new updater", Payload::Plain),
                                    payload("README._lzma2_", "r", Payload::Lzma2, "README")};
    // Overwriting the packed payload makes its unpack fail.
    writeFile(temp("README._lzma2_"), "damaged");
    UpdateSelfUnzipTaskSpecification task(&replaces, &config, nullptr, 0.4);
    MessageLog log(&task);
    runTask(&task);
    EXPECT_EQ(task.state, TASK_FAILED);
    EXPECT_EQ(log.lines, QStringList{"Could not unpack '" + temp("README._lzma2_") + "' to '" +
                                     temp("README") + "'"});
    // The failure still leaves the handover ini and the translations in place.
    EXPECT_TRUE(QFileInfo::exists(temp("update.ini")));
    EXPECT_EQ(readFile(temp("translations/update_de.qm")), "de");
}

TEST_F(SelfUnzipTest, AnUnwritableTemporaryUpdateIniFailsTheTaskWithItsError)
{
    // A folder where update.ini should be makes its write fail.
    QDir().mkpath(temp("update.ini"));
    QList<ReplaceEntry> replaces;
    UpdateSelfUnzipTaskSpecification task(&replaces, &config, nullptr, 0.4);
    QStringList errors;
    QObject::connect(&task, &TaskSpecification::error, [&](const QString &e) { errors << e; });
    runTask(&task);
    EXPECT_EQ(task.state, TASK_FAILED);
    EXPECT_EQ(errors, QStringList{"Failed to write temp update.ini. The updater does not seem to "
                                  "have the required write permissions."});
    // Once the write has failed, no translations are copied.
    EXPECT_FALSE(QFileInfo::exists(temp("translations/update_de.qm")));
}

} // namespace
