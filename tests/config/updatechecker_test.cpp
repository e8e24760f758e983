/*
 * Drives UpdateChecker against a loopback HTTP server to check what it signals for each kind of
 * answer. Small helpers write protobuf wire bytes by hand, so each case can send exactly the
 * message, malformation or size it needs. The fixture points HV3_VERSION_CHECK_URL at the server
 * before each of its tests, and the isolated environment puts the variable back afterwards. Most
 * tests start a check, wait on update_available with a QSignalSpy and compare its one
 * UpdateVersions argument, where an empty value stands for any failure.
 */
#include "isolatedenvironment.h"
#include "loopbackhttpserver.h"
#include "updatechecker.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Encodes a value as a protobuf varint: seven bits per byte, lowest group first, with the high bit
// marking that more bytes follow. For 300 the loop appends 0xAC (the low seven bits 0x2C plus the
// marker), shifts the value to 2, and the final append gives 0x02.
QByteArray varint(quint64 value)
{
    QByteArray out;
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    out.append(char(value));
    return out;
}

QByteArray field(int number, const QByteArray &payload)
{
    // Builds a length-delimited field: a tag made of the field number shifted left by three with
    // wire type 2, then the payload length, then the payload. For example, field(1, "ab") gives
    // 0x0A 0x02 'a' 'b'.
    return varint(quint64(number) << 3 | 2) + varint(quint64(payload.size())) + payload;
}

QByteArray channel(const QByteArray &name, qint64 number, const QByteArray &text,
                   bool withText = true)
{
    // Puts the name in field 1 and the number in varint field 2, whose tag is just 2 << 3 because
    // wire type 0 adds nothing. The text goes in field 3 unless withText is false, and the whole
    // body is wrapped as field 2 of the outer message. Through the cast to quint64, a negative
    // number becomes a ten-byte varint.
    QByteArray body = field(1, name) + varint(2 << 3) + varint(quint64(number));
    if (withText)
        body += field(3, text);
    return field(2, body);
}

// Field 1 as a varint with value 1, placed before the channels in every well-formed case.
const QByteArray license = varint(1 << 3) + varint(1);

// The message followed by a field the message does not know (which the parser skips), so
// that it is exactly `size` bytes long.
QByteArray paddedTo(const QByteArray &message, int size)
{
    const QByteArray tag = varint(15 << 3 | 2);
    // The first try assumes a one-byte length varint. A longer length makes the result too long,
    // so the payload shrinks by one byte at a time until it fits. For 65536 the length takes three
    // bytes, so the first try comes out two bytes over and the third try matches.
    for (int payload = size - message.size() - tag.size() - 1; payload >= 0; --payload) {
        const QByteArray padded =
            message + tag + varint(quint64(payload)) + QByteArray(payload, 'p');
        if (padded.size() == size)
            return padded;
    }
    return {};
}

// 1024 bytes is the longest text accepted and 1025 is one over. 1024 two-byte UTF-8 characters,
// 2048 bytes in all, are still accepted, because the bound counts characters.
const QByteArray atTheTextBound(1024, 'v');
const QByteArray overTheTextBound(1025, 'v');
const QByteArray twoByteCharsAtTheBound = QByteArray("\xce\xb2").repeated(1024);

struct ServerCase
{
    const char *label;
    int status;
    QByteArray body;
    UpdateVersions expected;
};

class UpdateCheckerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<UpdateVersions>("UpdateVersions");
        qputenv("HV3_VERSION_CHECK_URL", (server->baseUrl() + "/hv3-client-2").toLatin1());
    }

    IsolatedEnvironment env;
    // Declared after env, so the server is destroyed before env. SetUp can already use its
    // address, because members are built before SetUp runs.
    std::unique_ptr<hv3test::LoopbackHttpServer> server =
        std::make_unique<hv3test::LoopbackHttpServer>();
};

class UpdateCheckerServer : public UpdateCheckerTest,
                            public ::testing::WithParamInterface<ServerCase>
{
};

TEST_P(UpdateCheckerServer, answersOnceWithTheVersions)
{
    const ServerCase &c = GetParam();
    hv3test::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    // The first path and /moved serve the same answer, so a followed redirect would show up as a
    // second request in the checks below.
    if (c.status == 302)
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/moved")));
    server->route("/hv3-client-2", response);
    server->route("/moved", response);

    QObject owner;
    // If the checker has not gone away by itself, owner deletes it at the end of the test. The
    // QPointer clears as soon as the checker object is destroyed, and the final wait relies on
    // that.
    QPointer<UpdateChecker> checker = new UpdateChecker(&owner);
    QSignalSpy answer(checker.data(), &UpdateChecker::update_available);
    checker->check();
    ASSERT_TRUE(answer.wait(10000));
    ASSERT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.at(0).at(0).value<UpdateVersions>(), c.expected);

    const QList<hv3test::HttpRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.at(0).method, "GET");
    EXPECT_EQ(requests.at(0).path, "/hv3-client-2");

    // The checker releases itself after its one answer.
    EXPECT_TRUE(waitUntil([&] { return checker.isNull(); }));
}

// A single channel without text voids the whole answer, even when a good channel follows it; so
// does a text or name over the bound in any channel. An error status gives an empty result even
// when its body is a valid message.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateCheckerServer,
    ::testing::Values(
        ServerCase{"twoChannels", 200,
                   license + channel("stable", 3100, "3.1.0") +
                       channel("beta", 3200, "3.2.0 \xce\xb2"),
                   UpdateVersions{{"stable", {"3100", "3.1.0"}},
                                  {"beta", {"3200", QString::fromUtf8("3.2.0 \xce\xb2")}}}},
        ServerCase{"repeatedNameKeepsFirst", 200,
                   license + channel("stable", 3100, "new") + channel("stable", 3000, "old"),
                   UpdateVersions{{"stable", {"3100", "new"}}}},
        ServerCase{"channelWithoutText",
                   200,
                   license + channel("beta", 3200, "", false) + channel("stable", 3100, "3.1"),
                   {}},
        ServerCase{"noChannels", 200, license, {}},
        ServerCase{"negativeNumber", 200, license + channel("stable", -5, "neg"),
                   UpdateVersions{{"stable", {"-5", "neg"}}}},
        ServerCase{"emptyBody", 200, {}, {}},
        ServerCase{"notFoundHtmlPage", 404, "<html><body>404 Not Found</body></html>", {}},
        ServerCase{"notFoundWithMessageBody", 404, license + channel("stable", 3100, "3.1"), {}},
        ServerCase{"serverError", 500, license + channel("stable", 3100, "3.1"), {}},
        // A redirection is not followed; its own body is what gets parsed.
        ServerCase{"redirectBodyIsParsed", 302, license + channel("alpha", 42, "a"),
                   UpdateVersions{{"alpha", {"42", "a"}}}},
        // The texts go on step two's command line and into its window: a length the command
        // line cannot take is refused like any bad answer.
        ServerCase{"versionTextAtTheBound", 200, license + channel("stable", 3100, atTheTextBound),
                   UpdateVersions{{"stable", {"3100", QString(atTheTextBound)}}}},
        ServerCase{"versionTextBoundCountsCharacters", 200,
                   license + channel("stable", 3100, twoByteCharsAtTheBound),
                   UpdateVersions{{"stable", {"3100", QString::fromUtf8(twoByteCharsAtTheBound)}}}},
        ServerCase{"versionTextOverTheBound",
                   200,
                   license + channel("stable", 3100, overTheTextBound),
                   {}},
        ServerCase{"otherChannelsTextOverTheBound",
                   200,
                   license + channel("stable", 3100, "3.1") +
                       channel("beta", 3200, overTheTextBound),
                   {}},
        ServerCase{"channelNameOverTheBound",
                   200,
                   license + channel("stable", 3100, "3.1") + channel(overTheTextBound, 1, "x"),
                   {}},
        // The answer is a few hundred bytes; more than 64 KiB is not read.
        ServerCase{"answerOfExactly64KiB", 200,
                   paddedTo(license + channel("stable", 3100, "3.1"), 65536),
                   UpdateVersions{{"stable", {"3100", "3.1"}}}},
        ServerCase{"answerOneByteOver64KiB",
                   200,
                   paddedTo(license + channel("stable", 3100, "3.1"), 65537),
                   {}}),
    CaseLabel());

// A checker released while its query waits for the server stops the query's
// thread and takes it along, instead of leaving it running behind it.
TEST_F(UpdateCheckerTest, releasedWhileWaitingStopsItsQuery)
{
    hv3test::HttpResponse silent;
    silent.neverAnswer = true;
    server->route("/hv3-client-2", silent);

    auto *checker = new UpdateChecker(nullptr);
    checker->check();
    // Waiting until the server has the request makes sure the query thread is blocked on the
    // network when the checker is deleted.
    ASSERT_TRUE(waitUntil([&] { return server->requestCount("/hv3-client-2") == 1; }));
    // The query runs in a QThread that is a child of the checker, which is how findChild reaches
    // it.
    QPointer<QThread> query = checker->findChild<QThread *>();
    ASSERT_FALSE(query.isNull());
    EXPECT_TRUE(query->isRunning());
    delete checker;
    EXPECT_TRUE(query.isNull());
}

TEST_F(UpdateCheckerTest, waitsForAServerThatNeverAnswers)
{
    hv3test::HttpResponse silent;
    silent.neverAnswer = true;
    server->route("/hv3-client-2", silent);

    UpdateChecker *checker = new UpdateChecker(nullptr);
    QSignalSpy answer(checker, &UpdateChecker::update_available);
    checker->check();
    ASSERT_TRUE(waitUntil([&] { return server->requestCount("/hv3-client-2") == 1; }));
    // No time-out of its own: the answer stays pending while the connection is open.
    EXPECT_FALSE(answer.wait(500));

    // Once the server drops the connection, the query reports a failure.
    server.reset();
    ASSERT_TRUE(answer.wait(10000));
    // The failure arrives as an update_available carrying an empty UpdateVersions.
    EXPECT_TRUE(answer.at(0).at(0).value<UpdateVersions>().isEmpty());
}

// An answer without end, in its body or in a header line: the query stops reading at its bound
// and reports a failure, instead of buffering the answer until memory runs out.
struct EndlessCase
{
    const char *name;
    hv3test::HttpResponse response;

    // Lets gtest print the case by its name in failure messages instead of dumping the response's
    // bytes.
    friend void PrintTo(const EndlessCase &c, std::ostream *os) { *os << c.name; }
};

hv3test::HttpResponse endlessBody()
{
    hv3test::HttpResponse response;
    // With no Content-Length and a single zero byte as the repeated part, the body has no
    // announced end.
    response.sendContentLength = false;
    response.repeat = QByteArray(1, '\0');
    return response;
}

class UpdateCheckerEndless : public UpdateCheckerTest,
                             public ::testing::WithParamInterface<EndlessCase>
{
};

TEST_P(UpdateCheckerEndless, isCutOffAndFails)
{
    server->route("/hv3-client-2", GetParam().response);

    UpdateChecker *checker = new UpdateChecker(nullptr);
    QSignalSpy answer(checker, &UpdateChecker::update_available);
    checker->check();
    // A wide limit, because the query only answers after reading as far as its bound.
    ASSERT_TRUE(answer.wait(60000));
    ASSERT_EQ(answer.count(), 1);
    EXPECT_TRUE(answer.at(0).at(0).value<UpdateVersions>().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, UpdateCheckerEndless,
                         ::testing::Values(EndlessCase{"body", endlessBody()},
                                           EndlessCase{"headerLine", hv3test::endlessHeader()}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChannelLookupCase
{
    int channel;
    QPair<QString, QString> expected;
};

class VersionForChannel : public ::testing::TestWithParam<ChannelLookupCase>
{
};

TEST_P(VersionForChannel, mapsChannelNumbersToExactNames)
{
    // The "Stable" and "" entries show that names must match exactly, letter case included, and
    // that no channel number reaches them.
    const UpdateVersions versions{{"stable", {"1", "s"}},
                                  {"beta", {"2", "b"}},
                                  {"alpha", {"3", "a"}},
                                  {"Stable", {"9", "wrong"}},
                                  {"", {"8", "wrong"}}};
    EXPECT_EQ(versionForChannel(versions, GetParam().channel), GetParam().expected);
}

// Numbers 0, 1 and 2 pick stable, beta and alpha; 3 and -1 give a default-constructed empty pair.
INSTANTIATE_TEST_SUITE_P(Channels, VersionForChannel,
                         ::testing::Values(ChannelLookupCase{0, {"1", "s"}},
                                           ChannelLookupCase{1, {"2", "b"}},
                                           ChannelLookupCase{2, {"3", "a"}},
                                           ChannelLookupCase{3, {}}, ChannelLookupCase{-1, {}}));

} // namespace
