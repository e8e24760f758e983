/*
 * Tests one file download against a loopback server that answers /42/files/data.bin from a list of
 * canned responses, one per attempt, with the last one repeating. The fixture records the task's
 * messages, errors, progress values and end signals in separate lists. ProbeDownload exposes the
 * byte count of the running attempt, so tests can wait until a stalled transfer holds a known
 * amount. Parameterised suites cover how each server behaviour ends the task, the progress
 * fraction and polled totals, and the size bounds. Single tests cover the idle-poll timeout,
 * cancel, a sibling's abort, a file that cannot be created and reset.
 */
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "loopbackhttpserver.h"
#include "testhelpers.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <gtest/gtest.h>

using hv3test::HttpRequest;
using hv3test::HttpResponse;
using hv3test::LoopbackHttpServer;

namespace {

const QString urlPath = "files/data.bin";
const QByteArray servedPath = "/42/files/data.bin";
// expectMessages accepts any non-empty message where this value appears.
const QString anyText = "*"; // stands for a text of Qt's own (a reply's error text)

// Each byte mixes its index with its 512-byte block number (i >> 9), so a chunk written at the
// wrong place or repeated changes the content.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) ^ (i >> 9));
    return bytes;
}

// 300000 bytes, larger than the 8192-byte stalls used below.
const QByteArray body = pattern(300000);

HttpResponse ok(const QByteArray &content = body)
{
    HttpResponse response;
    response.body = content;
    return response;
}

// A 3xx answer points to moved.bin; the fault test checks that this path is never requested.
HttpResponse status(int code)
{
    HttpResponse response;
    response.status = code;
    response.body = "<html>not here</html>";
    if (code / 100 == 3)
        response.headers.append(
            qMakePair(QByteArray("Location"), QByteArray("/42/files/moved.bin")));
    return response;
}

HttpResponse withoutLength(HttpResponse response)
{
    // Makes the task learn the size only from the given expectedSize, or not at all.
    response.sendContentLength = false;
    return response;
}

HttpResponse resetAfter(qint64 bytes)
{
    HttpResponse response = ok();
    response.resetAfter = bytes;
    return response;
}

HttpResponse stallAfter(qint64 bytes)
{
    HttpResponse response = ok();
    response.stallAfter = bytes;
    return response;
}

// Exposes the byte count of the running attempt.
class ProbeDownload : public DownloadTaskSpecification
{
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;
    // Bytes received by the running attempt; SixteenthIdlePoll shows it dropping back to 0 when an
    // attempt fails.
    qint64 received() const { return m_Received; }
};

class DownloadTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        imageBaseUrl = server.baseUrl() + "/";
        server.setHandler([this](const HttpRequest &request) {
            if (request.path != servedPath || responses.isEmpty())
                return status(404);
            // requestCount already includes this request, so attempt n gets responses[n-1] and
            // later attempts get the last entry. With {301, ok}, request 1 is answered with 301
            // and requests 2 and later with ok.
            return responses.at(qMin(server.requestCount(servedPath), responses.size()) - 1);
        });
    }

    ProbeDownload *makeTask(qint64 expectedSize = -1, const QString &local = QString())
    {
        // Version 42 gives the /42/ path prefix and the task's weight is 0.8. An expectedSize of
        // -1 leaves the size unknown.
        task = new ProbeDownload(&manager, urlPath, 42,
                                 local.isEmpty() ? scratch.file("data.bin") : local, expectedSize,
                                 &owner, 0.8);
        QObject::connect(task, &TaskSpecification::message,
                         [this](const QString &text) { messages << text; });
        QObject::connect(task, &TaskSpecification::error,
                         [this](const QString &text) { errors << text; });
        QObject::connect(task, &TaskSpecification::updateProgress,
                         [this](qreal done) { progress << done; });
        QObject::connect(task, &TaskSpecification::finished, [this] { ends << "finished"; });
        QObject::connect(task, &TaskSpecification::canceled, [this] { ends << "canceled"; });
        return task;
    }

    bool waitForEnd()
    {
        return waitUntil([this] { return task->state != TASK_RUNNING; });
    }

    // Messages compared exactly, anyText matching any non-empty line.
    void expectMessages(const QStringList &expected)
    {
        // The joined messages are printed so a count mismatch shows what was actually logged.
        ASSERT_EQ(messages.size(), expected.size()) << messages.join("|").toStdString();
        for (int i = 0; i < expected.size(); ++i) {
            if (expected[i] == anyText)
                EXPECT_FALSE(messages[i].isEmpty()) << i;
            else
                EXPECT_EQ(messages[i], expected[i]) << i;
        }
    }

    QByteArray localContent() const
    {
        QFile file(scratch.file("data.bin"));
        // "<missing>" stands for a file that was never written or was removed.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    ScratchDir scratch{HV3_SCRATCH_DIR};
    LoopbackHttpServer server;
    QNetworkAccessManager manager;
    QObject owner;
    QList<HttpResponse> responses; // one per attempt, the last one repeats
    ProbeDownload *task = nullptr;
    QStringList messages, errors, ends;
    QList<qreal> progress;
};

struct FaultCase
{
    const char *name;
    QList<HttpResponse> responses;
    int state;
    QStringList messages;
    QByteArray content; // expected local file; "<missing>" when removed
    // Number of requests the server saw, which is one per attempt.
    int requests;
};

const QString started = "Downloading " + urlPath;
const QString done = "Downloading " + urlPath + " finished";
const QString gaveUp = "Unable to download " + urlPath;
QString returned(int code)
{
    return urlPath + " returned " + QString::number(code);
}

class DownloadFaultTest : public DownloadTaskTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(DownloadFaultTest, EndsAsTheServerAnswers)
{
    const FaultCase &c = GetParam();
    responses = c.responses;
    makeTask()->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->state, c.state);
    expectMessages(c.messages);
    EXPECT_TRUE(errors.isEmpty());
    // Any end other than TASK_FINISHED, including five failed attempts, is signalled by canceled.
    EXPECT_EQ(ends, QStringList(c.state == TASK_FINISHED ? "finished" : "canceled"));
    EXPECT_EQ(localContent(), c.content);
    EXPECT_EQ(server.requests().size(), c.requests);
    // A redirect is counted as a failure, never followed.
    EXPECT_EQ(server.requestCount("/42/files/moved.bin"), 0);
    for (const HttpRequest &request : server.requests()) // every attempt starts at byte 0
        for (const auto &header : request.headers)
            EXPECT_NE(header.first.toLower(), QByteArray("range"));
}

// NotFoundFiveTimes logs each attempt's status and then gives up, with no sixth request.
// LargerThanTheReadBuffer sends 3 MiB plus 5 bytes in one reply. A reset mid-body is answered with
// Qt's own error text, and the next attempt starts again from byte 0. Failures of different kinds
// add up to the same limit of five.
INSTANTIATE_TEST_SUITE_P(
    Server, DownloadFaultTest,
    ::testing::Values(
        FaultCase{"WithLength", {ok()}, TASK_FINISHED, {started, done}, body, 1},
        FaultCase{"WithoutLength", {withoutLength(ok())}, TASK_FINISHED, {started, done}, body, 1},
        FaultCase{"LargerThanTheReadBuffer",
                  {ok(pattern(3 * (1 << 20) + 5))},
                  TASK_FINISHED,
                  {started, done},
                  pattern(3 * (1 << 20) + 5),
                  1},
        FaultCase{"EmptyBody", {ok(QByteArray())}, TASK_FINISHED, {started, done}, QByteArray(), 1},
        FaultCase{"NotFoundFiveTimes",
                  {status(404)},
                  TASK_FAILED,
                  {started, returned(404), returned(404), returned(404), returned(404),
                   returned(404), gaveUp},
                  "<missing>",
                  5},
        FaultCase{"RedirectIsAFailedAttempt",
                  {status(301), ok()},
                  TASK_FINISHED,
                  {started, returned(301), done},
                  body,
                  2},
        FaultCase{"ResetMidBodyRetriedFromByteZero",
                  {resetAfter(100000), ok()},
                  TASK_FINISHED,
                  {started, anyText, done},
                  body,
                  2},
        FaultCase{
            "FifthFailureOfMixedKindsFails",
            {status(404), status(302), resetAfter(50000), status(500), status(301)},
            TASK_FAILED,
            {started, returned(404), returned(302), anyText, returned(500), returned(301), gaveUp},
            "<missing>",
            5}),
    [](const auto &info) { return std::string(info.param.name); });

// A header line that never ends fails each attempt on its own, and no attempt leaves its
// connection open behind it.
TEST_F(DownloadTaskTest, AHeaderLineWithoutEndFailsEachAttemptAndClosesIt)
{
    // Every attempt gets a header that never ends.
    responses = {hv3test::endlessHeader()};
    makeTask()->execute();
    // Waits for the connections to close as well, so no attempt leaves a socket behind.
    ASSERT_TRUE(waitUntil([this] {
        return task->state != TASK_RUNNING && server.openConnections() == 0;
    })) << messages.join("|").toStdString();
    EXPECT_EQ(task->state, TASK_FAILED);
    const QString tooLong = "Response header too long";
    expectMessages({started, tooLong, tooLong, tooLong, tooLong, tooLong, gaveUp});
    EXPECT_EQ(server.requests().size(), 5);
    EXPECT_EQ(localContent(), "<missing>");
}

// With a proxy on the manager (the one update.ini names), the file is asked of the proxy by its
// full URL.
TEST_F(DownloadTaskTest, ThroughTheProxyTheFileIsAskedByItsFullUrl)
{
    // The host never resolves; only the proxy is reachable.
    imageBaseUrl = "http://files.test.invalid:8080/";
    // The loopback server acts as the proxy, so it receives the absolute URL as the request path.
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server.port()));
    server.setHandler([](const HttpRequest &request) {
        return request.path == "http://files.test.invalid:8080/42/" + urlPath.toUtf8()
                   ? ok()
                   : status(404);
    });
    makeTask()->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->state, TASK_FINISHED);
    expectMessages({started, done});
    EXPECT_EQ(localContent(), body);
    EXPECT_EQ(server.requests().size(), 1);
}

struct ProgressCase
{
    const char *name;
    qint64 givenSize;
    bool sendLength;
    qreal lastBeforeEnd; // fraction of the weight reported by the last piece
    bool mayBeSilent;    // the server's length may arrive after the only piece
    // Total reported by poll after the end: the given size when there is one, else the server's
    // length.
    qulonglong polledTotal;
};

class DownloadProgressTest : public DownloadTaskTest,
                             public ::testing::WithParamInterface<ProgressCase>
{
};

TEST_P(DownloadProgressTest, FractionAndTotalFollowTheKnownSize)
{
    const ProgressCase &c = GetParam();
    responses = {c.sendLength ? ok() : withoutLength(ok())};
    makeTask(c.givenSize)->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->state, TASK_FINISHED);
    ASSERT_FALSE(progress.isEmpty());
    // The final update always carries the full weight of 0.8.
    EXPECT_DOUBLE_EQ(progress.takeLast(), 0.8); // the end itself
    // With only the server's length, the single piece may arrive before the length is known,
    // leaving no update before the end.
    if (progress.isEmpty())
        EXPECT_TRUE(c.mayBeSilent);
    else
        EXPECT_NEAR(progress.last(), 0.8 * c.lastBeforeEnd, 1e-9);
    // Progress never goes past its last value before the end. With a given size of 600000 and
    // 300000 bytes served, it stops at 0.8 × 0.5 = 0.4.
    for (qreal value : progress)
        EXPECT_LE(value, 0.8 * c.lastBeforeEnd + 1e-9);
    const Poll bytes = poll(task);
    EXPECT_EQ(bytes.done, qulonglong(body.size()));
    EXPECT_EQ(bytes.total, c.polledTotal);
    EXPECT_EQ(bytes.speed, qulonglong(body.size()));
    EXPECT_FALSE(bytes.downloading);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadProgressTest,
    ::testing::Values(ProgressCase{"ServerLength", -1, true, 1.0, true, 300000},
                      ProgressCase{"GivenLargerBeatsServer", 600000, true, 0.5, false, 600000},
                      ProgressCase{"GivenExactlyReachesOne", 300000, true, 1.0, false, 300000}),
    [](const auto &info) { return std::string(info.param.name); });

// A file may not grow past the size it is given, or past the bound set for a file of unknown
// size: such an attempt fails like any other, and the last one leaves no file behind.
struct LimitCase
{
    const char *name;
    qint64 givenSize;
    qint64 maxUnknownSize;
    HttpResponse response;
    int state;
    QString refusal; // the message of each failed attempt; empty when the download finishes
    // Prints only the case name, since gtest would otherwise print the raw bytes of the whole
    // struct, response included.
    friend void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadLimitTest : public DownloadTaskTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(DownloadLimitTest, AnAttemptEndsWhereTheFileWouldPassItsBound)
{
    const LimitCase &c = GetParam();
    responses = {c.response};
    // The bound for an unknown size has to be set before execute().
    makeTask(c.givenSize)->maxUnknownSize = c.maxUnknownSize;
    qint64 mostReceived = 0;
    // Records the largest byte count seen at any progress update, to show that no attempt went
    // past the bound.
    QObject::connect(task, &TaskSpecification::updateProgress,
                     [&] { mostReceived = qMax(mostReceived, task->received()); });
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->state, c.state);
    if (c.refusal.isEmpty()) {
        expectMessages({started, done});
        EXPECT_EQ(localContent(), body);
        EXPECT_EQ(server.requests().size(), 1);
        return;
    }
    // A given size of 0 or more takes precedence over maxUnknownSize, as in
    // GivenSizeBeforeTheBound.
    const qint64 bound = c.givenSize >= 0 ? c.givenSize : c.maxUnknownSize;
    EXPECT_LE(mostReceived, bound);
    expectMessages({started, c.refusal, c.refusal, c.refusal, c.refusal, c.refusal, gaveUp});
    EXPECT_EQ(localContent(), "<missing>");
    EXPECT_EQ(server.requests().size(), 5);
}

// A given size of 0 allows no byte at all. A body of exactly maxUnknownSize (300000) is accepted,
// while one more byte than the bound fails.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DownloadLimitTest,
    ::testing::Values(LimitCase{"OneByteBeyondTheGivenSize", 299999, -1, ok(), TASK_FAILED,
                                urlPath + " is longer than 299999 bytes"},
                      LimitCase{"BeyondTheGivenSizeWithoutLength", 1000, -1, withoutLength(ok()),
                                TASK_FAILED, urlPath + " is longer than 1000 bytes"},
                      LimitCase{"GivenZeroTakesNoByte", 0, -1, ok(), TASK_FAILED,
                                urlPath + " is longer than 0 bytes"},
                      LimitCase{"BeyondTheBoundOfAnUnknownSize", -1, 299999, withoutLength(ok()),
                                TASK_FAILED, urlPath + " is longer than 299999 bytes"},
                      LimitCase{"AtTheBoundOfAnUnknownSize", -1, 300000, withoutLength(ok()),
                                TASK_FINISHED, QString()},
                      LimitCase{"GivenSizeBeforeTheBound", 300000, 1000, ok(), TASK_FINISHED,
                                QString()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DownloadTaskTest, UnknownSizeReportsNoFractionAndNoTotal)
{
    // With no length and no given size, the stalled download reports a total of 0 and a fraction
    // of 0 while still downloading.
    responses = {withoutLength(stallAfter(8192))};
    makeTask()->execute();
    ASSERT_TRUE(waitUntil([this] { return task->received() == 8192; }));
    const Poll bytes = poll(task);
    EXPECT_EQ(bytes.done, 8192u);
    EXPECT_EQ(bytes.total, 0u);
    EXPECT_EQ(bytes.speed, 8192u);
    EXPECT_TRUE(bytes.downloading);
    for (qreal value : progress)
        EXPECT_EQ(value, 0.0);
    EXPECT_EQ(task->doneFrac, 0.0);
}

TEST_F(DownloadTaskTest, SixteenthIdlePollFailsTheAttempt)
{
    responses = {stallAfter(8192), ok()};
    makeTask()->execute();
    ASSERT_TRUE(waitUntil([this] { return task->received() == 8192; }));
    // Fifteen polls with no new data keep the attempt alive.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(poll(task).downloading) << i;
    // Resets the idle count, so fifteen more polls are needed.
    task->onReadyRead(); // a pass over the reply, even without data, clears the count
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(poll(task).downloading) << i;
    expectMessages({started});
    EXPECT_EQ(server.requests().size(), 1);

    // The sixteenth idle poll in a row fails the attempt: it logs a timeout, sets the byte count
    // back to 0 and starts a second attempt, which gets ok.
    EXPECT_FALSE(poll(task).downloading);
    expectMessages({started, "file " + urlPath + " timed out"});
    EXPECT_EQ(task->received(), 0);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->state, TASK_FINISHED);
    EXPECT_EQ(localContent(), body);
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(DownloadTaskTest, CancelRemovesThePartialFileSilently)
{
    responses = {stallAfter(8192)};
    makeTask()->execute();
    ASSERT_TRUE(waitUntil([this] { return task->received() == 8192; }));
    EXPECT_TRUE(QFile::exists(scratch.file("data.bin")));
    // Cancel ends the task at once: the partial file is removed, and no message or error is
    // emitted.
    task->cancel();
    EXPECT_EQ(task->state, TASK_CANCELED);
    EXPECT_EQ(ends, QStringList("canceled"));
    EXPECT_FALSE(QFile::exists(scratch.file("data.bin")));
    expectMessages({started});
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(DownloadTaskTest, SiblingFailureAbortsAPendingTransfer)
{
    responses = {stallAfter(8192)};
    makeTask()->execute();
    ASSERT_TRUE(waitUntil([this] { return task->received() == 8192; }));
    QObject other;
    // A sibling's abort fails this task, logs the abort and removes the partial file.
    task->onOtherTaskCancelled(reinterpret_cast<TaskSpecification *>(&other));
    EXPECT_EQ(task->state, TASK_FAILED);
    expectMessages({started, "Abort downloading " + urlPath});
    EXPECT_FALSE(QFile::exists(scratch.file("data.bin")));
}

TEST_F(DownloadTaskTest, UncreatableLocalFileFailsAtOnce)
{
    responses = {ok()};
    const QString local = scratch.file("no/such/folder/data.bin");
    // The folder does not exist, so the task fails inside execute(). It reports this through
    // error, not message, and sends no request.
    makeTask(-1, local)->execute();
    EXPECT_EQ(task->state, TASK_FAILED);
    EXPECT_EQ(errors, QStringList("Unable to create file " + local + " for saving"));
    expectMessages({started});
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DownloadTaskTest, ResetClearsTheAttemptCount)
{
    responses = {status(404)};
    makeTask()->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->state, TASK_FAILED);
    task->reset();
    EXPECT_EQ(task->state, TASK_IDLE);

    // Four failures and a success fit into a fresh count of five attempts.
    const int before = server.requests().size();
    server.setHandler([&](const HttpRequest &) {
        // This relies on requests() already holding the current request, so requests 1 to 4 after
        // before get 503 and the fifth gets ok.
        return server.requests().size() - before < 5 ? status(503) : ok();
    });
    messages.clear();
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->state, TASK_FINISHED);
    EXPECT_EQ(messages.last(), done);
    EXPECT_EQ(localContent(), body);
}

} // namespace
