// The standalone loopback servers that the demo runs: each must speak what the updater
// expects of the real server it stands in for. Also the demo's process runner.
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>

#include <gtest/gtest.h>

#include "eventwait.h"
#include "updateserverclient.h"

namespace {

// One server script, started on a free port and ended with the test.
class ScriptServer
{
public:
    // Starts the script under the configured Python with port 0 and a port file inside its own
    // temporary directory, where the script writes the port it got. The wait ends when the file
    // appears or the process has stopped, so a script that fails leaves port at 0, and every test
    // asserts against that.
    ScriptServer(const QString &script, const QStringList &args)
    {
        // The script's error output goes straight to the test's stderr, so a failing server shows
        // what it printed.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(HV3_PYTHON3, QStringList{QString(HV3_TEST_SUPPORT_DIR "/") + script, "--port",
                                               "0", "--port-file", dir.filePath("port"), "--log",
                                               dir.filePath("log")} +
                                       args);
        QFile portFile(dir.filePath("port"));
        if (waitUntil(
                [&] { return portFile.exists() || process.state() == QProcess::NotRunning; }) &&
            portFile.open(QIODevice::ReadOnly))
            port = quint16(portFile.readAll().trimmed().toUInt());
    }

    // Kill and wait, so no server outlives its test.
    ~ScriptServer()
    {
        process.kill();
        process.waitForFinished();
    }

    QString url(const QString &path) const
    {
        return QString("http://127.0.0.1:%1%2").arg(port).arg(path);
    }

    // The whole log written so far as one string, for exact comparison.
    std::string log() const
    {
        QFile file(dir.filePath("log"));
        file.open(QIODevice::ReadOnly);
        return file.readAll().toStdString();
    }

    // dir is declared before process, so the process is destroyed first and the folder it writes
    // into is removed after it.
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};

struct Fetched
{
    int status = 0;
    QByteArray body;
};

// Runs the event loop until the reply finishes; if waitUntil gives up, status and body are read
// from the unfinished reply.
Fetched get(const QString &url)
{
    QNetworkAccessManager manager;
    // Declared after the manager, the unique_ptr deletes the reply before the manager is
    // destroyed.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    waitUntil([&] { return reply->isFinished(); });
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// The status line of a request sent as it is (a client library would resolve "..").
QByteArray rawStatusLine(quint16 port, const QByteArray &path)
{
    // Bypasses Qt's network classes so that the path goes out exactly as given. An empty result
    // means no connection within 30 s, or no line before the socket closed.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(30000))
        return QByteArray();
    socket.write("GET " + path + " HTTP/1.0\r\n\r\n");
    // Waits for a whole status line or a closed connection; readLine then returns whatever is
    // buffered.
    waitUntil([&] { return socket.canReadLine() || socket.state() != QTcpSocket::ConnectedState; });
    return socket.readLine().trimmed();
}

TEST(HttpFileServer, ServesFilesBelowItsRootOnlyAndLogsEachRequest)
{
    QTemporaryDir root;
    // The folder 100 is the served root; secret sits one level above it as the target of the
    // escape attempts.
    QDir().mkpath(root.filePath("100/sub dir"));
    QFile outside(root.filePath("secret"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    QFile file(root.filePath("100/sub dir/a.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The explicit length of 9 keeps the embedded zero byte, which would otherwise end the
    // literal.
    file.write(QByteArray("\x00\x01payload", 9));
    file.close();

    ScriptServer server("httpfileserver.py", {"--root", root.filePath("100")});
    ASSERT_NE(server.port, 0);
    const Fetched found = get(server.url("/sub%20dir/a.bin"));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, QByteArray("\x00\x01payload", 9));
    EXPECT_EQ(get(server.url("/missing")).status, 404);
    // A folder is not a file, so it answers 404 as well.
    EXPECT_EQ(get(server.url("/sub%20dir")).status, 404);
    // Both the literal and the percent-encoded .. must be refused.
    EXPECT_EQ(rawStatusLine(server.port, "/../secret"), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(rawStatusLine(server.port, "/%2e%2e/secret"), "HTTP/1.0 404 Not Found");
    // Each log line holds the method, the path as sent, the status and the body size: the 200
    // entry's 9 matches the file, and every 404 carries a 10-byte body.
    EXPECT_EQ(server.log(), "GET /sub%20dir/a.bin 200 9\n"
                            "GET /missing 404 10\n"
                            "GET /sub%20dir 404 10\n"
                            "GET /../secret 404 10\n"
                            "GET /%2e%2e/secret 404 10\n");
}

TEST(VersionServer, AnswersAVersionsMessageTheUpdaterReads)
{
    // The alpha channel's version text contains a colon and a space, so a spec may split only at
    // its first two colons: alpha, -1, then "a: b".
    ScriptServer server("versionserver.py", {"--license", "7", "--channel", "stable:120:1.2.0",
                                             "--channel", "alpha:-1:a: b"});
    ASSERT_NE(server.port, 0);
    const Fetched answer = get(server.url("/hv3-client-2"));
    ASSERT_EQ(answer.status, 200);
    VersionInfo info;
    ASSERT_EQ(parseVersions(answer.body.constData(), answer.body.size(), info), 0);
    EXPECT_EQ(info.licenseAgreementId, 7);
    // Channel names keep the order given on the command line.
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"stable", "alpha"}));
    EXPECT_EQ(info.channels["stable"].version_number, 120);
    EXPECT_EQ(info.channels["stable"].version_string, "1.2.0");
    EXPECT_EQ(info.channels["alpha"].version_number, -1);
    EXPECT_EQ(info.channels["alpha"].version_string, "a: b");
    EXPECT_EQ(get(server.url("/other")).status, 404);
}

TEST(BannerServer, AnswersOnlyTheRequestDatagram)
{
    ScriptServer server("bannerserver.py",
                        {"--image-url", "http://127.0.0.1:1/b.jpg", "--click-url", "http://c/"});
    ASSERT_NE(server.port, 0);
    const QHostAddress loopback(QHostAddress::LocalHost);
    QUdpSocket client;
    ASSERT_TRUE(client.bind(loopback, 0));
    // The first datagram is logged as ignored and gets no reply, the second is answered, so
    // exactly one reply is read.
    client.writeDatagram(QByteArray("\x01\x02", 2), loopback, server.port);
    client.writeDatagram(QByteArray("\x01\x01", 2), loopback, server.port);

    ASSERT_TRUE(waitUntil([&] { return client.hasPendingDatagrams(); }));
    // The buffer is sized from the pending datagram so the whole reply is read in one call.
    QByteArray reply(int(client.pendingDatagramSize()), '\0');
    client.readDatagram(reply.data(), reply.size());
    EXPECT_EQ(reply, "http://127.0.0.1:1/b.jpg,http://c/");
    // The server logs the sender's address and port, so the client's bound port identifies both
    // entries.
    const std::string from = "127.0.0.1:" + std::to_string(client.localPort());
    EXPECT_EQ(server.log(), "ignored from " + from + "\nrequest from " + from + "\n");
}

// A process that outlives the time limit is killed, and so is one that it started and that is
// handed to the runner only when its parent dies.
TEST(RunTree, KillsWhatOutlivesTheTimeLimitAlsoWhenHandedOverLater)
{
    QProcess runner;
    runner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // exec turns the shell into sleep 21, with sleep 20 as its child. sleep 20 reaches the runner
    // only after sleep 21 is killed, which is why it is reported second.
    runner.start(HV3_PYTHON3, {HV3_TEST_SUPPORT_DIR "/runtree.py", "--timeout", "1", "--",
                               "/bin/sh", "-c", "sleep 20 & exec sleep 21"});
    // A 60 s guard, far beyond the 1 s limit the runner enforces.
    ASSERT_TRUE(runner.waitForFinished(60000));
    // Exit code 1 is expected when processes had to be killed.
    EXPECT_EQ(runner.exitCode(), 1);
    // -9 is the status reported for a process ended by signal 9.
    EXPECT_EQ(runner.readAllStandardOutput().toStdString(),
              "runtree: sleep 21 still running, killed\n"
              "sleep 21 exited with -9\n"
              "runtree: sleep 20 still running, killed\n"
              "sleep 20 exited with -9\n");
}

} // namespace
