/*
 * Tests the list download task against a loopback HTTP server that serves each File at
 * /7/grp/<name> as a whole body, a body that stalls after 4096 bytes, or a 404. start() has to run
 * after files is filled, because it turns files into DownloadEntry records, runs execute() and
 * only then hooks each file task's end. Every request, message and file end is appended to one
 * events list in the order it happens. The tests compare that list as a log of what ran and in
 * which order.
 */
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadtaskspecification.h"
#include "loopbackhttpserver.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <limits>

using hv3test::HttpRequest;
using hv3test::HttpResponse;
using hv3test::LoopbackHttpServer;

namespace {

// Hex digest in the form the entries carry as their expected hash.
QString sha512(const QByteArray &content)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

// Whole sends the full body, Stall stops sending after 4096 bytes so the transfer stays open
// partway, and Missing answers 404 while still carrying the body.
enum Serve
{
    Whole,
    Stall,
    Missing
};

struct File
{
    QString name;
    QByteArray content;
    Serve serve = Whole;
    // When false, the entry expects the hash of "other", so the check after the download fails.
    bool rightHash = true;
    qint64 size = -1; // -1: the content's size
};

class DownloadListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        // Points the downloads at this server. Together with versionNumber 7 and the group "grp",
        // this gives the paths the handler matches.
        imageBaseUrl = server.baseUrl() + "/";
        config.tempDir = scratch.file("session");
        config.versionNumber = 7;
        QDir().mkpath(config.tempDir);
        // The request is logged before the answer is built, so events shows exactly where each
        // transfer started among the task messages. A path that matches no File gets a 404.
        server.setHandler([this](const HttpRequest &request) {
            events << "request " + QString::fromUtf8(request.path);
            HttpResponse response;
            for (const File &file : files) {
                if (request.path != "/7/grp/" + file.name.toUtf8())
                    continue;
                response.body = file.content;
                if (file.serve == Stall)
                    response.stallAfter = 4096;
                if (file.serve == Missing)
                    response.status = 404;
                return response;
            }
            response.status = 404;
            return response;
        });
    }

    DownloadFileListTaskSpecification *start(int streams)
    {
        // The list takes this as its maxParallel, which FetchesAllFiles checks against 6.
        config.streams = streams;
        for (const File &file : files)
            entries << DownloadEntry{"grp", file.name,
                                     file.rightHash ? sha512(file.content) : sha512("other"),
                                     file.size < 0 ? file.content.size() : file.size};
        // The entries are passed by address, so they live in the fixture as long as the list does.
        // The list's weight is 0.4, which is the doneFrac an empty list reports.
        list = new DownloadFileListTaskSpecification(&entries, &manager, &config, &owner, 0.4);
        QObject::connect(list, &TaskSpecification::message,
                         [this](const QString &text) { events << text; });
        // execute() can end the list before it returns (an empty list, or a folder it cannot
        // create), so some tests check the state right after start.
        list->execute();
        // Hooked after execute() because list->tasks is read only once execute() has filled it.
        for (TaskSpecification *fileTask : list->tasks)
            QObject::connect(fileTask, &TaskSpecification::finished, [this, fileTask] {
                events << "end " +
                              static_cast<DownloadFileTaskSpecification *>(fileTask)->m_Entry.name;
            });
        return list;
    }

    bool waitForEnd()
    {
        return waitUntil([this] { return list->state != TASK_RUNNING; });
    }

    QString local(const QString &name) const { return config.tempDir + "/" + name; }

    ScratchDir scratch{HV3_SCRATCH_DIR};
    LoopbackHttpServer server;
    QNetworkAccessManager manager;
    Configuration config;
    QObject owner;
    QList<File> files;
    QList<DownloadEntry> entries;
    DownloadFileListTaskSpecification *list = nullptr;
    QStringList events;
};

// With no entries the list finishes at once with its full weight and writes nothing into tempDir.
TEST_F(DownloadListTest, EmptyListNeedsNothing)
{
    start(6);
    EXPECT_EQ(list->state, TASK_FINISHED);
    EXPECT_EQ(events, QStringList("No downloads needed"));
    EXPECT_DOUBLE_EQ(list->doneFrac, 0.4);
    EXPECT_TRUE(QDir(config.tempDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(DownloadListTest, FetchesAllFilesIntoTheirFoldersAndCountsBytes)
{
    // top.bin is given size 0 and has no content, so the byte total is 10000 + 20000 = 30000.
    files = {{"a/b/one.bin", QByteArray(10000, '1')},
             {"a/b/two.bin", QByteArray(20000, '2')},
             {"top.bin", QByteArray(), Whole, true, 0}};
    start(6);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(list->state, TASK_FINISHED);
    EXPECT_EQ(list->maxParallel, 6);
    for (const File &file : files) {
        QFile local(this->local(file.name));
        ASSERT_TRUE(local.open(QIODevice::ReadOnly)) << file.name.toStdString();
        EXPECT_EQ(local.readAll(), file.content);
    }
    // Only top-level names are listed; the folder "a" holds both nested files.
    EXPECT_EQ(QDir(config.tempDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList({"a", "top.bin"}));
    ASSERT_EQ(list->tasks.size(), 3);
    for (TaskSpecification *fileTask : list->tasks) {
        // Three files weigh a third each, and each file's task is split 0.8 and 0.2 between its
        // two parts.
        EXPECT_DOUBLE_EQ(fileTask->weight, 1.0 / 3.0);
        const auto *composed = static_cast<ComposedTaskSpecification *>(fileTask);
        ASSERT_EQ(composed->tasks.size(), 2);
        EXPECT_DOUBLE_EQ(composed->tasks[0]->weight, 0.8);
        EXPECT_DOUBLE_EQ(composed->tasks[1]->weight, 0.2);
    }
    // The entry of size 0 reports no fraction and adds nothing to the bytes.
    const Poll bytes = poll(list);
    EXPECT_EQ(bytes.done, 30000u);
    EXPECT_EQ(bytes.total, 30000u);
    EXPECT_EQ(bytes.speed, 30000u);
    EXPECT_FALSE(bytes.downloading);
    EXPECT_EQ(events.first(), "Downloading files");
}

TEST_F(DownloadListTest, ByteTotalOfHugeSizesStaysInRange)
{
    // Three sizes at the qint64 maximum have a sum that does not fit; the polled total must still
    // read as that maximum. The files are Missing, so the list ends soon after.
    const qint64 largest = std::numeric_limits<qint64>::max();
    files = {{"a.bin", "a", Missing, true, largest},
             {"b.bin", "b", Missing, true, largest},
             {"c.bin", "c", Missing, true, largest}};
    start(1);
    EXPECT_EQ(poll(list).total, qulonglong(largest));
    ASSERT_TRUE(waitForEnd());
}

TEST_F(DownloadListTest, OneStreamFetchesAndChecksStrictlyInTurn)
{
    files = {{"x.bin", "xx"}, {"y.bin", "yy"}, {"z.bin", "zz"}};
    // With one stream, each file's request, finish message and end come before the next file's
    // first message.
    start(1);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(list->state, TASK_FINISHED);
    QStringList expected{"Downloading files"};
    for (const QString name : {"x.bin", "y.bin", "z.bin"})
        expected << "Downloading grp/" + name << "request /7/grp/" + name
                 << "Downloading grp/" + name + " finished"
                 << "end " + name;
    EXPECT_EQ(events, expected);
}

TEST_F(DownloadListTest, UncreatableFolderFailsBeforeAnyRequest)
{
    // A plain file sits where the folder "blocker" must be created, so the list fails inside
    // start. It logs only that error, without even "Downloading files".
    scratch.write("session/blocker", "a file where a folder should go");
    files = {{"fine/one.bin", "1"}, {"blocker/two.bin", "2"}};
    start(6);
    EXPECT_EQ(list->state, TASK_FAILED);
    EXPECT_EQ(events, QStringList("Could not create dir " + QDir(config.tempDir).canonicalPath() +
                                  "/blocker"));
    // Lets any queued request go out before the test checks that none was made.
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DownloadListTest, HashMismatchRemovesTheFileAndFailsTheList)
{
    files = {{"bad.bin", "tampered", Whole, false}, {"later.bin", "later"}};
    // One stream runs the files in turn, so after bad.bin fails its check, later.bin is never
    // requested.
    start(1);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(list->state, TASK_FAILED);
    EXPECT_TRUE(events.contains("Signature check failed for " + local("bad.bin")));
    EXPECT_FALSE(QFile::exists(local("bad.bin")));
    EXPECT_EQ(server.requestCount("/7/grp/later.bin"), 0);
}

struct AbortCase
{
    const char *name;
    int streams;
    QList<Serve> serves; // of a.bin, b.bin, c.bin
    bool cancel;         // else the failing b.bin ends the list
    int state;
    QStringList aborted;
    // How many times c.bin is requested before the list ends.
    int requestsOfC;
};

class DownloadListAbortTest : public DownloadListTest,
                              public ::testing::WithParamInterface<AbortCase>
{
};

TEST_P(DownloadListAbortTest, RunningSiblingsStopAndNothingNewStarts)
{
    const AbortCase &c = GetParam();
    const QStringList names{"a.bin", "b.bin", "c.bin"};
    for (int i = 0; i < c.serves.size(); ++i)
        files << File{names[i], QByteArray(20000, char('a' + i)), c.serves[i]};
    start(c.streams);
    // Downloads that should be running with part of their file. For example,
    // FailureStopsPendingFiles has 2 streams and one Stall, so it waits for one; a failure that
    // ends the list first also ends the wait.
    const int stalled = qMin(c.streams, int(c.serves.count(Stall)));
    // Wait until every download that can run holds part of its file.
    ASSERT_TRUE(waitUntil([&] {
        int partial = 0;
        for (TaskSpecification *fileTask : list->tasks) {
            auto *download = static_cast<DownloadFileTaskSpecification *>(fileTask)->m_Download;
            partial += download && download->state == TASK_RUNNING && download->doneFrac > 0;
        }
        return partial == stalled || list->state != TASK_RUNNING;
    }));
    if (c.cancel)
        list->cancel();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(list->state, c.state);
    // Only the abort lines count; the sibling that failed or was canceled logs none.
    QStringList aborted = events.filter("Abort downloading");
    EXPECT_EQ(aborted, c.aborted);
    // No file remains afterwards, whether partial, failed or never started.
    for (const QString &name : names)
        EXPECT_FALSE(QFile::exists(local(name))) << name.toStdString();
    EXPECT_EQ(server.requestCount("/7/grp/c.bin"), c.requestsOfC);
}

// With 3 streams, b.bin's 404 aborts a and c, and c was requested once. With 2 streams, c is never
// started. Canceling with two running ends the list as failed and aborts b.bin only. With one
// running, a cancel ends it as canceled with no abort.
INSTANTIATE_TEST_SUITE_P(
    Siblings, DownloadListAbortTest,
    ::testing::Values(
        AbortCase{"FailureAbortsAllRunning",
                  3,
                  {Stall, Missing, Stall},
                  false,
                  TASK_FAILED,
                  {"Abort downloading grp/a.bin", "Abort downloading grp/c.bin"},
                  1},
        AbortCase{"FailureStopsPendingFiles",
                  2,
                  {Stall, Missing, Whole},
                  false,
                  TASK_FAILED,
                  {"Abort downloading grp/a.bin"},
                  0},
        AbortCase{"CancelOfTwoRunningFails",
                  2,
                  {Stall, Stall, Whole},
                  true,
                  TASK_FAILED,
                  {"Abort downloading grp/b.bin"},
                  0},
        AbortCase{
            "CancelOfOneRunningCancels", 1, {Stall, Whole, Whole}, true, TASK_CANCELED, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
