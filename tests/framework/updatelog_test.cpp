/*
 * Starts the runlog_probe program as a child process, with TMPDIR pointed at a fresh temporary
 * folder, then checks the log folder and files that the probe leaves there. Logging happens only
 * when the marker file exists before the probe starts, so most tests call createMarker first and
 * then runProbe. The tests check the file name and line format, that failures and late messages
 * are dropped without output, that planted links and foreign folders are left alone, that folder
 * and file permissions are private, that lines from many threads stay whole, and how a fatal
 * message ends the log.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ProbeResult
{
    QProcess::ExitStatus status;
    QByteArray out;
    QByteArray err;
};

class UpdateLogTest : public ::testing::Test
{
protected:
    // Each test gets its own folder, which is also the probe's TMPDIR, so the probe's temporary
    // path resolves here.
    QTemporaryDir tmp;

    void createMarker()
    {
        // An empty file is enough; only its presence counts.
        QFile marker(tmp.path() + "/hv3_update_log");
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    }

    ProbeResult runProbe(const QStringList &args)
    {
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp.path());
        probe.setProcessEnvironment(env);
        // RUNLOG_PROBE names the probe executable to start.
        probe.start(RUNLOG_PROBE, args);
        // EXPECT instead of ASSERT, so the test still reads whatever the probe produced.
        EXPECT_TRUE(probe.waitForFinished(60000));
        return {probe.exitStatus(), probe.readAllStandardOutput(), probe.readAllStandardError()};
    }

    QStringList logFiles()
    {
        return QDir(tmp.path() + "/halvoric_update_log").entryList(QDir::Files);
    }

    QList<QByteArray> logLines()
    {
        const QStringList files = logFiles();
        // Exactly one log file is expected per run.
        EXPECT_EQ(files.size(), 1);
        QFile file(tmp.path() + "/halvoric_update_log/" + files.value(0));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray all = file.readAll();
        EXPECT_TRUE(all.endsWith('\n'));
        // Dropping the final newline keeps split from adding an empty last element: "a\nb\n" gives
        // ["a", "b"].
        all.chop(1);
        return all.split('\n');
    }
};

// A timestamp with milliseconds after a colon, then tab-pipe-tab separators; group 1 captures the
// level name and group 2 the message.
const QRegularExpression linePattern(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug|Warning|Critical|Fatal|Info)"
    "\\t\\|\\t(.*)$");

TEST_F(UpdateLogTest, WithoutMarkerNothingIsCreatedOrPrinted)
{
    // With no marker the probe must create no folder and print nothing.
    const ProbeResult result = runProbe({"plain"});
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/halvoric_update_log"));
    EXPECT_TRUE(result.out.isEmpty());
    EXPECT_TRUE(result.err.isEmpty());
}

TEST_F(UpdateLogTest, MarkerCreatedLateStartsNoLog)
{
    // The marker appears only after the probe has started, which must not start a log.
    runProbe({"late"});
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/halvoric_update_log"));
}

TEST_F(UpdateLogTest, LinesHaveTheExactFormat)
{
    createMarker();
    const ProbeResult result = runProbe({"plain"});
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_TRUE(result.out.isEmpty());
    EXPECT_TRUE(result.err.isEmpty());

    const QStringList files = logFiles();
    ASSERT_EQ(files.size(), 1);
    // The file name holds the start date and time, with underscores in place of colons.
    EXPECT_TRUE(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
                    .match(files[0])
                    .hasMatch())
        << files[0].toStdString();

    const QList<QByteArray> lines = logLines();
    // The same order as the calls in the probe's default mode.
    const QList<QPair<QString, QString>> expected = {{"Debug", "Removing old files done"},
                                                     {"Warning", "a warning"},
                                                     {"Critical", "a critical"},
                                                     {"Info", "an info"}};
    ASSERT_EQ(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = linePattern.match(QString::fromLocal8Bit(lines[i]));
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(match.captured(1), expected[i].first);
        EXPECT_EQ(match.captured(2), expected[i].second);
    }
}

TEST_F(UpdateLogTest, UnopenableLogFileDropsMessagesSilently)
{
    createMarker();
    // A plain file where the log folder belongs: neither folder nor log file can be made.
    QFile blocker(tmp.path() + "/halvoric_update_log");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const ProbeResult result = runProbe({"plain"});
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
}

TEST_F(UpdateLogTest, MessagesAfterTheEndOfTheRunAreDroppedSilently)
{
    createMarker();
    // Only the line logged before close may reach the file; the warning after it goes neither to
    // the file nor to stderr.
    const ProbeResult result = runProbe({"afterclose"});
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
    const QList<QByteArray> lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("\tDebug\t|\tRemoving old files done")) << lines[0].toStdString();
}

// Another local user can plant links where the next log file will be made: their
// targets must stay as they are, and the run still gets its log.
TEST_F(UpdateLogTest, PlantedLinkAtTheLogNameLeavesItsTargetAlone)
{
    createMarker();
    const QString victim = tmp.path() + "/victim";
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    ASSERT_TRUE(QDir().mkdir(tmp.path() + "/halvoric_update_log"));
    const QDateTime now = QDateTime::currentDateTime();
    // Links for each second from 2 before to 29 after now, so any name the probe could pick while
    // it runs is already taken by a link.
    for (int second = -2; second < 30; ++second) {
        QString name = now.addSecs(second).toString(Qt::ISODate);
        // Turns the ISO form into the probe's file name form: colons become underscores and the T
        // becomes a double underscore.
        name.replace(":", "_").replace("T", "__");
        ASSERT_TRUE(
            QFile::link(victim, tmp.path() + "/halvoric_update_log/update__" + name + ".log"));
    }
    runProbe({"plain"});
    QFile target(victim);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The link's target must not have been written through.
    EXPECT_EQ(target.readAll(), "precious");
    const QFileInfoList entries =
        QDir(tmp.path() + "/halvoric_update_log").entryInfoList(QDir::Files | QDir::System);
    int logs = 0;
    for (const QFileInfo &entry : entries)
        logs += entry.isSymLink() ? 0 : 1;
    EXPECT_EQ(logs, 1);
}

struct PrivateLogCase
{
    const char *label;
    int premadeMode; // a log folder of this user's made before the run with this mode, or -1
    friend void PrintTo(const PrivateLogCase &c, std::ostream *os) { *os << c.label; }
};

class UpdateLogPrivacyTest : public UpdateLogTest,
                             public ::testing::WithParamInterface<PrivateLogCase>
{
};

// Logs hold paths and addresses, and whoever planted the marker may be another user: the log
// folder is this user's alone and so is every log file, whatever the umask lets through.
TEST_P(UpdateLogPrivacyTest, LogFolderAndFileAreOnlyTheUsers)
{
    const PrivateLogCase &c = GetParam();
    createMarker();
    const QString folder = tmp.path() + "/halvoric_update_log";
    if (c.premadeMode >= 0) {
        ASSERT_TRUE(QDir().mkdir(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), mode_t(c.premadeMode)), 0);
    }
    // Under umask 022 a plain create would give 0755 folders and 0644 files, so the 0700 and 0600
    // checked below must come from the probe itself; the child inherits the mask, and the old one
    // is restored after.
    const mode_t savedMask = ::umask(022);
    const ProbeResult result = runProbe({"plain"});
    ::umask(savedMask);
    EXPECT_EQ(result.status, QProcess::NormalExit);

    struct stat info;
    // lstat does not follow a link, so a link in place of the folder would fail S_ISDIR.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 also catches setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const QStringList files = logFiles();
    ASSERT_EQ(files.size(), 1);
    ASSERT_EQ(::lstat(QFile::encodeName(folder + "/" + files[0]).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(logLines().isEmpty());
}

// A missing folder and premade folders whose group or other permission bits must all end up as
// 0700.
const PrivateLogCase privateLogCases[] = {
    {"NewFolder", -1},
    {"PremadeReadableByAll", 0755},
    {"PremadeWritableByAll", 0777},
    {"PremadeReadableByGroup", 0750},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateLogPrivacyTest, ::testing::ValuesIn(privateLogCases),
                         [](const auto &info) { return std::string(info.param.label); });

enum class ForeignFolder
{
    Link,
    OtherOwner
};

// Used both for printing the parameter and for the test name suffix.
const char *name(ForeignFolder folder)
{
    return folder == ForeignFolder::Link ? "Link" : "OtherOwner";
}

void PrintTo(ForeignFolder folder, std::ostream *os)
{
    *os << name(folder);
}

class UpdateLogFolderTest : public UpdateLogTest,
                            public ::testing::WithParamInterface<ForeignFolder>
{
};

// A log folder that is a link, or that another user made, is not used.
TEST_P(UpdateLogFolderTest, ForeignLogFolderGetsNoLog)
{
    createMarker();
    const QString elsewhere = tmp.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    const QString folder = tmp.path() + "/halvoric_update_log";
    if (GetParam() == ForeignFolder::Link) {
        ASSERT_TRUE(QFile::link(elsewhere, folder));
    } else {
        ASSERT_TRUE(QDir().mkdir(folder));
        // Giving the folder to another uid fails unless the test runs as root, so the case is
        // skipped then.
        if (::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
            GTEST_SKIP() << "handing a folder to another user needs root";
    }
    const ProbeResult result = runProbe({"plain"});
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
    // Nothing may be written into the foreign folder or, through the link, into its target.
    EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateLogFolderTest,
                         ::testing::Values(ForeignFolder::Link, ForeignFolder::OtherOwner),
                         [](const auto &info) { return std::string(name(info.param)); });

TEST_F(UpdateLogTest, LinesFromManyThreadsStayWhole)
{
    createMarker();
    // 8 threads log 1000 lines each, 8000 in all.
    runProbe({"lines", "8", "1000"});
    const QList<QByteArray> lines = logLines();
    ASSERT_EQ(lines.size(), 8000);
    QSet<QString> seen;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = linePattern.match(QString::fromLocal8Bit(line));
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_TRUE(match.captured(2).endsWith("with some padding to make the line longer"));
        seen.insert(match.captured(2));
    }
    // Every message is distinct, so 8000 different messages means no line was lost, merged or
    // duplicated.
    EXPECT_EQ(seen.size(), 8000);
}

TEST_F(UpdateLogTest, FatalMessageIsTheLastLineAndAborts)
{
    createMarker();
    const ProbeResult result = runProbe({"fatal"});
    // qFatal aborts the probe, so the exit counts as a crash.
    EXPECT_EQ(result.status, QProcess::CrashExit);
    const QList<QByteArray> lines = logLines();
    // The debug line and then the fatal line, so the fatal message is written before the abort.
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpressionMatch match = linePattern.match(QString::fromLocal8Bit(lines[1]));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(1), "Fatal");
    EXPECT_EQ(match.captured(2), "giving up");
}

} // namespace
