// The test server stands in for the update and version servers, so its
// fault modes must do exactly what the download tests rely on.
#include "eventwait.h"
#include "loopbackhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using hv3test::HttpResponse;
using hv3test::LoopbackHttpServer;

namespace {

// What one GET gave back; ended is false when finished did not fire within the wait, and the other
// fields then hold whatever the reply had so far.
struct Fetched
{
    bool ended = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    // The Content-Length header as Qt parsed it; an invalid QVariant means the answer carried no
    // such header.
    QVariant length;
};

// Sends a GET through its own manager and waits for finished with QSignalSpy::wait, which runs the
// event loop. The reply is read whether it finished or not, so a stalled body still returns here.
Fetched fetch(LoopbackHttpServer &server, const QByteArray &path, int waitMs = 5000)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(server.baseUrl() + path)));
    Fetched result;
    QSignalSpy finished(reply, &QNetworkReply::finished);
    result.ended = finished.wait(waitMs);
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Aborting before delete ends a reply that never finished, so no open connection outlives the
    // call.
    reply->abort();
    delete reply;
    return result;
}

TEST(LoopbackHttpServerTest, AnswersRoutesAndCountsRequests)
{
    LoopbackHttpServer server;
    HttpResponse ok;
    ok.body = "hello";
    server.route("/a", ok);
    const Fetched a = fetch(server, "/a");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");
    // A five-byte body gives a Content-Length of 5.
    EXPECT_EQ(a.length.toLongLong(), 5);
    const Fetched missing = fetch(server, "/b");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(server.requestCount("/a"), 1);
    // A path with no route still counts as a request, so the counts include the 404.
    EXPECT_EQ(server.requestCount("/b"), 1);
}

TEST(LoopbackHttpServerTest, BodyWithoutLengthEndsWithTheConnection)
{
    LoopbackHttpServer server;
    HttpResponse response;
    // With no length header the client can tell the body has ended only when the server closes the
    // connection, yet all 100000 bytes must arrive.
    response.body = QByteArray(100000, 'x');
    response.sendContentLength = false;
    server.route("/a", response);
    const Fetched a = fetch(server, "/a");
    EXPECT_TRUE(a.ended);
    EXPECT_FALSE(a.length.isValid());
    EXPECT_EQ(a.body.size(), 100000);
}

TEST(LoopbackHttpServerTest, ResetAndStallCutTheBody)
{
    LoopbackHttpServer server;
    HttpResponse reset;
    reset.body = QByteArray(10000, 'r');
    // Cut after 100 bytes, the reply must end with an error rather than hang.
    reset.resetAfter = 100;
    server.route("/reset", reset);
    HttpResponse stall;
    stall.body = QByteArray(10000, 's');
    stall.stallAfter = 100;
    server.route("/stall", stall);

    const Fetched r = fetch(server, "/reset");
    EXPECT_TRUE(r.ended);
    EXPECT_NE(r.error, QNetworkReply::NoError);

    // A stalled reply never finishes, so the wait is cut to 1000 ms, and ended being false is the
    // pass.
    const Fetched s = fetch(server, "/stall", 1000);
    EXPECT_FALSE(s.ended);
}

// A raw answer goes out byte for byte as given, and its repeated bytes follow for as long as
// the client reads: here a header line without end.
TEST(LoopbackHttpServerTest, RawAnswerWithRepeatedBytesNeverEnds)
{
    LoopbackHttpServer server;
    HttpResponse endless;
    endless.raw = true;
    endless.body = "HTTP/1.1 200 OK\r\nX-Filler: ";
    endless.repeat = "ab";
    server.route("/endless", endless);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    client.write("GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    // More than 4 MiB (4194304 bytes) received on a still-open connection is taken as proof that
    // the repeat does not stop.
    ASSERT_TRUE(waitUntil([&] {
        received += client.readAll();
        return received.size() > 4 * 1024 * 1024;
    })) << "the answer ended after "
        << received.size() << " bytes";
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(received.left(endless.body.size()), endless.body);
    const QByteArray rest = received.mid(endless.body.size());
    // The tail may end in the middle of a pair, so only whole pairs are compared: 7 remaining
    // bytes give 3 pairs and 6 bytes checked.
    const int pairs = rest.size() / 2;
    EXPECT_EQ(rest.left(2 * pairs), QByteArray("ab").repeated(pairs));
}

TEST(LoopbackHttpServerTest, ServesFilesBelowADirectoryOnly)
{
    QTemporaryDir dir;
    QFile file(dir.path() + "/f.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 3 * 1024 * 1024 + 7 = 3145735 bytes, which the fetched body must match byte for byte.
    const QByteArray content(3 * 1024 * 1024 + 7, 'f');
    file.write(content);
    file.close();
    LoopbackHttpServer server;
    server.serveDirectory("/files/", dir.path());
    EXPECT_EQ(fetch(server, "/files/f.bin").body, content);
    // Whether or not the path is resolved on the way, /files/../f.bin must not yield the file and
    // answers 404.
    EXPECT_EQ(fetch(server, "/files/../f.bin").status, 404);
    EXPECT_EQ(fetch(server, "/files/none").status, 404);
}

} // namespace
