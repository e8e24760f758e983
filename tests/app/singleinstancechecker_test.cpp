#include "singleinstancechecker.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "eventwait.h"
#include "isolatedenvironment.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Two updater starts, each with its executable path and home folder, sharing one
// system temporary folder.
struct TwoStartsCase
{
    const char *label;
    const char *firstExecutable;
    const char *secondExecutable;
    const char *secondHome;
    bool delivered;
    friend void PrintTo(const TwoStartsCase &c, std::ostream *os) { *os << c.label; }
};

class SingleInstanceCheckerTwoStarts : public ::testing::TestWithParam<TwoStartsCase>
{
protected:
    QTemporaryDir root;

    QString copyProbe(const QString &relative)
    {
        const QString path = root.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        if (!QFile::exists(path)) {
            EXPECT_TRUE(QFile::copy(SINGLEINSTANCE_PROBE, path));
        }
        return path;
    }

    void start(QProcess &process, const QString &program, const QString &home)
    {
        QDir().mkpath(root.filePath(home));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", root.filePath("tmp"));
        env.insert("HOME", root.filePath(home));
        process.setProcessEnvironment(env);
        process.start(program, QStringList());
        ASSERT_TRUE(process.waitForStarted(30000));
    }

    // waitForFinished fails for a process that has already ended, and the event loop of
    // waitUntil may have seen the end.
    static bool waitForEnd(QProcess &process)
    {
        return waitUntil([&] { return process.state() == QProcess::NotRunning; });
    }

    static QByteArray readLine(QProcess &process)
    {
        waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; });
        return process.readLine();
    }
};

TEST_P(SingleInstanceCheckerTwoStarts, SecondStartDeliversOnlyToTheSameExecutableAndHome)
{
    const TwoStartsCase &c = GetParam();
    QDir().mkpath(root.filePath("tmp"));
    QProcess first;
    QProcess second;
    start(first, copyProbe(c.firstExecutable), "home");
    ASSERT_EQ(readLine(first), "listening\n");

    start(second, copyProbe(c.secondExecutable), c.secondHome);
    if (c.delivered) {
        ASSERT_TRUE(waitForEnd(second));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(second.readAllStandardOutput(), "delivered\n");
        EXPECT_EQ(readLine(first), "received #\n");
        EXPECT_TRUE(waitForEnd(first));
    } else {
        EXPECT_EQ(readLine(second), "listening\n");
        EXPECT_EQ(second.state(), QProcess::Running);
        EXPECT_EQ(first.state(), QProcess::Running);
        second.kill();
        first.kill();
        waitForEnd(second);
        waitForEnd(first);
    }
}

const TwoStartsCase twoStartsCases[] = {
    {"SameExecutableAndHome", "bin/update", "bin/update", "home", true},
    {"PathDiffersOnlyInCase", "Bin/update", "bin/update", "home", true},
    {"OtherHome", "bin/update", "bin/update", "home2", false},
    {"OtherHomeDiffersOnlyInCase", "bin/update", "bin/update", "Home", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceCheckerTwoStarts, ::testing::ValuesIn(twoStartsCases),
                         CaseLabel());

struct MessageCase
{
    const char *label;
    QByteArray sent;
    QString received;
    friend void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.label; }
};

class SingleInstanceCheckerMessage : public IsolatedCases<MessageCase>
{
};

TEST_P(SingleInstanceCheckerMessage, IsTheLatin1TextUpToTheFirstZeroByte)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);

    QLocalSocket client;
    client.connectToServer(SingleInstanceChecker::serverName());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write(GetParam().sent);
    ASSERT_TRUE(client.waitForBytesWritten(5000));

    ASSERT_TRUE(waitUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.at(0).at(0).toString(), GetParam().received);
}

const MessageCase messageCases[] = {
    {"Hash", "#", "#"},
    {"ZeroByteInTheMiddle", QByteArray("#\0rest", 6), "#"},
    {"LeadingZeroByte", QByteArray("\0#", 2), ""},
    {"OtherText", "hello", "hello"},
    {"Latin1", "caf\xe9", QString::fromUtf8("caf\xc3\xa9")},
};

INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceCheckerMessage, ::testing::ValuesIn(messageCases),
                         CaseLabel());

TEST(SingleInstanceChecker, SendMessageWithoutARunningCopyFails)
{
    IsolatedEnvironment env;
    EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
}

TEST(SingleInstanceChecker, SendMessageReachesAListeningCopy)
{
    IsolatedEnvironment env;
    SingleInstanceChecker checker(nullptr);
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);
    EXPECT_TRUE(SingleInstanceChecker::sendMessage("#"));
    ASSERT_TRUE(waitUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.at(0).at(0).toString(), "#");
}

// Two copies that both found nobody at start: the second to listen hands "#" to the first.
TEST(SingleInstanceChecker, NameTakenByARunningCopyHandsItTheMessage)
{
    IsolatedEnvironment env;
    SingleInstanceChecker first(nullptr);
    QSignalSpy activated(&first, &SingleInstanceChecker::otherInstanceActivate);
    SingleInstanceChecker second(nullptr);
    EXPECT_FALSE(first.otherInstanceRunning());
    EXPECT_TRUE(second.otherInstanceRunning());
    ASSERT_TRUE(waitUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.at(0).at(0).toString(), "#");
}

QString socketPath(const IsolatedEnvironment &env)
{
    return env.tmpDir + "/" + SingleInstanceChecker::serverName();
}

// A socket file nobody listens on, as a copy that was killed leaves it.
void leaveAbandonedSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_LT(size_t(encoded.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(SingleInstanceChecker, TakesOverTheSocketFileOfAKilledCopy)
{
    IsolatedEnvironment env;
    ASSERT_NO_FATAL_FAILURE(leaveAbandonedSocket(socketPath(env)));
    EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
    SingleInstanceChecker checker(nullptr);
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);
    EXPECT_TRUE(SingleInstanceChecker::sendMessage("#"));
    ASSERT_TRUE(waitUntil([&] { return activated.count() == 1; }));
}

// The name is made of public facts, so another user can listen under it in a shared temporary
// folder to keep this user's updater from ever running: only a copy of this user's counts.
TEST(SingleInstanceChecker, AListenerOfAnotherUserIsNoCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can listen as another user";
    IsolatedEnvironment env;
    const QByteArray path = QFile::encodeName(socketPath(env));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const uid_t nobody = 65534;
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Only plain system calls in the forked copy of this threaded process.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::chown(path.constData(), nobody, nobody) != 0 ||
            ::chmod(path.constData(), 0777) != 0 || ::setuid(nobody) != 0 || ::listen(fd, 8) != 0 ||
            ::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (listening) {
        EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
        SingleInstanceChecker checker(nullptr);
        EXPECT_FALSE(checker.otherInstanceRunning());
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(listening);
}

// The name is easy to work out: a neighbour can plant a link under it, in a shared temporary
// folder, to a listening socket of this user's own program. Nothing connects through the link,
// and the updater runs without its guard.
TEST(SingleInstanceChecker, NothingConnectsThroughALinkAtTheName)
{
    IsolatedEnvironment env;
    QLocalServer service;
    ASSERT_TRUE(service.listen(env.makeDir("service") + "/desktop.sock"));
    ASSERT_TRUE(QFile::link(service.fullServerName(), socketPath(env)));
    {
        EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
        SingleInstanceChecker checker(nullptr);
        EXPECT_FALSE(checker.otherInstanceRunning());
    }
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(service.hasPendingConnections());
    EXPECT_EQ(QFileInfo(socketPath(env)).symLinkTarget(), service.fullServerName());
}

// A second name of a socket of this user's own, which a neighbour can make where the kernel lets
// anyone link any file, is no copy either: a socket made by listening has one name.
TEST(SingleInstanceChecker, NothingConnectsThroughAHardLinkAtTheName)
{
    IsolatedEnvironment env;
    QLocalServer service;
    ASSERT_TRUE(service.listen(env.makeDir("service") + "/desktop.sock"));
    ASSERT_EQ(::link(QFile::encodeName(service.fullServerName()).constData(),
                     QFile::encodeName(socketPath(env)).constData()),
              0);
    EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(service.hasPendingConnections());
}

// Only a socket of this user's that nobody accepts on is taken over.
TEST(SingleInstanceChecker, AnotherFileUnderTheNameStays)
{
    IsolatedEnvironment env;
    IsolatedEnvironment::writeFile(socketPath(env), "not a socket");
    {
        SingleInstanceChecker checker(nullptr);
        EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
    }
    QFile file(socketPath(env));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "not a socket");
}

} // namespace
