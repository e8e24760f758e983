// The banner picture's own HTTP client against answers of the test's own bytes.
#include "boundedhttpreply.h"
#include "eventwait.h"
#include "loopbackhttpserver.h"
#include "qtprinters.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

using namespace hv3test;

namespace {

// One canned answer: the bytes the server sends verbatim before closing, then the error, the
// status attribute (none when no status code was read) and the body the reply must end with.
struct AnswerCase
{
    const char *name;
    QByteArray answer; // the whole answer, sent as given, then the connection is closed
    QNetworkReply::NetworkError error;
    QVariant status;
    QByteArray body;

    // Lets gtest print the case by its name instead of dumping its fields.
    friend void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }
};

class BoundedHttpReplyAnswer : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P(BoundedHttpReplyAnswer, DeliversTheBodyOrFails)
{
    const AnswerCase &c = GetParam();
    LoopbackHttpServer http;
    HttpResponse response;
    // raw sends body as the whole answer, status line and headers included, with nothing added by
    // the server.
    response.raw = true;
    response.body = c.answer;
    http.route("/banner.png", response);

    // Connects directly to the loopback server, with no proxy.
    BoundedHttpReply reply(QUrl(http.baseUrl() + "/banner.png"),
                           QNetworkProxy(QNetworkProxy::NoProxy));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    // A count above one would mean finished was emitted twice for one transfer.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(reply.error(), c.error) << reply.errorString().toStdString();
    EXPECT_EQ(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute), c.status);
    EXPECT_EQ(reply.readAll(), c.body);
}

// A null QVariant: the status attribute of a reply whose status code was never read.
const QVariant none;

// The cases pin the framing. A Content-Length of 5 against 9 sent bytes keeps "pictu" and drops
// the rest, and the header name matches in any case. Without a length the body runs until the
// close, and 0 means empty even with bytes after it. A 302 is not followed. 10 declared but 5
// received keeps the 5 with RemoteHostClosedError. A negative or 20-digit length fails but keeps
// the 200. In the bound cases, 17 bytes of status line, 3 of "X: " and maxHeaderSize - 20 letters
// make exactly maxHeaderSize bytes before the line ends.
INSTANTIATE_TEST_SUITE_P(
    Answers, BoundedHttpReplyAnswer,
    ::testing::Values(
        AnswerCase{"ContentLength", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\npictureXX",
                   QNetworkReply::NoError, 200, "pictu"},
        AnswerCase{"ContentLengthInOtherCase", "HTTP/1.0 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabcdef",
                   QNetworkReply::NoError, 200, "abc"},
        AnswerCase{"UntilClose", "HTTP/1.0 200 OK\r\n\r\nall of it", QNetworkReply::NoError, 200,
                   "all of it"},
        AnswerCase{"LineFeedsOnly", "HTTP/1.0 200 OK\nContent-Length: 2\n\nokay",
                   QNetworkReply::NoError, 200, "ok"},
        AnswerCase{"DeclaredZero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nextra",
                   QNetworkReply::NoError, 200, ""},
        AnswerCase{"NoContent", "HTTP/1.0 204 No Content\r\n\r\n", QNetworkReply::NoError, 204, ""},
        // As with Qt's own transfers, a status of 400 and above is an error with its body.
        AnswerCase{"NotFound", "HTTP/1.0 404 Not Found\r\n\r\nmissing",
                   QNetworkReply::ContentNotFoundError, 404, "missing"},
        AnswerCase{"ServerError", "HTTP/1.0 503 Busy\r\n\r\nlater",
                   QNetworkReply::UnknownServerError, 503, "later"},
        AnswerCase{"Redirection", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nmoved",
                   QNetworkReply::NoError, 302, "moved"},
        AnswerCase{"ShorterThanDeclared", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                   QNetworkReply::RemoteHostClosedError, 200, "short"},
        AnswerCase{"NegativeLength", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nx",
                   QNetworkReply::ProtocolFailure, 200, ""},
        AnswerCase{"LengthBeyond64Bits",
                   "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx",
                   QNetworkReply::ProtocolFailure, 200, ""},
        AnswerCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", QNetworkReply::ProtocolFailure, none, ""},
        AnswerCase{"NoStatusCode", "HTTP/1.0 OK\r\n\r\nx", QNetworkReply::ProtocolFailure, none,
                   ""},
        AnswerCase{"ClosedInTheHeader", "HTTP/1.0 200 OK\r\nContent-Le",
                   QNetworkReply::RemoteHostClosedError, none, ""},
        AnswerCase{"ClosedAtOnce", "", QNetworkReply::RemoteHostClosedError, none, ""},
        // Asked as HTTP/1.0, an answer in chunks or an interim answer is a protocol failure:
        // their framing would otherwise be taken for the body.
        AnswerCase{"Chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                   QNetworkReply::ProtocolFailure, 200, ""},
        AnswerCase{"TransferEncodingInOtherCase",
                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\ntransfer-ENCODING: gzip\r\n\r\nbody",
                   QNetworkReply::ProtocolFailure, 200, ""},
        AnswerCase{"Interim",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                   QNetworkReply::ProtocolFailure, 100, ""},
        AnswerCase{"HeaderOfTheBound",
                   "HTTP/1.0 200 OK\r\nX: " +
                       QByteArray(BoundedHttpReply::maxHeaderSize - 20, 'a') + "\r\n\r\nbody",
                   QNetworkReply::NoError, 200, "body"},
        AnswerCase{"HeaderOneOverTheBound",
                   "HTTP/1.0 200 OK\r\nX: " +
                       QByteArray(BoundedHttpReply::maxHeaderSize - 19, 'a') + "\r\n\r\nbody",
                   QNetworkReply::ProtocolFailure, none, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A host that refuses the connection ends the transfer as failed.
TEST(BoundedHttpReply, ARefusedConnectionFails)
{
    // Listening and then closing picks a port on which nothing listens any more, so the connection
    // is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    BoundedHttpReply reply(QUrl(QString("http://127.0.0.1:%1/banner.png").arg(port)),
                           QNetworkProxy(QNetworkProxy::NoProxy));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    EXPECT_NE(reply.error(), QNetworkReply::NoError);
    // A failed connection delivers no body.
    EXPECT_EQ(reply.readAll(), QByteArray());
}

// The socket knows no peer name after a failed lookup; the error names the URL's host. A name
// longer than DNS allows fails without asking any server.
TEST(BoundedHttpReply, AnUnknownHostIsNamedInTheError)
{
    // Five labels of 60 letters joined by four dots make a name of 304 characters.
    const QString label(60, 'a');
    const QString host = QStringList{label, label, label, label, label}.join('.');
    BoundedHttpReply reply(QUrl("http://" + host + "/banner.png"),
                           QNetworkProxy(QNetworkProxy::NoProxy));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    EXPECT_EQ(reply.error(), QNetworkReply::HostNotFoundError);
    EXPECT_EQ(reply.errorString(), "Host " + host + " not found");
}

// Through an HTTP proxy whose name is not found, the error is the proxy's and names it.
struct UnknownProxyCase
{
    const char *name;
    const char *url;

    friend void PrintTo(const UnknownProxyCase &c, std::ostream *os) { *os << c.name; }
};

class BoundedHttpReplyUnknownProxy : public ::testing::TestWithParam<UnknownProxyCase>
{
};

TEST_P(BoundedHttpReplyUnknownProxy, IsNamedInTheError)
{
    const QString label(60, 'p');
    const QString proxy = QStringList{label, label, label, label, label}.join('.');
    // The same 304-character name is the proxy's. The URL only chooses between plain proxying and
    // an HTTPS tunnel, and either way the error is the proxy's.
    BoundedHttpReply reply(QUrl(GetParam().url),
                           QNetworkProxy(QNetworkProxy::HttpProxy, proxy, 3128));
    QSignalSpy finished(&reply, &QNetworkReply::finished);
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    EXPECT_EQ(reply.error(), QNetworkReply::ProxyNotFoundError);
    EXPECT_EQ(reply.errorString(), "Proxy " + proxy + " not found");
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BoundedHttpReplyUnknownProxy,
    ::testing::Values(UnknownProxyCase{"Plain", "http://127.0.0.1:9/banner.png"},
                      UnknownProxyCase{"Tunnel", "https://127.0.0.1:9/banner.png"}),
    [](const auto &info) { return std::string(info.param.name); });

// A transfer deleted at any point of its answer closes its connection and calls nobody back.
struct DeleteCase
{
    const char *name;
    HttpResponse response;
    // When set, the test waits until body bytes are readable before deleting, so the reply is past
    // its header.
    bool waitForHeader;

    friend void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }
};

// The request is read, but no answer ever comes and the connection stays open.
HttpResponse silentAnswer()
{
    HttpResponse response;
    response.neverAnswer = true;
    return response;
}

// The first `sent` bytes of the answer, then silence with the connection open.
HttpResponse stalledAnswer(const QByteArray &answer, qint64 sent)
{
    HttpResponse response;
    response.raw = true;
    response.body = answer;
    response.stallAfter = sent;
    return response;
}

// 40 bytes that promise a body of 100, so every stall below leaves the answer unfinished. Stalling
// after 20 bytes cuts the header, and stalling after 42 passes the header and 2 bytes of body.
const QByteArray answerHead = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";

class BoundedHttpReplyDeleted : public ::testing::TestWithParam<DeleteCase>
{
};

TEST_P(BoundedHttpReplyDeleted, ClosesItsConnection)
{
    LoopbackHttpServer http;
    http.route("/banner.png", GetParam().response);
    // The reply sends its request on construction; nothing else here starts it.
    auto reply = std::make_unique<BoundedHttpReply>(QUrl(http.baseUrl() + "/banner.png"),
                                                    QNetworkProxy(QNetworkProxy::NoProxy));
    int calls = 0;
    QObject::connect(reply.get(), &QNetworkReply::finished, [&] { ++calls; });
    // Deleting only after the server has the request makes sure a connection is open when the
    // reply goes.
    ASSERT_TRUE(waitUntil([&] { return http.requestCount("/banner.png") == 1; }));
    if (GetParam().waitForHeader) {
        // Readable bytes mean the header was parsed and body data arrived.
        ASSERT_TRUE(waitUntil([&] { return reply->bytesAvailable() > 0; }));
    }
    reply.reset();
    // Every answer here is left unfinished, so only the deletion itself can close the connection.
    EXPECT_TRUE(waitUntil([&] { return http.openConnections() == 0; }));
    // Deletion ends the transfer without emitting finished.
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BoundedHttpReplyDeleted,
    ::testing::Values(DeleteCase{"BeforeTheAnswer", silentAnswer(), false},
                      DeleteCase{"InTheHeader", stalledAnswer(answerHead, 20), false},
                      DeleteCase{"InTheBody", stalledAnswer(answerHead + "body", 42), true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
