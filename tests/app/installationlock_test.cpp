// The installation lock between starts of the updater, each a process of its own
// (installationlock_probe), as the updater's start takes it.
#include "installationlock.h"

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
    // the report of that name.
    void start(QProcess &probe, const QString &dir, const QString &name,
               const QStringList &then = {})
    {
        probe.start(INSTALLATIONLOCK_PROBE,
                    QStringList{dir, report(name), root.filePath(name + ".stop")} + then);
        ASSERT_TRUE(probe.waitForStarted(30000));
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
    QByteArray probeOnce(const QString &dir, const QString &name)
    {
        stop(name);
        QProcess probe;
        start(probe, dir, name);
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
    FirstStart first;
    const char *secondPath; // relative to the scratch folder
    const char *expected;
    friend void PrintTo(const SecondStartCase &c, std::ostream *os) { *os << c.label; }
};

class InstallationLockSecondStart : public InstallationLockTest,
                                    public ::testing::WithParamInterface<SecondStartCase>
{
};

TEST_P(InstallationLockSecondStart, FindsTheInstallationHeldOnlyWhileAnUpdateOfItRuns)
{
    const SecondStartCase &c = GetParam();
    ASSERT_TRUE(QDir().mkpath(root.filePath("other")));
    ASSERT_TRUE(QFile::link(install, root.filePath("link")));
    QProcess first;
    start(first, install, "first");
    ASSERT_EQ(outcome("first"), "taken");
    if (c.first == FirstStart::Killed) {
        first.kill();
        first.waitForFinished(30000);
    }

    const QByteArray expected =
        c.expected == QByteArray("held")
            ? "held by " + QFile::encodeName(QFileInfo(INSTALLATIONLOCK_PROBE).canonicalFilePath())
            : QByteArray(c.expected);
    EXPECT_EQ(probeOnce(root.filePath(c.secondPath), "second"), expected);
    stop("first");
    first.waitForFinished(30000);
}

const SecondStartCase secondStartCases[] = {
    {"SameFolder", FirstStart::Running, "install", "held"},
    {"ThroughALink", FirstStart::Running, "link", "held"},
    {"OtherInstallation", FirstStart::Running, "other", "taken"},
    {"AfterTheFirstWasKilled", FirstStart::Killed, "install", "taken"},
    {"MissingFolder", FirstStart::Running, "missing", "unavailable"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallationLockSecondStart, ::testing::ValuesIn(secondStartCases),
                         [](const auto &info) { return std::string(info.param.label); });

// Step one hands the installation to the step two it starts, which runs from elsewhere; the
// hold goes with the last process of the update, and a start meanwhile learns which program
// holds it, to bring that one's window to the front.
TEST_F(InstallationLockTest, HandedOverToTheNextStepHeldUntilItEnds)
{
    const QString next = root.filePath("session/probe");
    ASSERT_TRUE(QDir().mkpath(root.filePath("session")));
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
    second.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", install,
                             root.filePath("alias"), INSTALLATIONLOCK_PROBE, root.filePath("alias"),
                             report("second"), root.filePath("second.stop")});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(outcome("second"),
              "held by " +
                  QFile::encodeName(QFileInfo(INSTALLATIONLOCK_PROBE).canonicalFilePath()));
    stop("first");
    first.waitForFinished(30000);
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
    QProcess first;
    start(first, install, "first",
          {"--hand-over", "unshare", "--mount", "--propagation", "private", "sh", "-c",
           "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", INSTALLATIONLOCK_PROBE, install,
           report("next"), root.filePath("next.stop"), "--start", "/bin/sh", "-c",
           "echo $$ > \"$0\"; exec sleep 60", pidFile});
    ASSERT_EQ(outcome("first"), "taken");
    EXPECT_EQ(outcome("next"), "taken");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    stop("first");
    first.waitForFinished(30000);
    EXPECT_TRUE(probeOnce(install, "during").startsWith("held by "));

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

    EXPECT_EQ(probeOnce(install, "start"), "held unseen");
    QFile::remove(stall);
    holder.kill();
    holder.waitForFinished(30000);
}

// A program that starts the updater with the installation folder open (a launcher, a shell that
// opened it) keeps that open file beyond the updater's end: the updater does not lock it.
TEST_F(InstallationLockTest, AnOpenFolderItWasStartedWithDoesNotKeepItHeld)
{
    QProcess launcher;
    launcher.start("/bin/sh",
                   {"-c", "exec 9<\"$1\" && \"$0\" \"$@\" && exec sleep 60", INSTALLATIONLOCK_PROBE,
                    install, report("started"), root.filePath("started.stop")});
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
    EXPECT_EQ(probeOnce(install, "mine"), "held unseen");
}

} // namespace
