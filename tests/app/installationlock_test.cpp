// The installation lock between starts of the updater, each a process of its own
// (installationlock_probe), as the updater's start takes it.
#include "installationlock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "eventwait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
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
// user's updates from running.
TEST_F(InstallationLockTest, AHolderOfAnotherUserDoesNotStopTheUpdate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hold a lock as another user";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const QByteArray path = QFile::encodeName(install);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Only plain system calls in the forked copy of this threaded process.
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holding = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (holding) {
        EXPECT_EQ(probeOnce(install, "mine"), "unavailable");
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(holding);
}

} // namespace
