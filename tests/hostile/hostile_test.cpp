// The real updater, step one and the step two it starts, against hostile servers of the test's
// own on 127.0.0.1: one HTTP server for the version answer, the update files and the banner
// picture, and the UDP banner server on its fixed port. Each case is one attack an on-path
// attacker can make on the unsigned answers or before a checksum fails, or a plant a neighbour
// can make in the shared temporary folder. Whatever the attack, every updater process stays far
// below 400 MiB, the temporary and the installation folders stay small, the file a version text
// names is never opened, at most one session folder is left, the banner picture is asked for at
// most once per step, and the run either installs the release or shows its message and ends as
// the user leaves it.
//
// While the updater runs the test samples each of its processes' peak memory and both folders'
// sizes, and opens a FIFO for writing to see whether anyone has it open for reading. A run that
// passes a bound is ended at once (killed by process id), so that a faulty updater cannot take
// the machine down with it.
#include "eventwait.h"
#include "qtprinters.h"
#include "realupdaterfixture.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QThread>
#include <QUdpSocket>

#include <fcntl.h>
#include <zlib.h>

using namespace hv3test;

namespace {

const qint64 MiB = 1024 * 1024;
const qint64 memoryBound = 300 * MiB;
const qint64 diskBound = 100 * MiB;
// Only keeps a stuck updater from holding the suite; not a timing check.
const int runBoundMs = 60000;
const char cancelBox[] = "step2 box Update: Update cancelled. Push \"Details\" to check reasons.";

enum class Attack
{
    Markup,         // the version text is rich text naming a file to read and a huge picture;
                    // step one hands it on to step two on its command line
    EndlessAnswer,  // the version answer never ends
    EndlessPayload, // a file of the release is served without end
    PictureBomb,    // the banner picture is a small PNG of 30000 x 30000 pixels
    StalledBanner,  // the banner picture, on the update files' host and port, never ends its head
    IconBanner,     // the banner picture is an icon that says 16 x 16 and holds the PNG above
    SpoofedReplies, // banner replies, seemingly from the server, keep coming while the update runs
    FailedStepTwo,  // one byte of a step-two file is changed in transit, in every run
    LinkAtSocket,   // links at both steps' single-instance socket names lead to another socket
    TextBomb,       // the banner picture is a PNG of 16 x 16 whose text chunks inflate to 8 MB each
};

enum class Outcome
{
    Installed,   // the installation equals the release
    LeftAsItWas, // the installation is as it was before the run
};

struct HostileCase
{
    const char *name;
    Attack attack;
    Outcome outcome;
    QStringList boxes; // every box the user sees, "stepN box TITLE: TEXT", in order
    int runs = 1;      // the user starts the updater this many times, one after the other
    friend void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }
};

// clang-format off
const HostileCase hostileCases[] = {
    {"Markup", Attack::Markup, Outcome::Installed, {}},
    {"EndlessAnswer", Attack::EndlessAnswer, Outcome::LeftAsItWas,
     {"step1 box Error: Failed to query latest client\\nversion from update server."}},
    {"EndlessPayload", Attack::EndlessPayload, Outcome::LeftAsItWas, {cancelBox}},
    {"PictureBomb", Attack::PictureBomb, Outcome::Installed, {}},
    {"StalledBanner", Attack::StalledBanner, Outcome::Installed, {}},
    {"IconBanner", Attack::IconBanner, Outcome::Installed, {}},
    {"SpoofedReplies", Attack::SpoofedReplies, Outcome::Installed, {}},
    {"FailedStepTwo", Attack::FailedStepTwo, Outcome::LeftAsItWas, {cancelBox, cancelBox}, 2},
    {"LinkAtSocket", Attack::LinkAtSocket, Outcome::Installed, {}},
    {"TextBomb", Attack::TextBomb, Outcome::Installed, {}},
};
// clang-format on

// The bytes of all files below root, by their sizes.
qint64 folderSize(const QString &root)
{
    qint64 size = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        size += it.fileInfo().size();
    }
    return size;
}

QByteArray bigEndian(quint32 value)
{
    return QByteArray(1, char(value >> 24)) + char(value >> 16) + char(value >> 8) + char(value);
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    const QByteArray typed = type + data;
    const uLong crc =
        ::crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()));
    return bigEndian(quint32(data.size())) + typed + bigEndian(quint32(crc));
}

// A PNG of side x side grey pixels of one bit each, all black: each row is a filter byte and
// side / 8 zero bytes, which deflate packs about a thousand to one. Empty when zlib fails.
QByteArray pictureBomb(quint32 side)
{
    const QByteArray row(1 + int((side + 7) / 8), '\0');
    z_stream stream = {};
    if (::deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
        return QByteArray();
    QByteArray packed;
    char out[65536];
    bool ok = true;
    for (quint32 y = 0; y <= side && ok; ++y) {
        const bool last = y == side;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
        stream.avail_in = last ? 0 : uInt(row.size());
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out);
            stream.avail_out = sizeof out;
            status = ::deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            packed.append(out, int(sizeof out - stream.avail_out));
        } while (status == Z_OK && (stream.avail_out == 0 || (last && status != Z_STREAM_END)));
        ok = last ? status == Z_STREAM_END : status == Z_OK || status == Z_BUF_ERROR;
    }
    ::deflateEnd(&stream);
    if (!ok)
        return QByteArray();
    const QByteArray header =
        bigEndian(side) + bigEndian(side) + QByteArray("\x01\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", header) + pngChunk("IDAT", packed) +
           pngChunk("IEND", QByteArray());
}

// A PNG of 16 x 16 with, after its header, as many compressed text chunks as fit in 265000
// bytes, each inflating to just under libpng's 8 MB limit for one chunk.
QByteArray textBomb()
{
    const QByteArray text(7990000, 'a');
    uLongf packedSize = ::compressBound(uLong(text.size()));
    QByteArray packed(int(packedSize), '\0');
    if (::compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize,
                    reinterpret_cast<const Bytef *>(text.constData()), uLong(text.size()),
                    Z_BEST_COMPRESSION) != Z_OK)
        return QByteArray();
    packed.truncate(int(packedSize));
    const QByteArray chunk = pngChunk("zTXt", QByteArray("k\0\0", 3) + packed);
    QByteArray picture = pictureBomb(16);
    const int afterHeader = 8 + 25;
    QByteArray chunks;
    while (picture.size() + chunks.size() + chunk.size() < 265000)
        chunks += chunk;
    return picture.insert(afterHeader, chunks);
}

QByteArray littleEndian(quint32 value)
{
    return QByteArray(1, char(value)) + char(value >> 8) + char(value >> 16) + char(value >> 24);
}

// An icon whose directory says 16 x 16 and whose only picture is the given PNG.
QByteArray iconHolding(const QByteArray &png)
{
    return QByteArray("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) +
           littleEndian(quint32(png.size())) + littleEndian(22) + png;
}

// An answer that sends `head` and then `filler` over and over until the client leaves.
HttpResponse endless(const QByteArray &head, const QByteArray &filler)
{
    HttpResponse response;
    response.raw = true;
    response.body = head;
    response.repeat = filler;
    return response;
}

// A process's peak resident memory in bytes; 0 when it has none (ended, or a zombie).
qint64 peakMemory(pid_t pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// What the test saw of a run.
struct RunWatch
{
    qint64 peakMemory = 0; // the largest peak of any one updater process
    qint64 peakTmp = 0;
    qint64 peakInstall = 0;
    bool witnessOpened = false;
    int sessionFolders = 0; // the most session folders seen at once
    QString stopped;        // why the test ended the run; empty when the run ended by itself
};

class Hostile : public RealUpdaterTest, public ::testing::WithParamInterface<HostileCase>
{
protected:
    Hostile() : RealUpdaterTest(HOSTILE_SCRATCH_DIR "/hostile-XXXXXX") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(makeInstallation());
        witness = root.filePath("witness");
        ASSERT_EQ(::mkfifo(QFile::encodeName(witness).constData(), 0600), 0);
        ASSERT_NO_FATAL_FAILURE(
            release("updater", root.filePath("updater"), root.filePath("updater")));
        ASSERT_NO_FATAL_FAILURE(release("client", root.filePath("old"), root.filePath("new")));
        before = clientTree(install);
    }

    // The server's answer: the release's files below /client/, the version answer, and the
    // banner picture, each hostile where the case says so.
    HttpResponse answer(Attack attack, const HttpRequest &request) const
    {
        const QByteArray path = request.path;
        const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        HttpResponse response;
        if (path == "/hv3-client-2") {
            if (attack == Attack::EndlessAnswer)
                return endless(head, QByteArray(65536, '\n'));
            const QString markup =
                "Build 3100<img src=\"" + witness + "\">" + "<img width=20000 height=20000>";
            response.body = versionAnswer(attack == Attack::Markup ? markup : "3.1");
        } else if (path == "/banner/banner.png") {
            if (attack == Attack::StalledBanner)
                return endless("HTTP/1.1 200 OK\r\nX-Filler: ", QByteArray(65536, 'a'));
            response.body = bannerPicture;
        } else if (attack == Attack::EndlessPayload && path.endsWith("/data/level1.dat")) {
            return endless(head, QByteArray(65536, 'H'));
        } else if (attack == Attack::FailedStepTwo && path.endsWith("/data/level1.dat")) {
            QFile level(serverFile(path));
            response.body = level.open(QIODevice::ReadOnly) ? level.readAll() : QByteArray();
            response.body[1000] = char(response.body.at(1000) ^ 0x40);
        } else {
            return releaseFile(path);
        }
        return response;
    }

    // Samples what the run's processes hold and ends the run when it passes a bound.
    void sample(pid_t runner, RunWatch &watch)
    {
        const std::set<pid_t> processes = descendantsOf(runner);
        for (pid_t pid : processes)
            watch.peakMemory = qMax(watch.peakMemory, peakMemory(pid));
        watch.peakTmp = qMax(watch.peakTmp, folderSize(tmp));
        watch.peakInstall = qMax(watch.peakInstall, folderSize(install));
        watch.sessionFolders = qMax(watch.sessionFolders, sessionFolders());
        // Opening a FIFO for writing without blocking succeeds only while a reader has it open;
        // closing it again lets that reader go on.
        const int fd =
            ::open(QFile::encodeName(witness).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            watch.witnessOpened = true;
            ::close(fd);
        }
        if (watch.peakMemory >= memoryBound)
            watch.stopped =
                QString("an updater process reached %1 MiB").arg(watch.peakMemory / MiB);
        else if (qMax(watch.peakTmp, watch.peakInstall) >= diskBound)
            watch.stopped =
                QString("the folders reached %1 MiB (temporary) and %2 MiB (installation)")
                    .arg(watch.peakTmp / MiB)
                    .arg(watch.peakInstall / MiB);
    }

    // Runs the updater from the installation as a user starts it, step one and the step two it
    // starts, until every process of it has ended or the test ends them.
    RunWatch run(QProcess &runner)
    {
        startRun(runner, {"HV3_HOSTILEPROBE_LOG=" + root.filePath("probe.log")});
        RunWatch watch;
        if (!runner.waitForStarted(30000)) {
            watch.stopped = "runtree did not start";
            return watch;
        }
        const pid_t runnerPid = pid_t(runner.processId());
        QElapsedTimer clock;
        clock.start();
        qint64 lastSample = -1000;
        // The servers answer from this thread's event loop.
        while (runner.state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (clock.elapsed() - lastSample >= 20) {
                lastSample = clock.elapsed();
                sample(runnerPid, watch);
            }
            // Sent from the banner server's own address and port, as a spoofer would make them.
            if (!floodReply.isEmpty() && requesterPort != 0) {
                for (int i = 0; i < 20; ++i)
                    bannerServer.writeDatagram(floodReply, requester, requesterPort);
            }
            if (watch.stopped.isEmpty() && clock.elapsed() > runBoundMs)
                watch.stopped =
                    QString("the updater did not end within %1 s").arg(runBoundMs / 1000);
            if (!watch.stopped.isEmpty())
                break;
            QThread::msleep(1);
        }
        // Ended by process id, every process the run started.
        endRun(runner);
        return watch;
    }

    QStringList probeLines() const { return logLines(root.filePath("probe.log")); }

    QString witness;
    QStringList before;
    QByteArray bannerPicture;
    QUdpSocket bannerServer;
    QHostAddress requester; // where the banner requests came from
    quint16 requesterPort = 0;
    QByteArray floodReply; // sent there over and over while the updater runs
};

TEST_P(Hostile, UpdaterStaysBoundedAndReadsNothingAndInstallsOrCanBeLeft)
{
    const HostileCase &c = GetParam();
    const bool banner = c.attack == Attack::PictureBomb || c.attack == Attack::StalledBanner ||
                        c.attack == Attack::IconBanner || c.attack == Attack::SpoofedReplies ||
                        c.attack == Attack::TextBomb;
    if (banner) {
        const QByteArray bomb = pictureBomb(30000);
        ASSERT_GT(bomb.size(), 0);
        bannerPicture = c.attack == Attack::IconBanner       ? iconHolding(bomb)
                        : c.attack == Attack::SpoofedReplies ? pictureBomb(60)
                        : c.attack == Attack::TextBomb       ? textBomb()
                                                             : bomb;
        ASSERT_LT(bannerPicture.size(), 270000); // small enough for the banner's download limit
        // Both steps ask the banner server; the picture lies on the update files' host and port.
        // Another program's test may hold the fixed port for a moment.
        ASSERT_TRUE(
            waitUntil([this] { return bannerServer.bind(QHostAddress::LocalHost, 2009); }, 60000))
            << bannerServer.errorString().toStdString();
        const QByteArray reply =
            (server.baseUrl() + "/banner/banner.png," + server.baseUrl() + "/news.html").toLatin1();
        if (c.attack == Attack::SpoofedReplies)
            floodReply = reply + "?" + QByteArray(1000 - reply.size(), 'x');
        QObject::connect(&bannerServer, &QUdpSocket::readyRead, &bannerServer, [this, reply] {
            while (bannerServer.hasPendingDatagrams()) {
                QByteArray request(int(bannerServer.pendingDatagramSize()), '\0');
                bannerServer.readDatagram(request.data(), request.size(), &requester,
                                          &requesterPort);
                if (request == "\x01\x01")
                    bannerServer.writeDatagram(reply, requester, requesterPort);
            }
        });
    } else {
        ASSERT_TRUE(writeBannerCache());
    }
    // A socket of this user's own elsewhere, standing in for a desktop service, and links to it
    // at the names step one and the step two it starts listen on.
    QLocalServer service;
    int serviceConnections = 0;
    QObject::connect(&service, &QLocalServer::newConnection, [&] { ++serviceConnections; });
    if (c.attack == Attack::LinkAtSocket) {
        ASSERT_TRUE(service.listen(root.filePath("desktop-service")));
        const QString home = root.filePath("home");
        const QString tmpPath = QFileInfo(tmp).canonicalFilePath();
        for (const QString &updater : {QFileInfo(install + "/update").canonicalFilePath(),
                                       tmpPath + "/halvoric_temp_0/update"})
            ASSERT_TRUE(
                QFile::link(service.fullServerName(), tmpPath + "/" + socketName(updater, home)));
    }
    server.setHandler([this, &c](const HttpRequest &request) { return answer(c.attack, request); });

    for (int round = 1; round <= c.runs; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        QProcess runner;
        const RunWatch watch = run(runner);
        const QString processes = QString::fromLocal8Bit(runner.readAll());
        std::printf("Peaks: %lld MiB in one process, %lld MiB temporary, %lld MiB installation, "
                    "%d session folders\n",
                    watch.peakMemory / MiB, watch.peakTmp / MiB, watch.peakInstall / MiB,
                    watch.sessionFolders);

        EXPECT_EQ(watch.stopped, QString()) << "processes:\n" << processes.toStdString();
        // runtree ends with 0 when every process it waited for ended with 0: none crashed.
        if (watch.stopped.isEmpty()) {
            EXPECT_EQ(runner.exitCode(), 0) << "processes:\n" << processes.toStdString();
        }
        EXPECT_LT(watch.peakMemory, memoryBound) << watch.peakMemory / MiB << " MiB";
        EXPECT_LT(watch.peakTmp, diskBound) << watch.peakTmp / MiB << " MiB";
        EXPECT_LT(watch.peakInstall, diskBound) << watch.peakInstall / MiB << " MiB";
        EXPECT_FALSE(watch.witnessOpened) << "an updater opened " << witness.toStdString();
        EXPECT_LE(watch.sessionFolders, 1);
        EXPECT_LE(sessionFolders(), 1);
    }
    EXPECT_EQ(probeLines(), c.boxes);
    EXPECT_EQ(clientTree(install),
              c.outcome == Outcome::Installed ? clientTree(root.filePath("new")) : before);
    EXPECT_LE(server.requestCount("/banner/banner.png"), 2 * c.runs);
    const QByteArray logs = runLogs();
    std::printf("Run logs: %d bytes\n", int(logs.size()));
    // A whole run of both steps logs about 17 KB.
    EXPECT_LT(logs.size(), 64 * 1024 * c.runs);
    EXPECT_LE(QString::fromUtf8(logs).split('\n').filter("banner server").size(), 8 * c.runs);
    EXPECT_EQ(serviceConnections, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostileCases),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
