/*
 * Checks how RollbackDataList undoes the records of an installation step in a scratch install
 * folder. Tests append records of created folders, created files, renames and files with a kept
 * earlier copy. They undo them through undo(), which collects the warnings rollback() emits on a
 * Reporter. Then they check the result, the warnings, the emptied list and the files left on disk.
 */
#include "rollback.h"
#include "taskfixture.h"

#include <QObject>

#include <functional>

using namespace hv3test;

namespace {

// An object with a message signal to hand to rollback(); undo() connects to that signal to collect
// each warning.
class Reporter : public QObject
{
    Q_OBJECT
signals:
    void message(QString text);
};

struct RollbackRun
{
    QStringList messages;
    bool result = false;
};

// The reporter and its connection live only for this call, so each undo starts with none of the
// warnings of an earlier one.
RollbackRun undo(RollbackDataList &list)
{
    Reporter reporter;
    RollbackRun run;
    QObject::connect(&reporter, &Reporter::message, [&](const QString &m) { run.messages << m; });
    run.result = list.rollback(&reporter);
    return run;
}

class RollbackTest : public ScratchTest
{
};

TEST_F(RollbackTest, EmptyListSucceedsSilently)
{
    RollbackDataList list;
    const RollbackRun run = undo(list);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.messages.isEmpty());
}

// The folder is recorded before the file in it and can only be removed once the file is gone, so
// this success shows that records are undone from last to first.
TEST_F(RollbackTest, FolderAndNewFileAreUndoneFileFirst)
{
    QDir().mkdir(inst("d"));
    writeFile(inst("d/f"), "new");
    RollbackDataList list;
    list.append(RollbackData(DIR_CREATE, inst("d")));
    list.append(RollbackData(FILE_CREATE, inst("d/f")));

    const RollbackRun run = undo(list);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.messages.isEmpty());
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(inst("d")));
}

// The second constructor argument is the name before the rename and the third the name after it,
// as path2 and path in the append test show.
TEST_F(RollbackTest, RenameIsMovedBack)
{
    writeFile(inst("new"), "x");
    RollbackDataList list;
    list.append(RollbackData(FILE_RENAME, inst("old"), inst("new")));
    EXPECT_TRUE(undo(list).result);
    EXPECT_EQ(readFile(inst("old")), "x");
    EXPECT_FALSE(QFileInfo::exists(inst("new")));
}

// Each case leaves one record that cannot be undone, between two that can.
struct FailCase
{
    const char *name;
    std::function<RollbackData(ScratchTest &)> setup;
    std::function<QString(ScratchTest &)> expected;
};

class RollbackFailTest : public RollbackTest, public ::testing::WithParamInterface<FailCase>
{
};

// One record fails in the middle, yet both neighbours are still undone: a failure stops nothing,
// leaves no record in the list and adds exactly one warning.
TEST_P(RollbackFailTest, WarnsTriesEveryRecordAndEmptiesTheList)
{
    writeFile(inst("first"), "1");
    writeFile(inst("last"), "2");
    RollbackDataList list;
    list.append(RollbackData(FILE_CREATE, inst("first")));
    list.append(GetParam().setup(*this));
    list.append(RollbackData(FILE_CREATE, inst("last")));

    const RollbackRun run = undo(list);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.messages, QStringList{GetParam().expected(*this)});
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(inst("first")));
    EXPECT_FALSE(QFileInfo::exists(inst("last")));
}

const FailCase failCases[] = {
    {"FolderHoldingUnrecordedFile",
     [](ScratchTest &t) {
         // The folder holds a file that no record names, so it cannot be removed.
         writeFile(t.installDir + "/d/stray", "s");
         return RollbackData(DIR_CREATE, t.installDir + "/d");
     },
     [](ScratchTest &t) { return "warning: rollback create dir " + t.installDir + "/d failed"; }},
    {"WrittenFileAlreadyGone",
     [](ScratchTest &t) { return RollbackData(FILE_CREATE, t.installDir + "/gone"); },
     [](ScratchTest &t) {
         return "warning: rollback create file " + t.installDir + "/gone failed";
     }},
    {"OldNameTakenMeanwhile",
     [](ScratchTest &t) {
         writeFile(t.installDir + "/old", "taken");
         writeFile(t.installDir + "/new", "moved");
         // Moving new back to old would replace the file now at old, and the rename is refused.
         return RollbackData(FILE_RENAME, t.installDir + "/old", t.installDir + "/new");
     },
     [](ScratchTest &t) {
         return "warning: rollback rename " + t.installDir + "/old to " + t.installDir +
                "/new failed";
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RollbackFailTest, ::testing::ValuesIn(failCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RollbackTest, TakenOldNameLeavesTheFileUnderItsNewName)
{
    writeFile(inst("old"), "taken");
    writeFile(inst("new"), "moved");
    RollbackDataList list;
    list.append(RollbackData(FILE_RENAME, inst("old"), inst("new")));
    undo(list);
    EXPECT_EQ(readFile(inst("old")), "taken");
    EXPECT_EQ(readFile(inst("new")), "moved");
}

// Without a reporter, or with one lacking the message signal, failures still make rollback()
// return false. The first call empties the list, so the second undoes only the folder record.
TEST_F(RollbackTest, NullReporterOrOneWithoutMessageSignalIsHarmless)
{
    RollbackDataList list;
    list.append(RollbackData(FILE_CREATE, inst("gone")));
    EXPECT_FALSE(list.rollback(nullptr));
    QObject plain;
    list.append(RollbackData(DIR_CREATE, inst("gone")));
    EXPECT_FALSE(list.rollback(&plain));
}

// += appends the other list's records in order. Appending an empty list changes nothing, and other
// keeps its own records.
TEST_F(RollbackTest, AppendingAListKeepsBothInOrder)
{
    RollbackDataList target;
    target.append(RollbackData(DIR_CREATE, "a"));
    RollbackDataList other;
    target += other;
    ASSERT_EQ(target.size(), 1);
    other.append(RollbackData(DIR_CREATE, "b"));
    other.append(RollbackData(FILE_RENAME, "c", "d"));
    target += other;
    ASSERT_EQ(target.size(), 3);
    EXPECT_EQ(target[0].path, "a");
    EXPECT_EQ(target[1].path, "b");
    EXPECT_EQ(target[2].path, "d");
    EXPECT_EQ(target[2].path2, "c");
    EXPECT_EQ(other.size(), 2);
}

// An overwritten file with its earlier content kept beside it.
RollbackDataList overwrittenFile(const ScratchTest &t)
{
    writeFile(t.inst("f"), "new content");
    writeFile(t.inst(".f.hv3old"), "earlier content");
    RollbackData record(FILE_CREATE, t.inst("f"));
    record.backupPath = t.inst(".f.hv3old");
    RollbackDataList list;
    list.append(record);
    return list;
}

TEST_F(RollbackTest, OverwrittenFileComesBackFromItsKeptCopy)
{
    RollbackDataList list = overwrittenFile(*this);
    EXPECT_TRUE(undo(list).result);
    EXPECT_EQ(readFile(inst("f")), "earlier content");
    EXPECT_FALSE(QFileInfo::exists(inst(".f.hv3old")));
}

// After discardBackups() the record still names the deleted copy: the undo fails and leaves the
// installed file as it is.
TEST_F(RollbackTest, AfterDiscardingTheKeptCopiesAnUndoKeepsTheInstalledFile)
{
    RollbackDataList list = overwrittenFile(*this);
    EXPECT_TRUE(list.discardBackups());
    EXPECT_FALSE(QFileInfo::exists(inst(".f.hv3old")));
    EXPECT_FALSE(undo(list).result);
    EXPECT_EQ(readFile(inst("f")), "new content");
}

} // namespace

#include "rollback_test.moc"
