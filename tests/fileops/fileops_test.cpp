/*
 * Exercises the installer's file tasks: folder creation, deletion, renaming, list deletion and
 * copying. Each runs against a scratch installation folder from ScratchTest, with inst() naming
 * paths inside it and temp() paths outside. Tasks are built with a rollback list where they take
 * one, then executed. They are judged by their state, the lines a MessageLog caught, the records
 * they appended and a digest of the folder. The Step class chains several tasks and rolls the
 * whole list back on failure, so an installation can be checked to come back byte-identical. The
 * last tests run copy_child as a separate process and kill it mid-copy, using a FIFO or a
 * preloaded library to stall it at a chosen moment.
 */
#include "composedtaskspecification.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "taskfixture.h"

#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hv3test;

namespace {

// Longer than a file name may be: creating a folder of this name always fails, even as root.
const QString tooLong = QString(300, QLatin1Char('n'));

// Renders each record as its op number, a colon and its path, so a whole list compares in one
// EXPECT_EQ; path2 is left out, and only the rename test checks it directly.
QStringList recordPaths(const RollbackDataList &list)
{
    QStringList paths;
    for (const RollbackData &record : list)
        paths << QString::number(record.op) + ":" + record.path;
    return paths;
}

class FileOpsTest : public ScratchTest
{
};

// Folder creation: one case per outcome.
struct DirCase
{
    const char *name;
    // An empty string skips this set-up step, because the test only looks at its first character.
    const char *existing;   // folder below the installation folder made beforehand, or ""
    const char *occupiedBy; // file below the installation folder made beforehand, or ""
    QString path;           // "@/" stands for the installation folder
    // The TASK_ state the task must end in.
    int state;
    QString message;     // "@/" likewise; "" for none
    QStringList records; // "2:@/..." likewise
};

class DirCreateTest : public FileOpsTest, public ::testing::WithParamInterface<DirCase>
{
public:
    // Replaces every "@/" with the installation folder and a slash, so "@/a/b" becomes installDir
    // + "/a/b"; text without "@/", as in the bare-name case, stays relative.
    QString expand(QString text) const { return text.replace("@/", installDir + "/"); }
};

TEST_P(DirCreateTest, CreatesMissingLevelsAndRecordsThemParentsFirst)
{
    const DirCase &c = GetParam();
    if (*c.existing)
        QDir().mkpath(inst(c.existing));
    if (*c.occupiedBy)
        writeFile(inst(c.occupiedBy), "file");
    RollbackDataList records;
    DirCreateTaskSpecification task(expand(c.path), &records, nullptr, 1.0);
    // The log is attached before execute so that it sees every message the task sends.
    MessageLog log(&task);
    task.execute();

    EXPECT_EQ(task.state, c.state);
    EXPECT_EQ(log.lines, c.message.isEmpty() ? QStringList() : QStringList{expand(c.message)});
    QStringList expected;
    for (const QString &record : c.records)
        expected << expand(record);
    // Order matters: the records must list the created levels from the outermost one down.
    EXPECT_EQ(recordPaths(records), expected);
}

// Exists creates nothing and records nothing, and TwoLevelsBelowExisting records b before c.
// PartialParentsKept shows that a/b, created before the too-long level failed, stays on disk with
// its record. A file in the way fails both as the target itself and as a parent, with different
// messages.
const DirCase dirCases[] = {
    {"Exists", "a", "", "@/a", TASK_FINISHED, "", {}},
    {"TwoLevelsBelowExisting", "a", "", "@/a/b/c", TASK_FINISHED, "", {"2:@/a/b", "2:@/a/b/c"}},
    {"OccupiedByFile",
     "",
     "f",
     "@/f",
     TASK_FAILED,
     "Could not create dir '@/f' because it already exists and is not a dir",
     {}},
    {"ParentIsAFile", "", "f", "@/f/x/y", TASK_FAILED, "unable to create dir @/f/x", {}},
    {"BareName",
     "",
     "",
     "hv3-bare-folder-name",
     TASK_FAILED,
     "Could not create dir hv3-bare-folder-name",
     {}},
    {"ParentCannotBeCreated",
     "",
     "",
     "@/" + tooLong + "/b",
     TASK_FAILED,
     "unable to create dir @/" + tooLong,
     {}},
    {"PartialParentsKept",
     "a",
     "",
     "@/a/b/" + tooLong,
     TASK_FAILED,
     "unable to create dir @/a/b/" + tooLong,
     {"2:@/a/b"}},
};

// Names each instance after the case's name field, such as Cases/DirCreateTest.Exists.
INSTANTIATE_TEST_SUITE_P(Cases, DirCreateTest, ::testing::ValuesIn(dirCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileOpsTest, DeleteHandlesFilesFoldersAndMissingPaths)
{
    struct Case
    {
        const char *name;
        bool mustSucceed;
        bool recursive;
        int state;
        const char *message; // "%1" = the path
        bool gone;
    };
    // Without mustSucceed a missing path finishes quietly; with it the task fails. A non-empty
    // folder is left standing and unlogged unless recursive is set. A plain file is deleted with
    // recursive set and is logged as a file.
    const Case cases[] = {
        {"missing", false, false, TASK_FINISHED, "", true},
        {"missing", true, false, TASK_FAILED, "Could not delete '%1'", true},
        {"full", false, false, TASK_FINISHED, "", false},
        {"full", false, true, TASK_FINISHED, "Recursively deleted directory '%1'", true},
        {"file", false, true, TASK_FINISHED, "Deleted file '%1'", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mustSucceed ? " must" : "") +
                     (c.recursive ? " recursive" : ""));
        // Both files are rewritten on each pass because earlier cases delete them.
        writeFile(inst("full/inner/x"), "x");
        writeFile(inst("file"), "f");
        FileDeleteTaskSpecification task(c.mustSucceed, inst(c.name), c.recursive, nullptr, 1.0);
        MessageLog log(&task);
        task.execute();
        EXPECT_EQ(task.state, c.state);
        const QString message = QString(c.message).arg(inst(c.name));
        EXPECT_EQ(log.lines, message.isEmpty() ? QStringList() : QStringList{message});
        // gone also holds for the missing cases, where nothing existed to begin with.
        EXPECT_EQ(!QFileInfo::exists(inst(c.name)), c.gone);
    }
}

// A link in the installation to a folder elsewhere (a data folder moved to another disk): the
// delete takes the link away and leaves what it points to.
TEST_F(FileOpsTest, DeleteOfALinkToAFolderRemovesTheLinkOnly)
{
    // The link is made anew on each pass; the ASSERT on QFile::link would also fail if the first
    // pass had left the link behind.
    for (bool recursive : {true, false}) {
        SCOPED_TRACE(recursive ? "recursive" : "not recursive");
        writeFile(root + "/elsewhere/data/kept", "kept");
        ASSERT_TRUE(QFile::link(root + "/elsewhere/data", inst("data")));
        FileDeleteTaskSpecification task(true, inst("data"), recursive, nullptr, 1.0);
        MessageLog log(&task);
        task.execute();
        EXPECT_EQ(task.state, TASK_FINISHED);
        // Both modes log it as a file, not a folder, because the link itself is what goes.
        EXPECT_EQ(log.lines, QStringList{"Deleted file '" + inst("data") + "'"});
        EXPECT_FALSE(QFileInfo(inst("data")).isSymLink());
        // The target's content must be untouched even in recursive mode.
        EXPECT_EQ(readFile(root + "/elsewhere/data/kept"), "kept");
    }
}

TEST_F(FileOpsTest, DeletingAnEmptyFolderRemovesTheEmptyFoldersAboveIt)
{
    // keep holds the installation folder non-empty, so the emptied parents x/y and x go while the
    // installation folder itself stays.
    writeFile(inst("keep"), "k");
    QDir().mkpath(inst("x/y/z"));
    FileDeleteTaskSpecification task(true, inst("x/y/z"), false, nullptr, 1.0);
    MessageLog log(&task);
    task.execute();
    EXPECT_EQ(task.state, TASK_FINISHED);
    // Only the named folder is logged; the parents removed above it are not.
    EXPECT_EQ(log.lines, QStringList{"Deleted directory '" + inst("x/y/z") + "'"});
    EXPECT_FALSE(QFileInfo::exists(inst("x")));
    EXPECT_TRUE(QFileInfo::exists(inst("keep")));
}

TEST_F(FileOpsTest, RenameRecordsTheMoveAndRefusesATakenName)
{
    writeFile(inst("a"), "a");
    writeFile(inst("taken"), "t");
    RollbackDataList records;
    // The missing folder sub is created for the move; the record stores the new path in path and
    // the old one in path2.
    FileRenameTaskSpecification move(inst("a"), inst("sub/b"), &records, nullptr, 1.0);
    move.execute();
    EXPECT_EQ(move.state, TASK_FINISHED);
    EXPECT_EQ(readFile(inst("sub/b")), "a");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].op, FILE_RENAME);
    EXPECT_EQ(records[0].path, inst("sub/b"));
    EXPECT_EQ(records[0].path2, inst("a"));

    FileRenameTaskSpecification clash(inst("sub/b"), inst("taken"), &records, nullptr, 1.0);
    MessageLog log(&clash);
    clash.execute();
    EXPECT_EQ(clash.state, TASK_FAILED);
    EXPECT_EQ(log.lines,
              QStringList{"Could not rename '" + inst("sub/b") + "' to '" + inst("taken") + "'"});
    // A refused rename adds no record.
    EXPECT_EQ(records.size(), 1);
}

TEST_F(FileOpsTest, DeleteListRunsItsEntriesBelowTheInstallation)
{
    QList<DeleteEntry> deletes;
    // An empty list still logs its opening line and finishes.
    FileDeleteListTaskSpecification empty(&deletes, &config, nullptr, 0.05);
    MessageLog emptyLog(&empty);
    empty.execute();
    EXPECT_EQ(empty.state, TASK_FINISHED);
    EXPECT_EQ(emptyLog.lines, QStringList{"Starting deleting files"});

    writeFile(inst("tree/a/b"), "b");
    writeFile(inst("plain"), "p");
    // Each entry is a name below the installation folder and a recursive flag; an absent entry
    // neither logs nor fails the list.
    deletes = {{"tree", true}, {"plain", false}, {"absent", false}};
    FileDeleteListTaskSpecification list(&deletes, &config, nullptr, 0.05);
    MessageLog log(&list);
    runTask(&list);
    EXPECT_EQ(list.state, TASK_FINISHED);
    EXPECT_EQ(log.lines, (QStringList{"Starting deleting files",
                                      "Recursively deleted directory '" + inst("tree") + "'",
                                      "Deleted file '" + inst("plain") + "'"}));
    // An empty digest means tree went with its subfolders and plain went too.
    EXPECT_EQ(folderDigest(installDir), (QMap<QString, QString>()));
}

TEST_F(FileOpsTest, CopyOntoAnExistingFileReplacesItAndUndoRestoresItByteExact)
{
    // The length is given so that the embedded NUL and the 0xff byte stay part of the content,
    // which checks that the restore copies raw bytes.
    const QByteArray earlier("earlier\0bytes\xff", 14);
    writeFile(inst("bin/tool"), earlier);
    // Unusual permissions let the check after rollback show that they were restored too.
    QFile::setPermissions(inst("bin/tool"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther);
    writeFile(temp("tool"), "new tool");
    RollbackDataList records;
    FileCopyTaskSpecification copy(&records, temp("tool"), inst("bin/tool"), nullptr, 1.0);
    runTask(&copy);

    EXPECT_EQ(copy.state, TASK_FINISHED);
    EXPECT_EQ(readFile(inst("bin/tool")), "new tool");
    ASSERT_EQ(records.size(), 1);
    // Replacing an existing file is still recorded as FILE_CREATE with no second path, yet the
    // rollback below still brings the earlier content back.
    EXPECT_EQ(records[0].op, FILE_CREATE);
    EXPECT_EQ(records[0].path, inst("bin/tool"));
    EXPECT_TRUE(records[0].path2.isEmpty());

    EXPECT_TRUE(records.rollback(nullptr));
    EXPECT_EQ(readFile(inst("bin/tool")), earlier);
    // 0x7077 keeps Qt's owner, group and other bits and drops the user bits, which Qt derives from
    // the running user; the group must come back with no rights.
    EXPECT_EQ(QFileInfo(inst("bin/tool")).permissions() & 0x7077,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther);
    // Only tool remains in bin, so the rollback leaves no kept copy or staging file in the digest.
    EXPECT_EQ(folderDigest(inst("bin")).keys(), QStringList{"tool"});
}

TEST_F(FileOpsTest, CopyOfANewFileIsRemovedByTheUndo)
{
    writeFile(temp("f"), "content");
    RollbackDataList records;
    FileCopyTaskSpecification copy(&records, temp("f"), inst("f"), nullptr, 1.0);
    runTask(&copy);
    EXPECT_EQ(readFile(inst("f")), "content");
    EXPECT_TRUE(records.rollback(nullptr));
    // Rolling back a copy onto a new name removes the file, which leaves the installation folder
    // empty.
    EXPECT_EQ(folderDigest(installDir), (QMap<QString, QString>()));
}

// The source's name holds "%1", which must stay as it is in the message.
TEST_F(FileOpsTest, CopyFromAMissingSourceFailsAndLeavesTheDestination)
{
    writeFile(inst("f"), "installed");
    RollbackDataList records;
    FileCopyTaskSpecification copy(&records, temp("missing%1"), inst("f"), nullptr, 1.0);
    MessageLog log(&copy);
    runTask(&copy);
    EXPECT_EQ(copy.state, TASK_FAILED);
    EXPECT_EQ(log.lines,
              QStringList{"Could not copy '" + temp("missing%1") + "' to '" + inst("f") + "'"});
    // A failed copy adds no record, and the digest shows no entry besides the untouched
    // destination.
    EXPECT_TRUE(records.isEmpty());
    EXPECT_EQ(folderDigest(installDir).keys(), QStringList{"f"});
    EXPECT_EQ(readFile(inst("f")), "installed");
}

TEST_F(FileOpsTest, CopyWithoutRollbackListRecordsNothingAndKeepsNoEarlierFile)
{
    writeFile(inst("f"), "old");
    writeFile(temp("f"), "new");
    // Without a list nothing can be undone, so no copy of the old file is kept; the digest shows f
    // with the new content and nothing else.
    FileCopyTaskSpecification copy(nullptr, temp("f"), inst("f"), nullptr, 1.0);
    runTask(&copy);
    EXPECT_EQ(copy.state, TASK_FINISHED);
    EXPECT_EQ(folderDigest(installDir), (QMap<QString, QString>{{"f", sha512("new")}}));
}

// An installation step in miniature: undo on failure, drop the kept files on success.
class Step : public ComposedTaskSpecification
{
public:
    Step() : ComposedTaskSpecification(2, 1.0, nullptr) {}
    RollbackDataList records;
    // execute only starts the subtasks; the verdict is made in subtasksDone.
    void execute() override { startSubTasks(); }
    void subtasksDone() override
    {
        // On success the kept earlier files are dropped; on any other result the whole list is
        // rolled back.
        if (subTaskResultState() == TASK_FINISHED)
            records.discardBackups();
        else
            records.rollback(this);
        // The base handler is called after the undo or cleanup, so the step ends only once the
        // folder is settled.
        ComposedTaskSpecification::subtasksDone();
    }
};

TEST_F(FileOpsTest, FailedStepLeavesTheInstallationByteIdentical)
{
    // Both passes share the same set-up, and only the last copy's source differs. A missing source
    // makes that copy, and so the step, fail after four tasks have already changed the folder.
    for (bool failing : {true, false}) {
        SCOPED_TRACE(failing ? "failing step" : "successful step");
        // Each pass starts from an empty installation folder so that the first pass's results do
        // not carry over.
        QDir(installDir).removeRecursively();
        writeFile(inst("a"), "installed a");
        writeFile(inst("lib/b.so"), "installed b");
        writeFile(temp("a"), "new a");
        writeFile(temp("b.so"), "new b");
        writeFile(temp("c"), "new c");
        const QMap<QString, QString> before = folderDigest(installDir);

        Step step;
        step.addSubTask(
            new DirCreateTaskSpecification(inst("new/deep"), &step.records, &step, 0.1));
        step.addSubTask(
            new FileCopyTaskSpecification(&step.records, temp("a"), inst("a"), &step, 0.2));
        step.addSubTask(new FileCopyTaskSpecification(&step.records, temp("b.so"), inst("lib/b.so"),
                                                      &step, 0.2));
        step.addSubTask(new FileCopyTaskSpecification(&step.records, temp("c"), inst("new/deep/c"),
                                                      &step, 0.2));
        step.addSubTask(new FileCopyTaskSpecification(
            &step.records, temp(failing ? "missing" : "c"), inst("last"), &step, 0.3));
        runTask(&step);

        if (failing) {
            EXPECT_EQ(step.state, TASK_FAILED);
            // The folder creation, the two replacements and the new file must all be undone for
            // the digest to match.
            EXPECT_EQ(folderDigest(installDir), before);
        } else {
            EXPECT_EQ(step.state, TASK_FINISHED);
            EXPECT_EQ(folderDigest(installDir),
                      (QMap<QString, QString>{{"a", sha512("new a")},
                                              {"lib", "dir"},
                                              {"lib/b.so", sha512("new b")},
                                              {"new", "dir"},
                                              {"new/deep", "dir"},
                                              {"new/deep/c", sha512("new c")},
                                              {"last", sha512("new c")}}));
        }
    }
}

// Opens the writing end of a FIFO once the child has opened its reading end.
int openFifoForWriting(const QString &path)
{
    // encodeName gives the path in the file system's encoding for the POSIX calls.
    const QByteArray name = QFile::encodeName(path);
    QDeadlineTimer guard(60000);
    while (!guard.hasExpired()) {
        // With O_NONBLOCK, opening a FIFO for writing fails while no process has it open for
        // reading, so the loop polls until the child has opened it.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            // Blocking mode was switched back on just before this, so the writes below wait for
            // the child to read.
            return fd;
        }
        QThread::msleep(5);
    }
    // Returns -1 after 60 seconds without a reader.
    return -1;
}

TEST_F(FileOpsTest, CopyKilledInTheMiddleLeavesTheEarlierFileAndACompleteCopyTheNewOne)
{
    const QByteArray earlier = "earlier installed content";
    // This is 1 MiB, written once before the kill and twice in the completed pass.
    const QByteArray half(1 << 20, 'n');
    writeFile(inst("big"), earlier);
    // The FIFO is the copy's source, so the test decides how much data the child has and when its
    // input ends.
    ASSERT_EQ(::mkfifo(QFile::encodeName(temp("fifo")).constData(), 0600), 0);

    for (bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "completed");
        QProcess child;
        child.start(COPY_CHILD, {temp("fifo"), inst("big")});
        ASSERT_TRUE(child.waitForStarted());
        const int fd = openFifoForWriting(temp("fifo"));
        ASSERT_GE(fd, 0);
        // The write blocks until the child has taken in the whole megabyte.
        ASSERT_EQ(::write(fd, half.constData(), half.size()), half.size());
        if (kill) {
            // Wait until the copy has written part of the data, then end it the hard way.
            const QString staging = SlowFileOpFunc::stagingPath(inst("big"));
            QDeadlineTimer guard(60000);
            // Waits, for at most 60 seconds, until the staging file has content, so the kill lands
            // mid-copy.
            while (QFileInfo(staging).size() == 0 && !guard.hasExpired())
                QThread::msleep(5);
            ASSERT_GT(QFileInfo(staging).size(), 0);
            child.kill();
            child.waitForFinished();
            ::close(fd);
            // The destination still holds the earlier content, because the copy writes to the
            // staging file and not over the installed one.
            EXPECT_EQ(readFile(inst("big")), earlier);
        } else {
            // The second half, followed by closing the FIFO, gives the child its end of input, so
            // its copy completes.
            ASSERT_EQ(::write(fd, half.constData(), half.size()), half.size());
            ::close(fd);
            ASSERT_TRUE(child.waitForFinished());
            EXPECT_EQ(child.exitCode(), 0);
            EXPECT_EQ(readFile(inst("big")), half + half);
            // Only big is listed, so the finished copy leaves no staging or kept file in the
            // digest.
            EXPECT_EQ(folderDigest(installDir).keys(), QStringList{"big"});
        }
    }
}

// Without hard links the earlier file is kept by a full copy. A copy killed while it keeps a
// large earlier file leaves nothing in the folder that the sweep after the next successful step
// does not remove.
TEST_F(FileOpsTest, CopyKilledWhileKeepingTheEarlierFileLeavesOnlyWhatTheSweepRemoves)
{
    // The earlier file is 8 MiB, large enough that keeping it by a full copy takes long enough to
    // be caught.
    const QByteArray earlier(8 << 20, 'e');
    writeFile(inst("big"), earlier);
    writeFile(temp("new"), "new content");

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // NO_HARD_LINKS is preloaded into the child so that hard links fail and the earlier file is
    // kept by copying.
    environment.insert("LD_PRELOAD", NO_HARD_LINKS);
    // A sanitizer runtime would otherwise insist on being loaded first.
    environment.insert("ASAN_OPTIONS", "verify_asan_link_order=0");
    child.setProcessEnvironment(environment);
    child.start(COPY_CHILD, {temp("new"), inst("big")});
    ASSERT_TRUE(child.waitForStarted());
    // The copy of the earlier file is the entry that is neither the installed nor the staged one.
    const auto keeping = [&] {
        const QFileInfoList entries =
            QDir(installDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries)
            if (entry.fileName() != "big" && entry.fileName() != ".big.hv3new" && entry.size() > 0)
                return true;
        return false;
    };
    // The kill comes while the kept copy is being written.
    ASSERT_TRUE(waitUntil(keeping, 60000));
    child.kill();
    child.waitForFinished();

    // removeLeftovers gets the names still in use, here big, and must clear the partial kept copy
    // and anything else the killed child left behind.
    SlowFileOpSpecification::removeLeftovers(installDir, {"big"});
    EXPECT_EQ(folderDigest(installDir).keys(), QStringList{"big"});
    // big must still hold the earlier bytes.
    EXPECT_EQ(sha512(readFile(inst("big"))), sha512(earlier));
}

// The copy loop the copy and the keeping of an earlier file share: it goes on from where the
// input stands, over more than one buffer, and reports a write that does not go through.
TEST_F(FileOpsTest, CopyContentsCopiesTheRestOfTheInputAndReportsAFailedWrite)
{
    QByteArray content;
    // The pattern varies from byte to byte, so a misplaced or repeated buffer would show in the
    // comparison.
    for (int i = 0; i < 200000; ++i)
        content.append(char(i * 7 + i / 251));
    writeFile(temp("in"), content);
    QFile in(temp("in"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // Starting at offset 5 checks that copyContents reads from where the input stands, so the
    // output must equal content.mid(5).
    ASSERT_TRUE(in.seek(5));
    QFile out(temp("out"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    EXPECT_TRUE(SlowFileOpFunc::copyContents(in, out));
    out.close();
    EXPECT_EQ(readFile(temp("out")), content.mid(5));

    ASSERT_TRUE(in.seek(0));
    QFile readOnly(temp("out"));
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    // The output is opened read-only, so every write fails and copyContents must return false.
    EXPECT_FALSE(SlowFileOpFunc::copyContents(in, readOnly));
}

} // namespace
