// The engine asks the banner server (bound here on 127.0.0.1:2009, the fixed port) when no
// cache of the user's own is there, and fetches the picture it names.
#include "banner.h"
#include "loopbackhttpserver.h"
#include "taskfixture.h"
#include "updateengine.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>
#include <unistd.h>
#include <vector>

using namespace hv3test;

namespace {

class EngineBannerRequest : public ScratchTest
{
public:
    void SetUp() override
    {
        ScratchTest::SetUp();
        savedHost = qgetenv("HV3_BANNER_HOST");
        qputenv("HV3_BANNER_HOST", "127.0.0.1");
        setAppDirPathForTests(root + "/app");
        // Another suite may hold the port for a moment.
        ASSERT_TRUE(waitUntil(
            [this] { return udp.bind(QHostAddress::LocalHost, Banner::serverPort); }, 60000));
        HttpResponse picture;
        picture.body = "picture bytes";
        http.route("/banner.jpg", picture);
    }
    void TearDown() override
    {
        setAppDirPathForTests(QString());
        if (savedHost.isNull())
            qunsetenv("HV3_BANNER_HOST");
        else
            qputenv("HV3_BANNER_HOST", savedHost);
    }

    // The request the engine's banner sent, and where it came from.
    QByteArray receiveRequest(QHostAddress *sender, quint16 *senderPort)
    {
        if (!waitUntil([&] { return udp.hasPendingDatagrams(); }))
            return "<none>";
        QByteArray request(int(udp.pendingDatagramSize()), Qt::Uninitialized);
        udp.readDatagram(request.data(), request.size(), sender, senderPort);
        return request;
    }

    QByteArray savedHost;
    QUdpSocket udp;
    LoopbackHttpServer http;
};

// A cache of both files, each the user's own, is shown at once and the server is not asked;
// anything less, or files someone else put there, and it is asked.
TEST_F(EngineBannerRequest, TheCacheOfTheUsersOwnFilesIsShownWithoutAsking)
{
    const QString image = root + "/tmp/halvoric_banner.jpg";
    const QString click = root + "/tmp/halvoric_banner.txt";
    const struct
    {
        const char *name;
        bool image;
        bool click;
        bool linked;
        bool shown;
        bool hardLinked = false;
    } cases[] = {{"both", true, true, false, true},
                 {"picture only", true, false, false, false},
                 {"click only", false, true, false, false},
                 {"planted links", true, true, true, false},
                 {"planted hard links", true, true, true, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(image);
        QFile::remove(click);
        const QString prefix = c.linked ? root + "/elsewhere-" : QString();
        if (c.image)
            writeFile(c.linked ? prefix + "jpg" : image, "jpeg bytes");
        if (c.click)
            writeFile(c.linked ? prefix + "txt" : click,
                      "http%3A%2F%2Fclick.test.invalid%2F%C3%A9%3Fa%3Db");
        if (c.linked && c.hardLinked) {
            ASSERT_EQ(::link(QFile::encodeName(prefix + "jpg").constData(),
                             QFile::encodeName(image).constData()),
                      0);
            ASSERT_EQ(::link(QFile::encodeName(prefix + "txt").constData(),
                             QFile::encodeName(click).constData()),
                      0);
        } else if (c.linked) {
            QFile::link(prefix + "jpg", image);
            QFile::link(prefix + "txt", click);
        }
        UpdateEngine engine(&config, nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        engine.getBanner();
        if (c.shown) {
            ASSERT_EQ(found.count(), 1);
            EXPECT_EQ(found.at(0).at(0).toByteArray(), "jpeg bytes");
            EXPECT_EQ(found.at(0).at(1).toString(),
                      QString::fromUtf8("http://click.test.invalid/\xc3\xa9?a=b"));
            EXPECT_TRUE(engine.findChildren<Banner *>().isEmpty());
        } else {
            QHostAddress sender;
            quint16 port = 0;
            EXPECT_EQ(receiveRequest(&sender, &port), QByteArray("\x01\x01", 2));
            EXPECT_EQ(found.count(), 0);
        }
    }
}

TEST_F(EngineBannerRequest, WithoutACacheTheServerIsAskedAndThePictureFetched)
{
    UpdateEngine engine(&config, nullptr);
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    engine.getBanner();
    QHostAddress sender;
    quint16 senderPort = 0;
    ASSERT_EQ(receiveRequest(&sender, &senderPort), QByteArray("\x01\x01", 2));
    udp.writeDatagram((http.baseUrl() + "/banner.jpg,http://click.test.invalid/").toLatin1(),
                      sender, senderPort);

    ASSERT_TRUE(waitUntil([&] { return found.count() == 1; }));
    EXPECT_EQ(found.at(0).at(0).toByteArray(), "picture bytes");
    EXPECT_EQ(found.at(0).at(1).toString(), "http://click.test.invalid/");
    EXPECT_EQ(engine.p_BannerReply, nullptr);
}

// The picture fetch against a banner host of the test's own: the engine is told the picture's
// URL as the banner server would tell it.
class EngineBannerFetch : public ScratchTest
{
public:
    void SetUp() override
    {
        ScratchTest::SetUp();
        setAppDirPathForTests(root + "/app");
    }
    void TearDown() override { setAppDirPathForTests(QString()); }

    LoopbackHttpServer http;
};

// A picture transfer that does not end is given up at its time-out: its connection is closed
// and no banner is shown.
struct StallCase
{
    const char *name;
    HttpResponse response;

    friend void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
};

HttpResponse silence()
{
    HttpResponse response;
    response.neverAnswer = true;
    return response;
}

HttpResponse stalledBody()
{
    HttpResponse response;
    response.body = QByteArray(100000, 'p');
    response.stallAfter = 1000;
    return response;
}

class EngineBannerStall : public EngineBannerFetch, public ::testing::WithParamInterface<StallCase>
{
};

TEST_P(EngineBannerStall, IsGivenUpAtTheTimeOut)
{
    http.route("/banner.png", GetParam().response);
    UpdateEngine engine(&config, nullptr);
    engine.bannerTimeoutMs = 500;
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    engine.onBannerFound(http.baseUrl() + "/banner.png", "http://click.test.invalid/");
    const QPointer<QNetworkReply> transfer = engine.p_BannerReply;
    ASSERT_FALSE(transfer.isNull());

    ASSERT_TRUE(waitUntil([&] { return transfer.isNull() && http.openConnections() == 0; }));
    EXPECT_EQ(engine.p_BannerReply, nullptr);
    EXPECT_EQ(found.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, EngineBannerStall,
                         ::testing::Values(StallCase{"Silent", silence()},
                                           StallCase{"StalledBody", stalledBody()}),
                         [](const auto &info) { return std::string(info.param.name); });

// A host that sends one header line without end has its transfer refused once the header passes
// its bound, long before the time-out: the connection is closed and no picture is shown (the
// failed transfer hands on the nothing that arrived of the body).
TEST_F(EngineBannerFetch, AHeaderLineWithoutEndIsCutOff)
{
    http.route("/banner.png", endlessHeader());
    UpdateEngine engine(&config, nullptr);
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    engine.onBannerFound(http.baseUrl() + "/banner.png", "http://click.test.invalid/");
    const QPointer<QNetworkReply> transfer = engine.p_BannerReply;
    ASSERT_FALSE(transfer.isNull());

    ASSERT_TRUE(waitUntil([&] { return transfer.isNull() && http.openConnections() == 0; }));
    EXPECT_EQ(engine.p_BannerReply, nullptr);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.at(0).at(0).toByteArray(), QByteArray());
}

// With the proxy of update.ini, the picture is asked of the proxy by its full URL.
TEST_F(EngineBannerFetch, ThroughTheProxyThePictureIsAskedByItsFullUrl)
{
    HttpResponse picture;
    picture.body = "picture bytes";
    http.route("http://banner.test.invalid:8080/pic.jpg?a=b", picture);
    writeFile(root + "/app/update.ini", "[update]\nproxy=" + http.baseUrl().toLatin1() + "\n");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    engine.onBannerFound("http://banner.test.invalid:8080/pic.jpg?a=b#top", "click");

    ASSERT_TRUE(waitUntil([&] { return found.count() == 1; }));
    EXPECT_EQ(found.at(0).at(0).toByteArray(), "picture bytes");
    ASSERT_EQ(http.requests().size(), 1);
    EXPECT_EQ(http.requests().at(0).path, "http://banner.test.invalid:8080/pic.jpg?a=b");
}

// A banner host that holds its connection open does not hold back the update's transfers to
// the same host: the six downloads the update runs at once all reach the server while the
// picture is still pending.
TEST_F(EngineBannerFetch, AStalledBannerHoldsBackNoTransferOfTheUpdate)
{
    http.route("/banner.png", silence());
    HttpResponse stalled;
    stalled.body = QByteArray(100000, 'f');
    stalled.stallAfter = 1000;
    http.route("/file.bin", stalled);
    UpdateEngine engine(&config, nullptr);
    engine.onBannerFound(http.baseUrl() + "/banner.png", "http://click.test.invalid/");
    ASSERT_TRUE(waitUntil([&] { return http.requestCount("/banner.png") == 1; }));

    std::vector<std::unique_ptr<QNetworkReply>> downloads;
    for (int i = 0; i < 6; ++i)
        downloads.emplace_back(
            engine.networkManager->get(QNetworkRequest(QUrl(http.baseUrl() + "/file.bin"))));
    EXPECT_TRUE(waitUntil(
        [&] { return http.requestCount("/file.bin") == 6 || engine.p_BannerReply == nullptr; }));
    EXPECT_EQ(http.requestCount("/file.bin"), 6);
    EXPECT_NE(engine.p_BannerReply, nullptr);
}

} // namespace
