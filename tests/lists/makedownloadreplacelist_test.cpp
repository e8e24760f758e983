/*
 * Tests the task that compiles a product ini into download, replace, delete and install-command
 * lists. Each test writes an ini into the session folder, runs the task through compile() and
 * compares its lists, messages and debug log as pipe-joined strings built by the show overloads.
 * Before each test, ListsTest puts a sentinel delete entry into out, so a failed compilation can
 * be shown to have handed nothing over. Parameterised suites cover files without keys, refused
 * patch lines, patch choice, delete codes and install-command values. Further tests cover the
 * updater step, release of the task while its job runs, equal results on one and eight pool
 * threads, and a run of the install-command, copy and delete tasks on the compiled lists.
 */
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "taskfixture.h"

#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QThreadPool>

#include <memory>
#include <sys/stat.h>

using namespace hv3test;

namespace {

// Each line the compilation refuses produces this warning once, filled with its section name; the
// tests count the warnings to tell how many lines were dropped.
const QString invalidLine = "Warning: product ini contains invalid line in section %1";

// Renders each download as group|name|hash|size. The size goes through its own arg call because it
// is a number, and the result compares as one QStringList that prints readably when an expectation
// fails.
QStringList show(const QList<DownloadEntry> &list)
{
    QStringList out;
    for (const DownloadEntry &d : list)
        out << QString("%1|%2|%3|%4").arg(d.group, d.name, d.hash).arg(d.size);
    return out;
}

// The three-string arg fills %1 to %3 in one pass, and each later single arg fills the lowest
// marker left, %4 then %5 and %6. A two-field plain line thus shows as a|f2||0||: empty target
// hash, size 0, and no target or patch name.
QStringList show(const QList<ReplaceEntry> &list)
{
    QStringList out;
    for (const ReplaceEntry &r : list)
        out << QString("%1|%2|%3|%4|%5|%6")
                   .arg(r.group, r.key, r.targetHash)
                   .arg(r.targetSize)
                   .arg(r.targetName, r.patchName);
    return out;
}

QStringList show(const QList<DeleteEntry> &list)
{
    QStringList out;
    for (const DeleteEntry &d : list)
        out << d.path + (d.isDir ? "|dir" : "|file");
    return out;
}

// Arguments are joined with spaces, so "a b" in an expectation means the two arguments a and b. A
// command with no arguments leaves the middle field empty, as in run.sh||required.
QStringList show(const QList<InstallCommand> &list)
{
    QStringList out;
    for (const InstallCommand &c : list)
        out << c.command + "|" + c.args.join(" ") + (c.required ? "|required" : "|optional");
    return out;
}

class ListsTest : public ScratchTest
{
public:
    void SetUp() override
    {
        ScratchTest::SetUp();
        // Every test starts with out holding this one delete entry. untouched() checks that it is
        // still the whole delete list, which is how failing compilations show they handed nothing
        // over.
        sentinel.deletes.append(DeleteEntry{"sentinel", false});
        out = sentinel;
    }

    // Writes the product ini; "{text}" stands for the SHA-512 of text.
    void ini(const QString &text)
    {
        QString expanded = text;
        // Each pass replaces the first {…} left and searches again from the start, so a={x}
        // becomes a= followed by sha512("x"). An opening brace with no closing one stays as
        // written.
        const QRegularExpression braces("\\{([^}]*)\\}");
        for (QRegularExpressionMatch m = braces.match(expanded); m.hasMatch();
             m = braces.match(expanded))
            expanded.replace(m.capturedStart(), m.capturedLength(), sha512(m.captured(1).toUtf8()));
        // The file name depends on isClientUpdate, so a test must set the flag before it writes
        // the ini.
        writeFile(temp(config.isClientUpdate ? "hv3_client_linux_x86.ini" : "update_linux_x86.ini"),
                  expanded.toUtf8());
    }

    // Compiles the product ini into `out`; true when the task finished.
    bool compile()
    {
        // out is not reset here: a test that compiles more than once clears it first, as
        // compileOnThreads does.
        MakeDownloadReplaceListTaskSpecification task(&config, &out, nullptr, 0.05);
        MessageLog log(&task);
        runTask(&task);
        messages = log.lines;
        EXPECT_TRUE(task.state == TASK_FINISHED || task.state == TASK_FAILED);
        return task.state == TASK_FINISHED;
    }

    // Only the delete lists are compared, since the sentinel sets nothing else.
    bool untouched() const { return show(out.deletes) == show(sentinel.deletes); }

    DownloadReplaceLists sentinel;
    DownloadReplaceLists out;
    QStringList messages;
};

// First message of each client-step compilation; the updater step logs its own heading instead.
const QString clientHeading = "Compiling download and replace list for client";

// --- files without usable keys

struct NoFilesCase
{
    const char *name;
    const char *text; // nullptr: no file at all
};

class NoFilesTest : public ListsTest, public ::testing::WithParamInterface<NoFilesCase>
{
};

TEST_P(NoFilesTest, FailsAndHandsNothingOver)
{
    if (GetParam().text)
        ini(GetParam().text);
    EXPECT_FALSE(compile());
    // Only the heading and one message appear, because the task stops before any list is made.
    EXPECT_EQ(messages, (QStringList{clientHeading, "No files in product ini"}));
    EXPECT_TRUE(untouched());
}

// GeneralSectionOnly shows that keys before the first section and keys under [General] count as no
// files. EmptyGroups shows that section headers without keys count as none either.
const NoFilesCase noFilesCases[] = {
    {"Missing", nullptr},
    {"Empty", ""},
    {"GeneralSectionOnly", "a=x::1\n[General]\nb=y::2\n"},
    {"EmptyGroups", "[base]\n[delete]\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoFilesTest, ::testing::ValuesIn(noFilesCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- bad patch lines stop everything

struct BadPatchCase
{
    const char *name;
    const char *group;
    const char *line;
};

class BadPatchTest : public ListsTest, public ::testing::WithParamInterface<BadPatchCase>
{
};

TEST_P(BadPatchTest, StopsTheCompilation)
{
    const BadPatchCase &c = GetParam();
    // A valid plain line comes first, so the failure comes from the patch line and not from an
    // empty file. Lines with a wrong field count are only skipped, but one refused patch line
    // fails the whole compilation, and its warning is the last message.
    ini(QString("[a]\nplain=h::1\n[%1]\n%2\n").arg(c.group, c.line));
    EXPECT_FALSE(compile());
    EXPECT_EQ(messages.last(), invalidLine.arg(c.group));
    EXPECT_TRUE(untouched());
}

// Patch keys end in _patch_ and take exactly five fields: patch hash, patch size, base hash, base
// size and target. A patch key in [delete], [preinstall] or [postinstall] is refused whatever its
// value. 9223372036854775808 is one past the largest signed 64-bit value, and 18446744073709551616
// is one past the largest unsigned one.
const BadPatchCase badPatchCases[] = {
    {"FourFields", "z", "p_patch_=h::1::b::2"},
    {"SixFields", "z", "p_patch_=h::1::b::2::t::x"},
    {"OneField", "z", "p_patch_=h"},
    {"InDelete", "delete", "p_patch_=2"},
    {"InPreinstall", "preinstall", "p_patch_=linux32"},
    {"InPostinstall", "postinstall", "p_patch_=linux32"},
    {"AbsoluteTarget", "z", "p_patch_=h::1::b::2::/etc/passwd"},
    {"TargetLeavesTheFolder", "z", "p_patch_=h::1::b::2::bin/../../x"},
    {"KeyLeavesTheFolder", "z", "..\\x_patch_=h::1::b::2::bin/app"},
    {"TargetIsTheFolderItself", "z", "p_patch_=h::1::b::2::./."},
    {"PatchSizeBeyondSigned64Bits", "z", "p_patch_=h::9223372036854775808::b::2::bin/app"},
    {"BaseSizeBeyond64Bits", "z", "p_patch_=h::1::b::18446744073709551616::bin/app"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadPatchTest, ::testing::ValuesIn(badPatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- ordinary lines

TEST_F(ListsTest, LinesOfOtherFieldCountsAreSkippedWithAWarning)
{
    // Plain lines with two or five fields are kept. f1, f3, f4 and f6 each give one warning and
    // are dropped, and the compilation still finishes.
    ini("[a]\n"
        "f1=h\n"
        "f2=h2::12\n"
        "f3=h::1::t\n"
        "f4=h::1::t::2\n"
        "f5=h5::15::t5::25::bin/f5\n"
        "f6=h::1::t::2::n::x\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(messages, (QStringList{clientHeading, invalidLine.arg("a"), invalidLine.arg("a"),
                                     invalidLine.arg("a"), invalidLine.arg("a")}));
    EXPECT_EQ(show(out.downloads), (QStringList{"a|f2|h2|12", "a|f5|h5|15"}));
    // f2 leaves the target fields empty. f5 carries its target hash, size and name, with no patch
    // name since no patch is listed.
    EXPECT_EQ(show(out.replaces), (QStringList{"a|f2||0||", "a|f5|t5|25|bin/f5|"}));
}

TEST_F(ListsTest, SizesThatDoNotFitAreInvalidLinesAndTextReadsAsZero)
{
    // big is one past the largest signed 64-bit size, and huge is beyond it. A target size of
    // 18446744073709551615 is refused too, although it fits in 64 unsigned bits. largest is kept
    // as given, and text, which holds no number at all, is kept with size 0.
    ini("[a]\n"
        "big=h::9223372036854775808\n"
        "huge=h::99999999999999999999\n"
        "largest=h::9223372036854775807\n"
        "target=h::1::t::18446744073709551615::bin/x\n"
        "text=h::abc\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(messages, (QStringList{clientHeading, invalidLine.arg("a"), invalidLine.arg("a"),
                                     invalidLine.arg("a")}));
    EXPECT_EQ(show(out.downloads), (QStringList{"a|largest|h|9223372036854775807", "a|text|h|0"}));
}

TEST_F(ListsTest, PathsOutsideTheFoldersAreRefused)
{
    // The file at root/outside matches the digests in the up line, so its refusal cannot come from
    // a hash mismatch.
    writeFile(root + "/outside", "outside");
    ini("[a]\n"
        "abs=h::1::t::2::/etc/passwd\n"
        "up={outside}::7::{outside}::7::../outside\n"
        "..\\up2=h::1\n"
        "ok=h::1\n"
        "self=h::1::t::2::.\n"
        "[delete]\n..\\outside=1\n.=2\n"
        "[preinstall]\n..\\run.sh=linux32\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(messages,
              (QStringList{clientHeading, invalidLine.arg("a"), invalidLine.arg("a"),
                           invalidLine.arg("a"), invalidLine.arg("a"), invalidLine.arg("delete"),
                           invalidLine.arg("delete"), invalidLine.arg("preinstall")}));
    EXPECT_EQ(show(out.replaces), QStringList{"a|ok||0||"});
    EXPECT_TRUE(out.deletes.isEmpty());
    EXPECT_TRUE(out.preinstall.isEmpty());
}

TEST_F(ListsTest, PlainFilesAreQueuedUnlessUpToDate)
{
    writeFile(inst("current"), "same");
    writeFile(inst("outdated"), "old");
    writeFile(inst("unsigned"), "x");
    // current is listed with its digest in capitals and still counts as up to date, so digests
    // compare without regard to case. unsigned, which has an empty digest, is queued although the
    // installed file exists.
    ini("[base]\n"
        "current=" +
        sha512("same").toUpper() +
        "::4\n"
        "missing={m}::1\n"
        "outdated={new}::3\n"
        "unsigned=::1\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.replaces),
              (QStringList{"base|missing||0||", "base|outdated||0||", "base|unsigned||0||"}));
    // current gives neither a replace entry nor a download.
    EXPECT_EQ(out.downloads.size(), 3);
    EXPECT_TRUE(out.deletes.isEmpty());
}

TEST_F(ListsTest, DownloadAlreadyPresentWithTheRightHashIsNotFetchedAgain)
{
    // A session copy that matches its listed digest is replaced but not fetched again. sub/bad
    // holds other bytes, so it is fetched.
    writeFile(temp("sub/good"), "good");
    writeFile(temp("sub/bad"), "truncated");
    ini("[g]\nsub/bad={bad}::3\nsub/good={good}::4\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.replaces), (QStringList{"g|sub/bad||0||", "g|sub/good||0||"}));
    EXPECT_EQ(show(out.downloads), QStringList{"g|sub/bad|" + sha512("bad") + "|3"});
}

TEST_F(ListsTest, InstalledFileThatCannotBeHashedLogsNoEarlierDigest)
{
    writeFile(inst("a"), "a");
    QDir().mkpath(inst("b")); // exists, but no file to hash
    // b exists as a folder, so it has a path but no content to hash.
    ini("[g]\na={a}::1\nb={b}::1\n");
    DebugCapture log;
    EXPECT_TRUE(compile());
    const QStringList checks = DebugCapture::take().filter("SHA512 check:");
    // Each check line shows the listed digest and then the installed one, in ini order. For b the
    // installed digest is empty and the check is false.
    EXPECT_EQ(checks, (QStringList{
                          QString("SHA512 check: \"%1\" \"%1\" => true").arg(sha512("a")),
                          QString("SHA512 check: \"%1\" \"\" => false").arg(sha512("b")),
                      }));
}

// A pipe where an installed file belongs holds no pool thread waiting for a writer: it
// is not up to date, so the file is fetched again.
TEST_F(ListsTest, InstalledPipeIsQueuedWithoutWaitingForIt)
{
    // 0600 lets the owner read and write the pipe. No writer is ever opened, so the compilation
    // would hang here if it waited for one.
    ASSERT_EQ(::mkfifo(QFile::encodeName(inst("app")).constData(), 0600), 0);
    ini("[g]\napp={app}::3\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.downloads), QStringList{"g|app|" + sha512("app") + "|3"});
}

// --- patch choice

struct PatchCase
{
    const char *name;
    QByteArray lines;  // patch lines of group "a"; @ stands for the installed file's hash
    QString download;  // expected download
    QString patchName; // expected patchName of the packed line
};

class PatchTest : public ListsTest, public ::testing::WithParamInterface<PatchCase>
{
};

TEST_P(PatchTest, ChoosesTheLatestKeyWhoseBaseMatches)
{
    // The installed bin/app holds v1, and the packed app._lzma2_ targets it with its own download
    // dh of 100 bytes. A patch for bin/app whose base digest is sha512("v1") is downloaded instead
    // and named in the replace entry's last field. That entry keeps the packed key and target
    // fields.
    writeFile(inst("bin/app"), "v1");
    ini("[a]\napp._lzma2_=dh::100::th::200::bin/app\n" + GetParam().lines);
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.downloads), QStringList{GetParam().download});
    EXPECT_EQ(show(out.replaces),
              QStringList{"a|app._lzma2_|th|200|bin/app|" + GetParam().patchName});
}

// In TwoMatchingLaterKeyWins both bases match, and p2, listed later, is chosen. In
// LaterMismatchEarlierMatches p2's base 00 differs from the installed digest, so p1 is taken. With
// no matching base, or with a patch for bin/other, the packed file is downloaded and patchName
// stays empty.
const PatchCase patchCases[] = {
    {"OneMatching", "p1_patch_=ph1::10::{v1}::2::bin/app\n", "a|p1_patch_|ph1|10", "p1_patch_"},
    {"TwoMatchingLaterKeyWins",
     "p1_patch_=ph1::10::{v1}::2::bin/app\np2_patch_=ph2::20::{v1}::2::bin/app\n",
     "a|p2_patch_|ph2|20", "p2_patch_"},
    {"LaterMismatchEarlierMatches",
     "p1_patch_=ph1::10::{v1}::2::bin/app\np2_patch_=ph2::20::00::2::bin/app\n",
     "a|p1_patch_|ph1|10", "p1_patch_"},
    {"NoBaseMatches", "p1_patch_=ph1::10::00::2::bin/app\n", "a|app._lzma2_|dh|100", ""},
    {"PatchForAnotherTarget", "p1_patch_=ph1::10::{v1}::2::bin/other\n", "a|app._lzma2_|dh|100",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, PatchTest, ::testing::ValuesIn(patchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListsTest, PatchOfAnotherGroupIsNotUsed)
{
    writeFile(inst("bin/app"), "v1");
    // The patch names bin/app with a matching base but sits in [b], so the [a] entry still gets no
    // patch. The patch line adds no replace entry of its own.
    ini("[a]\napp._lzma2_=dh::100::th::200::bin/app\n"
        "[b]\np_patch_=ph::10::{v1}::2::bin/app\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.replaces), QStringList{"a|app._lzma2_|th|200|bin/app|"});
}

TEST_F(ListsTest, PatchMapYieldsTheLatestAddedFirst)
{
    PatchMap map;
    // Two entries share target t. The third, under u, shows that values() returns only the entries
    // of the target asked for, with the one inserted last coming first.
    map.insert("t", PatchEntry{"g", "a_patch_", "", 0, "t", "", 0});
    map.insert("t", PatchEntry{"g", "b_patch_", "", 0, "t", "", 0});
    map.insert("u", PatchEntry{"g", "c_patch_", "", 0, "u", "", 0});
    const QList<PatchEntry> found = map.values("t");
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].key, "b_patch_");
    EXPECT_EQ(found[1].key, "a_patch_");
}

// --- deletions

struct DeleteCase
{
    const char *value;
    bool exists;
    const char *entry; // "" for none
};

class DeleteCodeTest : public ListsTest, public ::testing::WithParamInterface<DeleteCase>
{
};

TEST_P(DeleteCodeTest, CodeDecidesTheEntry)
{
    // The installed path exists only when the case says so; the code is the value after =.
    if (GetParam().exists)
        writeFile(inst("dir/victim"), "v");
    ini(QString("[delete]\ndir/victim=%1\n").arg(GetParam().value));
    EXPECT_TRUE(compile());
    const QString entry = GetParam().entry;
    EXPECT_EQ(show(out.deletes), entry.isEmpty() ? QStringList() : QStringList{entry});
}

// Traced through the cases: 1, 12, -3 and the non-number abc each give a file entry, 2 gives a
// folder entry, and 10, 11 and 13 give none. With nothing at the path, code 2 gives no entry
// either. A [delete] section alone is enough for the compilation to finish.
const DeleteCase deleteCases[] = {
    {"abc", true, "dir/victim|file"},
    {"1", true, "dir/victim|file"},
    {"2", true, "dir/victim|dir"},
    {"10", true, ""},
    {"11", true, ""},
    {"12", true, "dir/victim|file"},
    {"13", true, ""},
    {"-3", true, "dir/victim|file"},
    {"2", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeleteCodeTest, ::testing::ValuesIn(deleteCases));

// --- install commands

struct InstallCase
{
    const char *name;
    const char *value;
    QStringList commands;
};

class InstallValueTest : public ListsTest, public ::testing::WithParamInterface<InstallCase>
{
};

TEST_P(InstallValueTest, ValueGivesPlatformsArgumentsAndOptional)
{
    // A value holds comma-separated items: the platforms joined by ::, then the arguments joined
    // by ::, then optional. A [preinstall] key alone lets the compilation finish, even when it
    // yields no command.
    ini(QString("[preinstall]\nrun.sh=%1\n").arg(GetParam().value));
    EXPECT_TRUE(compile());
    EXPECT_EQ(show(out.preinstall), GetParam().commands);
    EXPECT_TRUE(out.postinstall.isEmpty());
}

// optional marks a command only as the third item and only in lower case. As the second item it
// becomes an argument, and Optional as the third item is dropped, becoming neither an argument nor
// a mark. Platform names match without regard to case. A platform named twice gives two commands,
// and a value naming only other platforms, or nothing, gives none.
const InstallCase installCases[] = {
    {"PlatformOnly", "linux32", {"run.sh||required"}},
    {"OptionalAsSecondItemIsAnArgument", "linux32,optional", {"run.sh|optional|required"}},
    {"ThreeItems", "linux32,a::b,optional", {"run.sh|a b|optional"}},
    {"OptionalIsCaseSensitive", "linux32,a,Optional", {"run.sh|a|required"}},
    {"Capitals", "LINUX32", {"run.sh||required"}},
    {"Twice", "linux32::linux32", {"run.sh||required", "run.sh||required"}},
    {"OtherPlatformOnly", "linux64", {}},
    {"AmongOthers", "win32::linux32::mac,x", {"run.sh|x|required"}},
    {"Empty", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallValueTest, ::testing::ValuesIn(installCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListsTest, InstallationFolderPlaceholderIsReplacedEverywhere)
{
    // Every occurrence is replaced, including two inside one argument, one in the middle of a word
    // and one before a path.
    ini("[postinstall]\nfix.sh=linux32,__HV3_DIR__/x::a__HV3_DIR__b__HV3_DIR__\n");
    EXPECT_TRUE(compile());
    ASSERT_EQ(out.postinstall.size(), 1);
    EXPECT_EQ(out.postinstall[0].args,
              (QStringList{installDir + "/x", "a" + installDir + "b" + installDir}));
}

TEST_F(ListsTest, PlatformCodes)
{
    // Names match without regard to case, and unknown ones such as linux or the empty name give 0.
    // currentOsCode() returns 3, the code of linux32, which is why the linux32 lines are the ones
    // kept in these tests.
    const QPair<const char *, int> codes[] = {{"win32", 1},   {"WIN64", 2}, {"linux32", 3},
                                              {"Linux64", 4}, {"mac", 5},   {"linux", 0},
                                              {"", 0}};
    for (const auto &code : codes)
        EXPECT_EQ(osCodeFromName(code.first), code.second) << code.first;
    EXPECT_EQ(currentOsCode(), 3);
}

// --- updater step

TEST_F(ListsTest, UpdaterStepCopiesUpToDateFilesKeepingCopiesThere)
{
    // The flag is cleared before ini(), so the updater's ini is written. This step makes no
    // replace or download entry. Instead, up-to-date installed files are copied into the session
    // folder, and a packed entry's target is copied under its target name. A session copy already
    // there, lib/q.so, is left as it was.
    config.isClientUpdate = false;
    writeFile(inst("update"), "updater");
    writeFile(inst("lib/q.so"), "q");
    writeFile(inst("lib/new.so"), "packed target");
    writeFile(temp("lib/q.so"), "earlier copy");
    ini("[u]\n"
        "update={updater}::7\n"
        "lib/q.so={q}::1\n"
        "new.so._lzma2_=dh::1::{packed target}::13::lib/new.so\n");
    EXPECT_TRUE(compile());
    EXPECT_EQ(messages, QStringList{"Compiling download and replace list for updater"});
    EXPECT_TRUE(out.replaces.isEmpty());
    EXPECT_TRUE(out.downloads.isEmpty());
    EXPECT_EQ(readFile(temp("update")), "updater");
    EXPECT_EQ(readFile(temp("lib/q.so")), "earlier copy");
    EXPECT_EQ(readFile(temp("lib/new.so")), "packed target");
}

// Install commands run their programs from the temporary folder; one that is installed already
// is not downloaded, so step two copies it there too, and nothing else.
TEST_F(ListsTest, ClientStepCopiesOnlyTheProgramsOfItsInstallCommands)
{
    writeFile(inst("f"), "f");
    writeFile(inst("hooks/pre.sh"), "pre");
    writeFile(inst("hooks/post.sh"), "post");
    writeFile(inst("hooks/packed.sh"), "packed");
    // Every listed file is up to date, so nothing is downloaded. The programs named in
    // [preinstall] and [postinstall] are copied into the session folder, but f is not. A command
    // that names a packed key copies neither its key nor its target.
    ini("[base]\n"
        "f={f}::1\n"
        "hooks/pre.sh={pre}::3\n"
        "hooks/post.sh={post}::4\n"
        "packed.sh._lzma2_=dh::1::{packed}::6::hooks/packed.sh\n"
        "[preinstall]\nhooks/pre.sh=linux32\n"
        "[postinstall]\nhooks/post.sh=linux32\npacked.sh._lzma2_=linux32\n");
    EXPECT_TRUE(compile());
    EXPECT_TRUE(out.downloads.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temp("f")));
    EXPECT_EQ(readFile(temp("hooks/pre.sh")), "pre");
    EXPECT_EQ(readFile(temp("hooks/post.sh")), "post");
    EXPECT_FALSE(QFileInfo::exists(temp("hooks/packed.sh")));
    EXPECT_FALSE(QFileInfo::exists(temp("packed.sh._lzma2_")));
}

// Quitting while the lists are compiled releases the task and the configuration; the
// job runs on with its own copies and record (the sanitizer build stops at any use of
// the released ones). Every pool thread is held busy, so that the whole job runs after
// the release.
TEST_F(ListsTest, TaskReleasedWhileItsJobRunsLeavesTheJobItsOwnRecord)
{
    writeFile(inst("held"), "old");
    // held exists and is listed in [delete], so a finished compilation would put a file entry into
    // out.deletes. untouched() at the end shows that none arrived.
    ini("[a]\nheld={x}::1\nlater={y}::1\n[delete]\nheld=1\n");
    auto settings = std::make_unique<Configuration>();
    settings->installDir = installDir;
    settings->tempDir = tempDir;
    settings->isClientUpdate = true;
    auto task = std::make_unique<MakeDownloadReplaceListTaskSpecification>(settings.get(), &out,
                                                                           nullptr, 0.05);
    QThreadPool *pool = QThreadPool::globalInstance();
    QSemaphore gate;
    // Each pool thread is taken by a runnable that waits on gate, so execute() can only queue the
    // job. gate is captured by reference, which holds because waitForDone() returns before the
    // test ends.
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start(QRunnable::create([&gate] { gate.acquire(); }));
    task->execute();
    // The task and then the settings it was given are destroyed while the job has not yet started.
    task.reset();
    settings.reset();
    gate.release(pool->maxThreadCount());
    pool->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(untouched());
}

TEST_F(ListsTest, KeyCountCoversSubfoldersAndSkipsTheGeneralSection)
{
    // Keys with slashes in their names count like other keys: x, sub/y, sub/deeper/z and w make 4.
    // top, which comes before any section, is skipped.
    ini("top=1\n[a]\nx=1\nsub/y=2\nsub/deeper/z=3\n[b]\nw=1\n");
    QSettings settings(temp("hv3_client_linux_x86.ini"), QSettings::IniFormat);
    EXPECT_EQ(countProductIniKeys(settings), 4);
}

// --- parallel hashing changes nothing but the time

// One compilation as everything outside sees it: lists, messages and debug log.
struct Compilation
{
    // The five lists joined in one order: downloads, replaces, deletes, preinstall, postinstall.
    QStringList lists;
    QStringList messages;
    QStringList log;
};

class ParallelListsTest : public ListsTest, public ::testing::WithParamInterface<bool>
{
public:
    // A small installation with every kind of line; the session folder is made afresh, so
    // that the updater step's copies of one run do not meet the next.
    void prepare()
    {
        // Removing the whole session folder also removes the previous run's ini; ini() below
        // writes it again.
        QDir(tempDir).removeRecursively();
        QString text = "[base]\n";
        // Writes 120 files spread over d0 to d2 and e0 to e6. Every fifth file holds its number
        // 40000 times and the rest hold it i times. Every fourth is listed with the digest of
        // "changed " plus its content, so it is outdated, and every ninth has its digest in
        // capitals. Every eighth gets a session copy, which matches the listed digest for
        // multiples of 16 and is stale otherwise. For example, i = 16 gives d1/e2/f16, holding 16
        // repeated 16 times, listed as changed, with a matching copy, so it is not fetched again.
        for (int i = 0; i < 120; ++i) {
            const QString name = QString("d%1/e%2/f%3").arg(i % 3).arg(i % 7).arg(i);
            const QByteArray content = QByteArray::number(i).repeated(i % 5 == 0 ? 40000 : i);
            writeFile(inst(name), content);
            const QString hash = i % 4 == 0 ? sha512("changed " + content) : sha512(content);
            text += name + "=" + (i % 9 == 0 ? hash.toUpper() : hash) +
                    "::" + QString::number(content.size()) + "\n";
            if (i % 8 == 0)
                writeFile(temp(name), i % 16 == 0 ? "changed " + content : "stale");
        }
        writeFile(inst("bin/app"), "v1");
        writeFile(inst("bin/tool"), "t1");
        QDir().mkpath(inst("notafile"));
        writeFile(temp("p2_patch_"), "patch two");
        // The lines after the loop add a packed file whose target digest (v2) differs from the
        // installed v1. They also add three patches, of which only p2's base matches and whose
        // download is already in the session folder. The rest are an up-to-date packed tool, a
        // missing file, a folder listed as a file, an empty digest, a three-field line, a second
        // group repeating two keys, three deletes and a two-platform postinstall command.
        text += "app._lzma2_={packed}::9::{v2}::2::bin/app\n"
                "missing={m}::1\n"
                "notafile={n}::1\n"
                "p1_patch_={patch one}::9::{v0}::2::bin/app\n"
                "p2_patch_={patch two}::9::{v1}::2::bin/app\n"
                "p3_patch_={patch three}::9::{t1}::2::bin/other\n"
                "tool._lzma2_=h::1::{t1}::2::bin/tool\n"
                "unsigned=::1\n"
                "wrong=h::1::t\n"
                "[more]\n"
                "bin/tool={t1}::2\n"
                "d0/e0/f0={again}::3\n"
                "[delete]\nd1=2\nd2/e2/f2=1\nnever=1\n"
                "[postinstall]\nfix.sh=linux32::linux64,a::__HV3_DIR__,optional\n";
        ini(text);
    }

    Compilation compileOnThreads(int threads)
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        // The pool limit is set only for this run and restored afterwards. out is cleared, so the
        // run starts from empty lists and not from the previous run's.
        const int previous = pool->maxThreadCount();
        pool->setMaxThreadCount(threads);
        prepare();
        out = DownloadReplaceLists();
        DebugCapture log;
        EXPECT_TRUE(compile());
        Compilation result{show(out.downloads) + show(out.replaces) + show(out.deletes) +
                               show(out.preinstall) + show(out.postinstall),
                           messages, DebugCapture::take()};
        pool->setMaxThreadCount(previous);
        return result;
    }
};

TEST_P(ParallelListsTest, ListsAndLogEqualThoseOfASequentialRun)
{
    // The flag is set before compileOnThreads, since prepare() writes the ini under the name this
    // flag selects. The log must match line for line, so the order of the SHA512 check lines
    // cannot depend on which thread hashed first. More than 100 such lines show that hashing ran
    // at all.
    config.isClientUpdate = GetParam();
    const Compilation sequential = compileOnThreads(1);
    const Compilation parallel = compileOnThreads(8);
    EXPECT_EQ(parallel.lists, sequential.lists);
    EXPECT_EQ(parallel.messages, sequential.messages);
    EXPECT_EQ(parallel.log, sequential.log);
    EXPECT_GT(sequential.log.filter("SHA512 check:").size(), 100);
}

INSTANTIATE_TEST_SUITE_P(Steps, ParallelListsTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "ClientStep" : "UpdaterStep");
});

// --- the compiled lists drive the installation

TEST_F(ListsTest, CompiledListsDriveTheInstallation)
{
    writeFile(inst("keep"), "keep");
    writeFile(inst("changed"), "old");
    writeFile(inst("obsolete"), "gone soon");
    writeFile(inst("oldtree/x"), "x");
    // The script strips a leading -- from its first argument and writes the whole argument into
    // pre-ran in that folder. The digest of pre-ran therefore shows both the -- prefix and the
    // expanded __HV3_DIR__.
    writeFile(temp("pre.sh"), "#!/bin/sh\nprintf '%s' \"$1\" > \"${1#--}/pre-ran\"\n");
    QFile::setPermissions(temp("pre.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ini("[base]\n"
        "changed={new}::3\n"
        "keep={keep}::4\n"
        "sub/added={added}::5\n"
        "[delete]\nobsolete=1\noldtree=2\nnever=1\n"
        "[preinstall]\npre.sh=linux32,__HV3_DIR__\n"
        "[postinstall]\npost.sh=mac\n");
    ASSERT_TRUE(compile());
    // Only changed and sub/added are fetched; keep is up to date.
    ASSERT_EQ(show(out.downloads), (QStringList{"base|changed|" + sha512("new") + "|3",
                                                "base|sub/added|" + sha512("added") + "|5"}));

    // What the downloads would fetch.
    writeFile(temp("changed"), "new");
    writeFile(temp("sub/added"), "added");

    // The preinstall command runs from the session folder. [postinstall] lists only mac, so
    // nothing runs after the copies.
    PrePostInstallListTaskSpecification pre(&out.preinstall, &config, nullptr, 0.1);
    runTask(&pre);
    EXPECT_EQ(pre.state, TASK_FINISHED);

    RollbackDataList records;
    // Each replace entry copies the session file named by its key over the resolved target. The
    // target's folder is made first, since sub does not yet exist in the installation.
    for (const ReplaceEntry &entry : qAsConst(out.replaces)) {
        const QString target = inst(entry.resolvedTargetName());
        QDir().mkpath(QFileInfo(target).path());
        FileCopyTaskSpecification copy(&records, temp(entry.key), target, nullptr, 1.0);
        runTask(&copy);
        EXPECT_EQ(copy.state, TASK_FINISHED);
    }
    records.discardBackups();

    // obsolete and oldtree are removed. never does not exist, and the task still finishes.
    FileDeleteListTaskSpecification deletes(&out.deletes, &config, nullptr, 0.05);
    runTask(&deletes);
    EXPECT_EQ(deletes.state, TASK_FINISHED);
    EXPECT_TRUE(out.postinstall.isEmpty());

    // keep is untouched, changed has its new content, obsolete and oldtree are gone, and pre-ran
    // holds -- followed by the installation path.
    EXPECT_EQ(folderDigest(installDir),
              (QMap<QString, QString>{{"keep", sha512("keep")},
                                      {"changed", sha512("new")},
                                      {"sub", "dir"},
                                      {"sub/added", sha512("added")},
                                      {"pre-ran", sha512(("--" + installDir).toUtf8())}}));
}

} // namespace
