#include "installationlock.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "taskfixture.h"

#include <QThreadPool>

#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

using namespace hv3test;

namespace {

// Stands in for the main window's reboot slot.
class RebootWindow : public QObject
{
    Q_OBJECT
public:
    int requests = 0;
public slots:
    void onRebootWithConfirmation() { ++requests; }
};

class InstallTest : public ScratchTest
{
public:
    void script(const QString &name, const QByteArray &body)
    {
        // Written as a download is: readable, not executable.
        writeFile(temp(name), "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(temp(name), QFile::ReadOwner | QFile::WriteOwner);
    }

    // Runs one command list; the window hook is set only for the run.
    void runList(QList<InstallCommand> &commands)
    {
        PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.1);
        MessageLog log(&list);
        activeMainWindow = &window;
        runTask(&list);
        QCoreApplication::processEvents();
        activeMainWindow = nullptr;
        state = list.state;
        messages = log.lines;
    }

    RebootWindow window;
    int state = TASK_IDLE;
    QStringList messages;
};

struct ExitCase
{
    const char *name;
    const char *body;
    bool required;
    int state;
    QStringList messages; // after "Starting install condition" and "Starting c.sh"
    int reboots;
};

class InstallExitTest : public InstallTest, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(InstallExitTest, ExitCodeDecidesTheResult)
{
    const ExitCase &c = GetParam();
    script("c.sh", c.body);
    QList<InstallCommand> commands{{"c.sh", {}, c.required}};
    runList(commands);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(messages, QStringList({"Starting install condition", "Starting c.sh"}) + c.messages);
    EXPECT_EQ(window.requests, c.reboots);
}

const ExitCase exitCases[] = {
    {"Zero", "exit 0", true, TASK_FINISHED, {"c.sh completed sucessfully"}, 0},
    {"One", "exit 1", true, TASK_FAILED, {"Failed to complete c.sh, exit code: 1"}, 0},
    {"Two", "exit 2", true, TASK_FAILED, {}, 0},
    {"RebootRequest",
     "exit 1010",
     true,
     TASK_FINISHED,
     {"c.sh completed sucessfully, reboot required"},
     1},
    // Only the low eight bits of 1010 reach the updater, so 242 is the reboot request too.
    {"TwoFortyTwoIsTheRebootRequest",
     "exit 242",
     true,
     TASK_FINISHED,
     {"c.sh completed sucessfully, reboot required"},
     1},
    {"Signal", "kill -9 $$", true, TASK_FAILED, {}, 0},
    {"OptionalOne", "exit 1", false, TASK_FINISHED, {"Failed to complete c.sh, exit code: 1"}, 0},
    {"OptionalTwo", "exit 2", false, TASK_FINISHED, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallExitTest, ::testing::ValuesIn(exitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallTest, ArgumentsArriveWithTheirPrefixInOrder)
{
    script("args.sh", "printf '%s\\n' \"$@\" > \"$0.out\"");
    QList<InstallCommand> commands{{"args.sh", {"a", "", "dir=/x y"}, true}};
    runList(commands);
    EXPECT_EQ(state, TASK_FINISHED);
    EXPECT_EQ(readFile(temp("args.sh.out")), "--a\n--\n--dir=/x y\n");
    EXPECT_EQ(commands[0].args, (QStringList{"a", "", "dir=/x y"}));
}

TEST_F(InstallTest, MissingProgramFailsOnlyWhenRequired)
{
    for (bool required : {false, true}) {
        QList<InstallCommand> commands{{"sub/missing", {}, required}};
        runList(commands);
        EXPECT_EQ(state, required ? TASK_FAILED : TASK_FINISHED);
        ASSERT_EQ(messages.size(), 3);
        EXPECT_EQ(messages[1], "Starting sub/missing");
        EXPECT_TRUE(messages[2].startsWith("Failed to start sub/missing: "))
            << messages[2].toStdString();
    }
}

TEST_F(InstallTest, RequiredFailureStopsTheList)
{
    script("fail.sh", "exit 1");
    script("mark.sh", "touch \"$0.ran\"");
    QList<InstallCommand> commands{{"fail.sh", {}, true}, {"mark.sh", {}, true}};
    runList(commands);
    EXPECT_EQ(state, TASK_FAILED);
    EXPECT_FALSE(QFileInfo::exists(temp("mark.sh.ran")));

    QList<InstallCommand> optional{{"fail.sh", {}, false}, {"mark.sh", {}, true}};
    runList(optional);
    EXPECT_EQ(state, TASK_FINISHED);
    EXPECT_TRUE(QFileInfo::exists(temp("mark.sh.ran")));
}

TEST_F(InstallTest, EmptyListFinishesWithoutMessage)
{
    QList<InstallCommand> commands;
    runList(commands);
    EXPECT_EQ(state, TASK_FINISHED);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(InstallTest, RebootRequestWithoutWindowGoesNowhere)
{
    script("r.sh", "exit 1010");
    InstallCommand command{"r.sh", {}, true};
    PrePostInstallTaskSpecification task(&command, &config, nullptr, 0.1);
    runTask(&task);
    EXPECT_EQ(task.state, TASK_FINISHED);
}

// Quitting while a command runs releases the task, its command list and the
// configuration; the job runs on with its own copies (the sanitizer build stops at
// any read of the released ones).
TEST_F(InstallTest, TaskReleasedWhileItsCommandRunsLeavesTheJobItsOwnCopies)
{
    script("gate.sh",
           "touch \"$0.started\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.01; done\nexit 1");
    auto command = std::make_unique<InstallCommand>(InstallCommand{"gate.sh", {"a"}, true});
    auto settings = std::make_unique<Configuration>();
    settings->tempDir = tempDir;
    auto task = std::make_unique<PrePostInstallTaskSpecification>(command.get(), settings.get(),
                                                                  nullptr, 0.1);
    task->execute();
    ASSERT_TRUE(waitUntil([this] { return QFileInfo::exists(temp("gate.sh.started")); }));
    task.reset();
    command.reset();
    settings.reset();
    writeFile(temp("gate.sh.go"), "");
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// Whether the folder's lock can be had exclusively: nobody holds it.
bool lockIsFree(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

// What a command leaves running (a service it restarts, say) carries the session folder's
// shared lock, which shows the folder in use to a later start, and not the installation's,
// which would keep every later update from running.
TEST_F(InstallTest, WhatACommandLeavesRunningMarksTheSessionFolderNotTheInstallation)
{
    ASSERT_EQ(InstallationLock::take(installDir), InstallationLock::Taken);
    script("service.sh", "sleep 60 >/dev/null 2>&1 &\necho $! > \"$0.pid\"");
    QList<InstallCommand> commands{{"service.sh", {}, true}};
    runList(commands);
    InstallationLock::release();
    EXPECT_EQ(state, TASK_FINISHED);

    EXPECT_FALSE(lockIsFree(tempDir));
    EXPECT_TRUE(lockIsFree(installDir));
    ::kill(pid_t(readFile(temp("service.sh.pid")).trimmed().toInt()), SIGKILL);
    EXPECT_TRUE(waitUntil([this] { return lockIsFree(tempDir); }));
}

// Waits out the full time limit for the end (30 s) by design.
TEST_F(InstallTest, CommandThatOutlivesTheWaitIsKilledAndFails)
{
    script("slow.sh", "touch \"$0.started\"\nexec sleep 40");
    QList<InstallCommand> commands{{"slow.sh", {}, true}};
    runList(commands);
    EXPECT_EQ(state, TASK_FAILED);
    ASSERT_EQ(messages.size(), 3);
    EXPECT_TRUE(messages[2].startsWith("Failed to run slow.sh: ")) << messages[2].toStdString();
    EXPECT_TRUE(QFileInfo::exists(temp("slow.sh.started")));
}

} // namespace

#include "install_test.moc"
