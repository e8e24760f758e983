// The installation lock between starts of the updater, each a process of its own
// (installationlock_probe), as the updater's start takes it. A start counts as an updater by the
// program it runs: "update" in the installation or in a session folder, where each test puts a
// copy of the probe.
#include "installationlock.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "eventwait.h"
#include "foreignlock.h"
#include "qtprinters.h"

#include <signal.h>
#include <unistd.h>

namespace {

class InstallationLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(install));
    }

    // Starts a probe on `dir` that holds on until the file `name` exists; its outcome goes to
    // the report of that name. By default it runs as the installation's updater.
    void start(QProcess &probe, const QString &dir, const QString &name,
               const QStringList &then = {}, QString program = QString())
    {
        if (program.isEmpty())
            program = updaterIn(install);
        probe.start(program, args(dir, name) + then);
        ASSERT_TRUE(probe.waitForStarted(30000));
    }

    QStringList args(const QString &dir, const QString &name) const
    {
        return {dir, report(name), root.filePath(name + ".stop")};
    }

    // The probe as the updater "update" in `dir`, for starts that are updaters.
    static QString updaterIn(const QString &dir)
    {
        const QString program = dir + "/update";
        if (!QFileInfo::exists(program)) {
            EXPECT_TRUE(QDir().mkpath(dir));
            EXPECT_TRUE(::link(INSTALLATIONLOCK_PROBE, QFile::encodeName(program).constData()) ==
                            0 ||
                        QFile::copy(INSTALLATIONLOCK_PROBE, program));
        }
        return QFileInfo(program).canonicalFilePath();
    }

    QString report(const QString &name) const { return root.filePath(name + ".report"); }

    // The probe's outcome once it has one.
    QByteArray outcome(const QString &name) const
    {
        QFile file(report(name));
        waitUntil([&] { return file.size() > 0; });
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }

    void stop(const QString &name) const
    {
        QFile file(root.filePath(name + ".stop"));
        file.open(QIODevice::WriteOnly);
    }

    // What one more start finds.
    QByteArray probeOnce(const QString &dir, const QString &name,
                         const QString &program = QString())
    {
        stop(name);
        QProcess probe;
        start(probe, dir, name, {}, program);
        probe.waitForFinished(30000);
        return outcome(name);
    }

    QTemporaryDir root;
    const QString install = root.filePath("install");
};

enum class FirstStart
{
    Running,
    Killed,
};

struct SecondStartCase
{
    const char *label;
    const char *firstProgram; // relative to the scratch folder; "" for the probe as it is built
    FirstStart first;
    const char *secondPath; // relative to the scratch folder
    const char *expected;   // "held": held by the first start's program
    friend void PrintTo(const SecondStartCase &c, std::ostream *os) { *os << c.label; }
};

class InstallationLockSecondStart : public InstallationLockTest,
                                    public ::testing::WithParamInterface<SecondStartCase>
{
};

// Only an updater's hold stops a start: anything else that locks the folder runs no update.
TEST_P(InstallationLockSecondStart, FindsTheInstallationHeldOnlyWhileAnUpdateOfItRuns)
{
    const SecondStartCase &c = GetParam();
    ASSERT_TRUE(QDir().mkpath(root.filePath("other")));
    ASSERT_TRUE(QFile::link(install, root.filePath("link")));
    const QString program = *c.firstProgram
                                ? updaterIn(QFileInfo(root.filePath(c.firstProgram)).path())
                                : QString(INSTALLATIONLOCK_PROBE);
    QProcess first;
    start(first, install, "first", {}, program);
    ASSERT_EQ(outcome("first"), "taken");
    if (c.first == FirstStart::Killed) {
        first.kill();
        first.waitForFinished(30000);
    }

    const QByteArray expected = c.expected == QByteArray("held")
                                    ? "held by " + QFile::encodeName(program)
                                    : QByteArray(c.expected);
    EXPECT_EQ(probeOnce(root.filePath(c.secondPath), "second"), expected);
    stop("first");
    first.waitForFinished(30000);
}

const SecondStartCase secondStartCases[] = {
    {"SameFolder", "install/update", FirstStart::Running, "install", "held"},
    {"ThroughALink", "install/update", FirstStart::Running, "link", "held"},
    {"BySessionFolderUpdater", "tmp/halvoric_temp_12/update", FirstStart::Running, "install",
     "held"},
    {"OtherInstallation", "install/update", FirstStart::Running, "other", "taken"},
    {"AfterTheFirstWasKilled", "install/update", FirstStart::Killed, "install", "taken"},
    {"MissingFolder", "install/update", FirstStart::Running, "missing", "unavailable"},
    {"ByAProgramOfAnotherName", "", FirstStart::Running, "install", "held by other"},
    {"ByAnUpdateElsewhere", "other/update", FirstStart::Running, "install", "held by other"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallationLockSecondStart, ::testing::ValuesIn(secondStartCases),
                         [](const auto &info) { return std::string(info.param.label); });

// Step one hands the installation to the step two it starts, which runs from elsewhere; the
// hold goes with the last process of the update, and a start meanwhile learns which program
// holds it, to bring that one's window to the front.
TEST_F(InstallationLockTest, HandedOverToTheNextStepHeldUntilItEnds)
{
    const QString next = root.filePath("tmp/halvoric_temp_0/update");
    ASSERT_TRUE(QDir().mkpath(root.filePath("tmp/halvoric_temp_0")));
    ASSERT_TRUE(QFile::copy(INSTALLATIONLOCK_PROBE, next));
    ASSERT_TRUE(QFile::setPermissions(next, QFile::ReadOwner | QFile::ExeOwner));
    QProcess first;
    start(first, install, "first",
          {"--hand-over", next, install, report("next"), root.filePath("next.stop")});
    ASSERT_EQ(outcome("first"), "taken");
    EXPECT_EQ(outcome("next"), "taken");
    stop("first");
    first.waitForFinished(30000);

    EXPECT_EQ(probeOnce(install, "during"),
              "held by " + QFile::encodeName(QFileInfo(next).canonicalFilePath()));
    stop("next");
    // The next step is not this test's child: its end shows as the lock coming free.
    EXPECT_TRUE(waitUntil([&] {
        QFile::remove(report("after"));
        return probeOnce(install, "after") == "taken";
    }));
}

// The installation is recognised by the folder itself, however a start reaches it: here
// through a bind mount, in a mount namespace of the start's own.
TEST_F(InstallationLockTest, ThroughAnotherMountOfTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    ASSERT_TRUE(QDir().mkpath(root.filePath("alias")));
    QProcess first;
    start(first, install, "first");
    ASSERT_EQ(outcome("first"), "taken");

    stop("second");
    QProcess second;
    second.start("unshare",
                 QStringList{"--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", install,
                             root.filePath("alias"), INSTALLATIONLOCK_PROBE} +
                     args(root.filePath("alias"), "second"));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(outcome("second"), "held by " + QFile::encodeName(updaterIn(install)));
    stop("first");
    first.waitForFinished(30000);
}

// An update that runs in a mount namespace of its own, which reaches the installation under
// another path, is seen holding it from outside.
TEST_F(InstallationLockTest, AnUpdaterInAnotherMountNamespaceHoldsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const QString alias = root.filePath("alias");
    ASSERT_TRUE(QDir().mkpath(alias));
    updaterIn(install);
    QProcess first;
    first.start("unshare", QStringList{"--mount", "--propagation", "private", "sh", "-c",
                                       "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                       install, alias, alias + "/update"} +
                               args(alias, "first"));
    ASSERT_TRUE(first.waitForStarted(30000));
    ASSERT_EQ(outcome("first"), "taken");

    EXPECT_EQ(probeOnce(install, "second"), "held by " + QFile::encodeName(alias) + "/update");
    stop("first");
    first.waitForFinished(30000);
}

// A program that holds this installation's lock and starts another installation's updater (a
// launcher of both) passes it on that way to that update's step two, which updates the other
// installation, as its record says: it is no update of this one, and a start goes on.
TEST_F(InstallationLockTest, AStepTwoOfAnotherInstallationIsNoUpdateOfThisOne)
{
    const QString other = root.filePath("other");
    const QString next = updaterIn(root.filePath("tmp/halvoric_temp_0"));
    ASSERT_TRUE(UpdateIniData::writeTempIni(root.filePath("tmp/halvoric_temp_0"), 7,
                                            root.filePath("tmp/halvoric_temp_0"), other));
    QProcess launcher;
    launcher.start("flock", QStringList{"-x", install, updaterIn(other)} + args(other, "first") +
                                QStringList{"--hand-over", next} + args(other, "next"));
    ASSERT_TRUE(launcher.waitForStarted(30000));
    ASSERT_EQ(outcome("first"), "taken");
    ASSERT_EQ(outcome("next"), "taken");
    stop("first");
    ASSERT_TRUE(launcher.waitForFinished(30000));

    EXPECT_EQ(probeOnce(install, "mine"), "held by other");
    stop("next");
}

// Two updaters that a wrapper starts at the same instant share the hold it hands down: exactly
// one of them takes the installation, the other finds it held by that one.
TEST_F(InstallationLockTest, OfTwoStartedAtOnceUnderOneWrapperOneGoesOn)
{
    const QString program = updaterIn(install);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const QString a = QString("a%1").arg(round);
        const QString b = QString("b%1").arg(round);
        QProcess wrapper;
        wrapper.start("flock", QStringList{"-x", install, "sh", "-c",
                                           "\"$0\" \"$1\" \"$2\" \"$3\" & "
                                           "\"$0\" \"$1\" \"$4\" \"$5\" & wait",
                                           program} +
                                   args(install, a) + args(install, b).mid(1));
        ASSERT_TRUE(wrapper.waitForStarted(30000));
        QByteArrayList outcomes{outcome(a), outcome(b)};
        stop(a);
        stop(b);
        ASSERT_TRUE(wrapper.waitForFinished(30000));
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (QByteArrayList{"held by " + QFile::encodeName(program), "taken"}));
    }
}

// A step two that updates another folder than the one step one held (its record names another)
// passes step one's hold on to nothing it starts; nor does an updater pass on any other lock it
// was started with.
TEST_F(InstallationLockTest, AHoldThatIsNotAdoptedIsNotPassedOn)
{
    const QString other = root.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));
    const QString listing = root.filePath("started.fds");
    QProcess first;
    start(first, install, "first",
          {"--hand-over", INSTALLATIONLOCK_PROBE, other, report("next"), root.filePath("next.stop"),
           "--start", "/bin/sh", "-c",
           "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$0.part\"; mv \"$0.part\" "
           "\"$0\"",
           listing});
    ASSERT_EQ(outcome("first"), "taken");
    EXPECT_EQ(outcome("next"), "taken");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(listing); }));
    stop("first");
    stop("next");
    first.waitForFinished(30000);

    QFile fds(listing);
    ASSERT_TRUE(fds.open(QIODevice::ReadOnly));
    EXPECT_FALSE(fds.readAll().contains(QFile::encodeName(install) + '\n'));
}

// Where /proc cannot be read, step two still goes on with the hold handed over, and passes it on
// to nothing it starts.
TEST_F(InstallationLockTest, WithoutProcTheHandedOverHoldIsKeptAndGoesNoFurther)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs root";
    const QString pidFile = root.filePath("left.pid");
    const QString next = updaterIn(root.filePath("tmp/halvoric_temp_0"));
    QProcess first;
    start(first, install, "first",
          {"--hand-over", "unshare", "--mount", "--propagation", "private", "sh", "-c",
           "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", next, install, report("next"),
           root.filePath("next.stop"), "--start", "/bin/sh", "-c",
           "echo $$ > \"$0\"; exec sleep 60", pidFile});
    ASSERT_EQ(outcome("first"), "taken");
    EXPECT_EQ(outcome("next"), "taken");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    stop("first");
    first.waitForFinished(30000);
    EXPECT_EQ(probeOnce(install, "during"), "held by " + QFile::encodeName(next));

    stop("next");
    EXPECT_TRUE(waitUntil([&] {
        QFile::remove(report("after"));
        return probeOnce(install, "after") == "taken";
    })) << outcome("after").toStdString();
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    ::kill(pid_t(pid.readAll().trimmed().toInt()), SIGKILL);
}

// A start that finds the installation held looks for its holder among the user's processes; one
// of them holding a lock on a file of a share whose server no longer answers does not hold the
// start up.
TEST_F(InstallationLockTest, ALockedFileOnAStalledShareDoesNotHoldUpTheStart)
{
    if (::geteuid() != 0 || !QFileInfo::exists("/dev/fuse"))
        GTEST_SKIP() << "a share of the test's own needs root and /dev/fuse";
    const ForeignLock neighbour(install);
    ASSERT_TRUE(neighbour.holding());
    const QString share = root.filePath("share");
    const QString stall = root.filePath("stall");
    ASSERT_TRUE(QDir().mkpath(share));
    // The share and the process that holds a lock on its file live in namespaces of their own,
    // which go with the first process in them.
    QProcess holder;
    holder.start("unshare",
                 {"--fork", "--pid", "--kill-child", "--mount", "--propagation", "private", "sh",
                  "-c",
                  "python3 \"$0\" \"$1\" \"$2\" > \"$1.log\" & "
                  "until grep -q mounted \"$1.log\"; do sleep 0.05; done; "
                  "exec flock \"$1/f\" sh -c 'echo locked > \"$0\"; exec sleep 600' \"$1.locked\"",
                  HV3_STALLFS, share, stall});
    ASSERT_TRUE(holder.waitForStarted(30000));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(share + ".locked"); }))
        << holder.readAllStandardError().toStdString();
    QFile(stall).open(QIODevice::WriteOnly);

    EXPECT_EQ(probeOnce(install, "start"), "held by other");
    QFile::remove(stall);
    holder.kill();
    holder.waitForFinished(30000);
}

// A program that starts the updater with the installation folder open (a launcher, a shell that
// opened it) keeps that open file beyond the updater's end: the updater does not lock it.
TEST_F(InstallationLockTest, AnOpenFolderItWasStartedWithDoesNotKeepItHeld)
{
    QProcess launcher;
    launcher.start("/bin/sh", QStringList{"-c", "exec 9<\"$1\" && \"$0\" \"$@\" && exec sleep 60",
                                          updaterIn(install)} +
                                  args(install, "started"));
    ASSERT_TRUE(launcher.waitForStarted(30000));
    ASSERT_EQ(outcome("started"), "taken");
    stop("started");

    EXPECT_TRUE(waitUntil([&] {
        QFile::remove(report("next"));
        return probeOnce(install, "next") == "taken";
    })) << outcome("next").toStdString();
    launcher.kill();
    launcher.waitForFinished(30000);
}

// Started under a lock that its starter holds and hands down (`flock FOLDER update`), the
// updater holds the installation through it: a start meanwhile finds an updater holding it, the
// next step gets it handed over and nothing else the updater starts gets it. A shared lock is
// not the updater's: it is left as it is.
struct HandedDownCase
{
    const char *label;
    const char *mode; // flock's
    const char *outcome;
    const char *during; // what a start finds meanwhile; "held": held by the updater
    friend void PrintTo(const HandedDownCase &c, std::ostream *os) { *os << c.label; }
};

class InstallationLockHandedDown : public InstallationLockTest,
                                   public ::testing::WithParamInterface<HandedDownCase>
{
};

TEST_P(InstallationLockHandedDown, IsTheUpdatersOwnHoldWhenExclusive)
{
    const HandedDownCase &c = GetParam();
    const QString program = updaterIn(install);
    const QString listing = root.filePath("started.fds");
    QProcess wrapper;
    wrapper.start("flock", QStringList{c.mode, install, program} + args(install, "first") +
                               QStringList{"--start", "/bin/sh", "-c",
                                           "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > "
                                           "\"$0.part\"; mv \"$0.part\" \"$0\"",
                                           listing});
    ASSERT_TRUE(wrapper.waitForStarted(30000));
    ASSERT_EQ(outcome("first"), c.outcome);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(listing); }));

    const QByteArray during = c.during == QByteArray("held")
                                  ? "held by " + QFile::encodeName(program)
                                  : QByteArray(c.during);
    EXPECT_EQ(probeOnce(install, "during"), during);
    QFile fds(listing);
    ASSERT_TRUE(fds.open(QIODevice::ReadOnly));
    EXPECT_FALSE(fds.readAll().contains(QFile::encodeName(install) + '\n'));
    // The wrapper's own lock is as it was: a shared one lets another shared one in.
    EXPECT_EQ(QProcess::execute("flock", {"-n", "-s", install, "true"}),
              c.mode == QByteArray("-s") ? 0 : 1);
    stop("first");
    ASSERT_TRUE(wrapper.waitForFinished(30000));
}

const HandedDownCase handedDownCases[] = {
    {"Exclusive", "-x", "taken", "held"},
    {"Shared", "-s", "held by other", "held by other"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallationLockHandedDown, ::testing::ValuesIn(handedDownCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The client and the install commands are started without the hold: what they leave running
// does not keep the next update from running.
TEST_F(InstallationLockTest, ProgramsStartedOtherwiseDoNotHoldIt)
{
    const QString pidFile = root.filePath("left.pid");
    QProcess first;
    start(first, install, "first",
          {"--start", "/bin/sh", "-c", "echo $$ > '" + pidFile + "'; exec sleep 60"});
    ASSERT_EQ(outcome("first"), "taken");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    stop("first");
    first.waitForFinished(30000);

    EXPECT_EQ(probeOnce(install, "next"), "taken");
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    ::kill(pid_t(pid.readAll().trimmed().toInt()), SIGKILL);
}

// Anyone who can read the folder can lock it: another user who does so does not keep this
// user's updates from running (the updater runs on, and removes no session folder then).
TEST_F(InstallationLockTest, AHolderOfAnotherUserDoesNotStopTheUpdate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hold a lock as another user";
    const ForeignLock neighbour(install);
    ASSERT_TRUE(neighbour.holding());
    EXPECT_EQ(probeOnce(install, "mine"), "held by other");
}

} // namespace
