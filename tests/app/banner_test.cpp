// The banner server's port is fixed, so these tests bind 127.0.0.1:2009 themselves and
// point the banner host there.
#include "banner.h"

#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>

#include <gtest/gtest.h>

#include "eventwait.h"
#include "isolatedenvironment.h"

namespace {

// The exact two-byte datagram each banner request must carry.
const QHostAddress loopback(QHostAddress::LocalHost);
const QByteArray request("\x01\x01", 2);

// One captured request, with the sender's address and port kept so that reply can answer the same
// socket.
struct Datagram
{
    QByteArray data;
    QHostAddress sender;
    quint16 senderPort;
};

class BannerTest : public ::testing::Test
{
protected:
    // The Banner and its spy are made only after the port is bound, so its first request cannot be
    // missed. The readyRead handler drains every pending datagram, in case several arrive before
    // it runs.
    void SetUp() override
    {
        savedHost = qgetenv("HV3_BANNER_HOST");
        qputenv("HV3_BANNER_HOST", "127.0.0.1");
        // Another run of these tests may hold the port for a moment.
        ASSERT_TRUE(waitUntil([this] { return server.bind(loopback, Banner::serverPort); }, 60000));
        QObject::connect(&server, &QUdpSocket::readyRead, [this] {
            while (server.hasPendingDatagrams()) {
                Datagram d;
                d.data.resize(int(server.pendingDatagramSize()));
                server.readDatagram(d.data.data(), d.data.size(), &d.sender, &d.senderPort);
                received.append(d);
            }
        });
        banner = std::make_unique<Banner>(nullptr);
        found = std::make_unique<QSignalSpy>(banner.get(), &Banner::bannerFound);
    }

    // A null saved value means the variable was unset before, so it is unset again rather than set
    // to an empty string.
    void TearDown() override
    {
        if (savedHost.isNull())
            qunsetenv("HV3_BANNER_HOST");
        else
            qputenv("HV3_BANNER_HOST", savedHost);
    }

    bool waitForRequests(int count)
    {
        return waitUntil([&] { return received.size() >= count; });
    }

    // Answers the latest request's sender; received must not be empty when this is called.
    void reply(QUdpSocket &from, const QByteArray &text)
    {
        const Datagram &last = received.last();
        from.writeDatagram(text, last.sender, last.senderPort);
    }

    // Counts captured log lines beginning with start. For example, count 2 with the timeout prefix
    // waits for two separate timeouts.
    bool waitForLog(const QString &start, int count = 1)
    {
        return waitUntil([&] {
            int seen = 0;
            for (const QString &line : MessageCapture::lines())
                seen += line.startsWith(start) ? 1 : 0;
            return seen >= count;
        });
    }

    QByteArray savedHost;
    MessageCapture log;
    QUdpSocket server;
    QList<Datagram> received;
    std::unique_ptr<Banner> banner;
    std::unique_ptr<QSignalSpy> found;
};

// valid tells whether bannerFound is expected, or else an "invalid response:" log line. PrintTo
// gives each case its label in test output.
struct ReplyCase
{
    const char *label;
    QByteArray reply;
    bool valid;
    QString bannerUrl;
    QString clickUrl;
    friend void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.label; }
};

class BoundedHttpReply : public BannerTest, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(BoundedHttpReply, IsSplitAtTheCommaIntoExactlyTwoParts)
{
    const ReplyCase &c = GetParam();
    banner->run();
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_EQ(received.at(0).data, request);
    reply(server, c.reply);

    if (c.valid) {
        ASSERT_TRUE(waitUntil([&] { return found->count() == 1; }));
        EXPECT_EQ(found->at(0).at(0).toString(), c.bannerUrl);
        EXPECT_EQ(found->at(0).at(1).toString(), c.clickUrl);
    } else {
        ASSERT_TRUE(waitForLog("invalid response:"));
        EXPECT_EQ(found->count(), 0);
    }
}

// Only the first 1024 bytes are split. In CutAt1024Bytes, 1000 a's plus the comma take 1001 bytes,
// leaving 23 b's. In CommaBeyond1024Bytes, the comma at byte 1100 falls past the cut. Latin1Bytes
// expects the byte read as Latin-1.
const ReplyCase replyCases[] = {
    {"TwoUrls", "http://127.0.0.1:8080/b.jpg,http://shop.test/x?a=1", true,
     "http://127.0.0.1:8080/b.jpg", "http://shop.test/x?a=1"},
    {"LineEndStaysInTheClickUrl", "http://a/b.jpg, http://c/\r\n", true, "http://a/b.jpg",
     " http://c/\r\n"},
    {"Latin1Bytes", "http://a/caf\xe9.jpg,x", true, QString::fromUtf8("http://a/caf\xc3\xa9.jpg"),
     "x"},
    {"EmptyPartsAreKept", ",", true, "", ""},
    {"CutAt1024Bytes", QByteArray(1000, 'a') + ',' + QByteArray(499, 'b'), true, QString(1000, 'a'),
     QString(23, 'b')},
    {"CommaBeyond1024Bytes", QByteArray(1100, 'a') + ",b", false, "", ""},
    {"TwoCommas", "http://a/b.jpg,http://c/?x=1,2", false, "", ""},
    {"NoComma", "http://a/b.jpg", false, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, BoundedHttpReply, ::testing::ValuesIn(replyCases), CaseLabel());

// The resent request must come from the same port as the first, so the same socket is reused
// rather than a new one opened.
TEST_F(BannerTest, ReplyFromAnotherPortIsDroppedAndTheRequestIsResent)
{
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(loopback, 0));
    banner->run();
    ASSERT_TRUE(waitForRequests(1));
    reply(stranger, "http://evil/b.jpg,http://evil/");

    // The stranger's datagram leaves the reply timer running: the request goes out again.
    ASSERT_TRUE(waitForRequests(2));
    EXPECT_EQ(received.at(1).data, request);
    EXPECT_EQ(received.at(1).senderPort, received.at(0).senderPort);
    EXPECT_EQ(found->count(), 0);

    reply(server, "http://a/b.jpg,http://c/");
    ASSERT_TRUE(waitUntil([&] { return found->count() == 1; }));
    EXPECT_EQ(found->at(0).at(0).toString(), "http://a/b.jpg");
}

// Datagrams that seem to come from the server are easily sent by anyone: after the server's first
// answer, valid or not, nothing more is read, acted on or logged.
TEST_F(BannerTest, OnlyTheFirstAnswerCounts)
{
    // The check runs once with a valid first answer and once with an invalid one. Each pass starts
    // from a new Banner and spy, with the captured requests and log cleared.
    for (const QByteArray &first : {QByteArray("http://a/b.jpg,http://c/"), QByteArray("junk")}) {
        SCOPED_TRACE(first.constData());
        received.clear();
        banner = std::make_unique<Banner>(nullptr);
        found = std::make_unique<QSignalSpy>(banner.get(), &Banner::bannerFound);
        MessageCapture::lines().clear();
        banner->run();
        ASSERT_TRUE(waitForRequests(1));
        reply(server, first);
        ASSERT_TRUE(waitUntil(
            [&] { return !MessageCapture::lines().filter("Reply from banner").isEmpty(); }));
        for (int i = 0; i < 200; ++i)
            reply(server, i % 2 ? "http://evil/b.jpg,http://evil/" : "junk");
        // The condition never holds; this only lets events run for 300 ms so that any late
        // reaction to the 200 datagrams would be seen.
        waitUntil([] { return false; }, 300);
        EXPECT_EQ(found->count(), first.contains(',') ? 1 : 0);
        EXPECT_EQ(MessageCapture::lines().filter("Reply from banner").size(), 1);
        EXPECT_EQ(MessageCapture::lines().filter("invalid response").size(),
                  first.contains(',') ? 0 : 1);
    }
}

TEST_F(BannerTest, UnansweredRequestIsSentTwiceThenGivenUp)
{
    banner->run();
    ASSERT_TRUE(waitForLog("get banner from server timed out", 2));
    // Anything a third request would have sent has arrived by the time the
    // server's events are handled once more.
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received.at(0).data, request);
    EXPECT_EQ(received.at(1).data, request);
}

// ::1 resolves to no IPv4 address, so the lookup completes but no request may be sent.
TEST_F(BannerTest, HostWithoutIPv4AddressIsNotAsked)
{
    qputenv("HV3_BANNER_HOST", "::1");
    banner->run();
    ASSERT_TRUE(waitForLog("Banner server lookup resolved"));
    EXPECT_FALSE(MessageCapture::lines().join('\n').contains("Sending banner request"));
}

} // namespace
