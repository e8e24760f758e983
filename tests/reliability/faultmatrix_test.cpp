// The fault matrix: step two of the real updater against a loopback server that fails in one way
// per case (status codes, broken transfers, damaged files, a full temporary folder, an
// installation it may not write). For each: what the user sees (the boxes and the details log,
// recorded by the preloaded user probe), the exit code, and that the installation is exactly as
// it was (every entry, hidden ones included, with its content and permission bits).
//
// Running the program itself prints the whole table at the end.

#include "eventwait.h"
#include "loopbackhttpserver.h"
#include "qtprinters.h"
#include "steptwo.h"
#include "testrelease.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace hv3test;

namespace {

const int releaseVersion = 9;
const QString cancelBox = "Update: Update cancelled. Push \"Details\" to check reasons.";

enum class Fault
{
    None,
    Status,         // the target answers with `status`
    Reset,          // the connection is reset after part of the body
    Stall,          // part of the body, then silence with the connection open
    ShortBody,      // the full length announced, half the body sent, the connection closed
    WrongLength,    // a complete answer with more bytes than the release lists
    WrongHash,      // a complete answer of the right length with one byte changed
    DamagedRelease, // the served target is damaged and listed with its damaged hash, signed
    FullDisk,       // the file system of the folder `target` has no room for what comes
    Unwritable,     // the installation's folder `target` may not be written
};

struct FaultCase
{
    const char *name;
    const char *fault; // the table's words
    Fault kind;
    QString target; // below the release's folder on the server, or a folder of the run
    int status;
    int exitCode;
    QStringList boxes; // every box the user sees, in order
    // The lines of the details log that are not progress lines ("<install>" and "<session>"
    // stand for the two folders).
    QStringList reasons;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

const QString level = "base/levels/level1.dat._lzma2_";
const QString patch = "base/hv3client_linux_x86._patch_";
const QString cancelled = "Update cancelled";

QStringList times(int count, const QString &line)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << line;
    return lines;
}

// A failed run shows the one cancel box; its reasons are in the details log.
// clang-format off
const FaultCase faultCases[] = {
    {"NoFault", "none", Fault::None, QString(), 200, 0, {},
     {"Deleted file '<install>/obsolete.txt'", "Remove temporary files...",
      "Temporary files removed.", "Update successfully finished"}},
    {"NotFound", "404", Fault::Status, level, 404, 0, {cancelBox},
     times(5, level + " returned 404") << "Unable to download " + level << cancelled},
    {"ServerError", "500", Fault::Status, level, 500, 0, {cancelBox},
     times(5, level + " returned 500") << "Unable to download " + level << cancelled},
    {"Redirect", "redirect (302 to the same file)", Fault::Status, level, 302, 0, {cancelBox},
     times(5, level + " returned 302") << "Unable to download " + level << cancelled},
    {"Reset", "connection reset", Fault::Reset, level, 200, 0, {cancelBox},
     times(5, "Connection closed") << "Unable to download " + level << cancelled},
    {"Stall", "stall", Fault::Stall, level, 200, 0, {cancelBox},
     times(5, "file " + level + " timed out") << "Unable to download " + level << cancelled},
    {"ShortBody", "short body", Fault::ShortBody, level, 200, 0, {cancelBox},
     times(5, "Connection closed") << "Unable to download " + level << cancelled},
    {"WrongLength", "wrong length", Fault::WrongLength, level, 200, 0, {cancelBox},
     times(5, level + " is longer than 1048645 bytes") << "Unable to download " + level
                                                        << cancelled},
    {"WrongHash", "wrong hash", Fault::WrongHash, level, 200, 0, {cancelBox},
     {"Signature check failed for <session>/levels/level1.dat._lzma2_", cancelled}},
    {"WrongSignature", "wrong signature", Fault::WrongHash, "hv3_client_linux_x86.ini.sig", 200, 0,
     {cancelBox},
     {"Signature check failed for <session>/hv3_client_linux_x86.ini",
      "Could not verify the product ini file. Aborting", cancelled}},
    {"CorruptPackedFile", "corrupt packed file", Fault::DamagedRelease, level, 200, 0, {cancelBox},
     {"Could not unpack '<session>/levels/level1.dat._lzma2_' to '<install>/levels/level1.dat'",
      "rolling back file updates", cancelled}},
    {"CorruptPatch", "corrupt patch", Fault::DamagedRelease, patch, 200, 0, {cancelBox},
     {"Could not patch '<session>/hv3client_linux_x86_old' to '<install>/hv3client_linux_x86'",
      "rolling back file updates", cancelled}},
    {"FullTemporaryDisk", "full disk (temporary folder)", Fault::FullDisk, "tmp", 200, 0,
     {cancelBox},
     times(5, "No space left on device") << "Unable to download " + level << cancelled},
    {"FullInstallationDisk", "full disk (installation)", Fault::FullDisk, "install", 200, 0,
     {cancelBox},
     {"Could not unpack '<session>/levels/level1.dat._lzma2_' to '<install>/levels/level1.dat'",
      "rolling back file updates", cancelled}},
    {"UnwritableInstallation", "unwritable installation folder", Fault::Unwritable, QString(), 200,
     0, {cancelBox},
     {"unable to create dir <install>/new", "rolling back file updates", cancelled}},
    {"UnwritableInstallationSubfolder", "unwritable folder in the installation",
     Fault::Unwritable, "levels", 200, 0, {cancelBox},
     {"Could not unpack '<session>/levels/level1.dat._lzma2_' to '<install>/levels/level1.dat'",
      "rolling back file updates", cancelled}},
};
// clang-format on

// Whether the fault strikes while the payloads download. Then only the large level is fetched,
// the other payloads lying in the session as an earlier run of this version left them, so that
// its transfers are the only ones.
bool strikesWhileDownloading(const FaultCase &c)
{
    return (c.target == level && c.kind != Fault::DamagedRelease) ||
           (c.kind == Fault::FullDisk && c.target == "tmp");
}

// Gives this thread (the one that starts the updater) a mount namespace of its own, in which
// mounts do not spread to the rest of the system and which ends with the test, so that a test
// killed before it unmounts leaves no mount behind.
bool ownMountNamespace()
{
    static const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

// A small file system mounted over a folder for as long as it lives.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const QString &folder) : path(QFile::encodeName(folder))
    {
        mounted =
            ownMountNamespace() && ::mount("tmpfs", path.constData(), "tmpfs", 0, "size=1g") == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            ::umount2(path.constData(), MNT_DETACH);
    }
    // Leaves `room` bytes free beyond what is stored now.
    bool shrink(qint64 room)
    {
        struct statvfs info;
        if (::statvfs(path.constData(), &info) != 0)
            return false;
        const qint64 used = qint64(info.f_blocks - info.f_bfree) * qint64(info.f_frsize);
        const QByteArray options = "size=" + QByteArray::number(used + room);
        return ::mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT, options.constData()) == 0;
    }

    const QByteArray path;
    bool mounted = false;
};

// Lines with repeats written once, as "LINE (N times)".
QString collapsed(const QStringList &lines)
{
    QStringList out;
    for (int i = 0; i < lines.size();) {
        int n = 1;
        while (i + n < lines.size() && lines[i + n] == lines[i])
            ++n;
        out << (n > 1 ? QString("%1 (%2 times)").arg(lines[i]).arg(n) : lines[i]);
        i += n;
    }
    return out.join("; ");
}

// What each run showed, for the table.
struct Row
{
    QString fault;
    QString seen;
    int exitCode;
    QString installation;
};
std::vector<Row> table;

class FaultMatrix : public ::testing::TestWithParam<FaultCase>
{
protected:
    static void TearDownTestSuite()
    {
        std::printf("\n| case | what the user sees (box; details log without progress lines) | "
                    "exit code | installation |\n|---|---|---|---|\n");
        for (const Row &row : table)
            std::printf("| %s | %s | %d | %s |\n", qPrintable(row.fault), qPrintable(row.seen),
                        row.exitCode, qPrintable(row.installation));
        table.clear();
    }

    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_EQ(buildRelease(scratch.path(), releaseVersion, makeSmallTrees, &release),
                  QString());
    }

    // The server's answer: the release's files, but the fault for the case's target.
    HttpResponse answer(const FaultCase &c, const HttpRequest &request) const
    {
        const QString path = QString("/%1/%2").arg(releaseVersion).arg(c.target);
        HttpResponse response = serveFrom(release.serverRoot, request);
        if (QString::fromUtf8(request.path) != path)
            return response;
        QFile file(release.serverRoot + path);
        const QByteArray body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        response.bodyFile.clear();
        response.body = body;
        switch (c.kind) {
        case Fault::Status:
            response.status = c.status;
            response.body = "not this\n";
            // A redirect to the very file, which the updater must not follow.
            if (c.status == 302)
                response.headers.append({"Location", (server.baseUrl() + path).toUtf8()});
            return response;
        case Fault::Reset:
            response.resetAfter = body.size() / 4;
            return response;
        case Fault::Stall:
            response.stallAfter = body.size() / 4;
            return response;
        case Fault::ShortBody:
            response.sendContentLength = false;
            response.headers.append({"Content-Length", QByteArray::number(body.size())});
            response.body = body.left(body.size() / 2);
            return response;
        case Fault::WrongLength:
            response.body += "and some more";
            return response;
        case Fault::WrongHash:
            response.body[body.size() / 2] = char(body[body.size() / 2] ^ 0x5a);
            return response;
        default:
            return serveFrom(release.serverRoot, request);
        }
    }

    ScratchDir scratch{RELIABILITY_SCRATCH_DIR "/faults-XXXXXX"};
    TestRelease release;
    StepTwo step{scratch.filePath("run")};
    LoopbackHttpServer server;
};

// Drops the capabilities that let root write where the permission bits say no.
void dropFileCapabilities()
{
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

// Whether a child started like the updater can create a file in `folder`.
bool childCanWrite(const QString &folder)
{
    ChildProcess child;
    child.beforeExec = dropFileCapabilities;
    child.start("/bin/sh", {"-c", ": > \"$1/.probe\"", "sh", folder});
    child.waitForFinished();
    QFile::remove(folder + "/.probe");
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

const QFile::Permissions readOnlyFolder = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

TEST_P(FaultMatrix, UserSeesWhyExitCodeAndInstallationUnchanged)
{
    const FaultCase &c = GetParam();
    ChildProcess process;
    QStringList expected = c.reasons;
    std::unique_ptr<SmallFileSystem> smallDisk;
    if (c.kind == Fault::FullDisk) {
        smallDisk = std::make_unique<SmallFileSystem>(step.root + "/" + c.target);
        if (!smallDisk->mounted) {
            if (c.target != "tmp")
                GTEST_SKIP() << "no file system can be mounted here";
            // A file-size limit in the updater stands in for the full temporary folder.
            process.beforeExec = [] {
                const struct rlimit limit = {256 * 1024, 256 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN);
            };
            expected.replaceInStrings("No space left on device", "File too large");
        }
    }
    ASSERT_TRUE(copyTree(release.oldTree, step.installDir));
    if (c.kind == Fault::DamagedRelease) {
        const QString folder = release.serverRoot + "/" + QString::number(releaseVersion);
        ASSERT_TRUE(flipByte(folder + "/" + c.target));
        ASSERT_EQ(relistServedFile(folder, c.target.section('/', 0, 0), c.target.section('/', 1)),
                  QString());
    }
    const QString session = step.makeSession(releaseVersion, "halvoric_temp_3");
    ASSERT_FALSE(session.isEmpty());
    if (strikesWhileDownloading(c)) {
        ASSERT_TRUE(
            copyTree(release.serverRoot + QString("/%1/base").arg(releaseVersion), session));
        ASSERT_TRUE(QFile::remove(session + "/" + level.mid(5)));
    }
    if (smallDisk && smallDisk->mounted) {
        ASSERT_TRUE(smallDisk->shrink(256 * 1024));
    }
    const QString readOnly = step.installDir + (c.target.isEmpty() ? "" : "/" + c.target);
    if (c.kind == Fault::Unwritable) {
        ASSERT_TRUE(QFile::setPermissions(readOnly, readOnlyFolder));
        if (childCanWrite(readOnly))
            GTEST_SKIP() << "a folder cannot be made unwritable here";
        process.beforeExec = dropFileCapabilities;
    }
    server.setHandler([&](const HttpRequest &request) { return answer(c, request); });

    const QMap<QString, QString> before = describeTree(step.installDir, true);
    const QString probeLog = scratch.filePath("probe.log");
    step.start(process, session, releaseVersion, server.baseUrl(), probeLog);
    ASSERT_TRUE(process.waitForStarted(30000));
    ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 240000));
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QMap<QString, QString> after = describeTree(step.installDir, true);
    if (c.kind == Fault::Unwritable)
        QFile::setPermissions(readOnly, readOnlyFolder | QFile::WriteOwner);

    const UserView seen = readUserView(probeLog);
    QStringList reasons = reasonsIn(seen.details, step.installDir, session);
    const QStringList changes = c.kind == Fault::None
                                    ? treeDifferences(describeTree(release.newTree, false),
                                                      describeTree(step.installDir, false))
                                    : treeDifferences(before, after);
    QString fault = c.fault;
    if (c.kind == Fault::FullDisk)
        fault += smallDisk->mounted ? ", a tmpfs with 256 KiB free" : ", RLIMIT_FSIZE of 256 KiB";
    const QString boxes =
        seen.boxes.isEmpty() ? "no box" : "box \"" + seen.boxes.join("\"; \"") + "\"";
    table.push_back({fault, boxes + "; details: " + collapsed(reasons), exitCode,
                     c.kind == Fault::None ? (changes.isEmpty() ? "the release" : "NOT the release")
                                           : (changes.isEmpty() ? "unchanged" : "CHANGED")});

    if (c.kind == Fault::FullDisk) {
        // Timing decides how the disk fills up: Qt reports a write that the full disk cuts short
        // as "Unknown error" (the next ones get the system's text), and a file written beside
        // the large one fails as well.
        QStringList settled;
        for (const QString &line : qAsConst(reasons)) {
            if (line == "Unknown error")
                settled << "No space left on device";
            else if (!line.startsWith("Could not ") || expected.contains(line))
                settled << line;
        }
        reasons = settled;
    }
    QFile output(step.root + "/updater.out");
    output.open(QIODevice::ReadOnly);
    EXPECT_EQ(exitCode, c.exitCode) << output.readAll().toStdString();
    EXPECT_EQ(seen.boxes, c.boxes);
    EXPECT_EQ(reasons, expected);
    EXPECT_EQ(changes, QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
