// The real updater binary from its start to its exit code. Each test gives it an updater folder
// of its own (a hard link of the built binary, so that its own folder is a scratch one), its own
// temporary, home and configuration folders, and loopback servers; the preloaded UI probe
// records its windows and answers its message boxes.
#include "loopbackhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "catalogdamage.h"
#include "eventwait.h"
#include "qtprinters.h"

using hv3test::HttpResponse;
using hv3test::LoopbackHttpServer;

namespace {

void touch(const QString &path, const QByteArray &content = QByteArray())
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

class Startup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        appDir = root.filePath("app");
        for (const char *dir : {"app", "tmp", "home", "config"})
            QDir().mkpath(root.filePath(dir));
        updater = appDir + "/update";
        // A hard link keeps the binary's own path in the scratch folder; a copy if the build
        // tree lies on another file system.
        if (::link(HV3_UPDATER, QFile::encodeName(updater).constData()) != 0) {
            ASSERT_TRUE(QFile::copy(HV3_UPDATER, updater));
        }
        server.route("/hv3-client-2", versionAnswer);
        // A banner cache (of no picture) keeps the updater from asking any banner server.
        touch(root.filePath("tmp/halvoric_banner.jpg"), "no picture");
        touch(root.filePath("tmp/halvoric_banner.txt"), "x");
    }

    // The updater as a user starts it, with LANG and LC_ALL set to `locale`.
    void start(QProcess &process, const QStringList &args, const QString &probeLog,
               const QString &locale = "C.UTF-8")
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", root.filePath("tmp"));
        env.insert("HOME", root.filePath("home"));
        env.insert("HV3_CONFIG_DIR", root.filePath("config"));
        env.insert("HV3_VERSION_CHECK_URL", server.baseUrl() + "/hv3-client-2");
        env.insert("HV3_UPDATE_BASE_URL", server.baseUrl() + "/client/");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LANG", locale);
        env.insert("LC_ALL", locale);
        env.remove("LC_MESSAGES");
        env.insert("LD_PRELOAD", HV3_UIPROBE);
        env.insert("HV3_UIPROBE_LOG", probeLog);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(updater, args);
        ASSERT_TRUE(process.waitForStarted(30000));
    }

    // Runs the updater to its end; its exit code, -1 if it crashed or did not end.
    int run(const QStringList &args, const QString &probeLog, const QString &locale = "C.UTF-8")
    {
        QProcess process;
        start(process, args, probeLog, locale);
        // The loopback servers answer from this thread's event loop.
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 120000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    static QStringList lines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir root{STARTUP_SCRATCH_DIR "/startup-XXXXXX"};
    QString appDir;
    QString updater;
    LoopbackHttpServer server;
    HttpResponse versionAnswer; // 200 with an empty body: no channel, so the query failed
};

// ------------------------------------------------------------------ housekeeping

struct HousekeepingCase
{
    const char *label;
    QStringList removed;
    QStringList kept;
    bool oldFolderKept;
    // A folder of the updater's that is a link to a folder elsewhere holding "_old_" files,
    // which must stay.
    const char *linkedFolder;
    friend void PrintTo(const HousekeepingCase &c, std::ostream *os) { *os << c.label; }
};

class StartupHousekeeping : public Startup, public ::testing::WithParamInterface<HousekeepingCase>
{
};

// Housekeeping runs before the command line is read, so even a rejected one has it done; the
// rejection then ends the updater with 1 after its error box and before any window.
TEST_P(StartupHousekeeping, ClearsLeftoversThenARejectedCommandLineEndsWith1AndNoWindow)
{
    const HousekeepingCase &c = GetParam();
    for (const QString &file : c.removed + c.kept)
        touch(appDir + "/" + file);
    const QStringList outside = {root.filePath("outside/_old_update"),
                                 root.filePath("outside/_old_libqjpeg.so")};
    if (c.linkedFolder) {
        for (const QString &file : outside)
            touch(file);
        ASSERT_TRUE(QFile::link(root.filePath("outside"), appDir + "/" + c.linkedFolder));
    }
    const QString probe = root.filePath("probe.log");

    EXPECT_EQ(run({"update_linux_x86", "12x"}, probe), 1);
    EXPECT_EQ(lines(probe), QStringList("box Error: Invalid version nr (12x) [OK]"));
    for (const QString &file : c.removed)
        EXPECT_FALSE(QFileInfo::exists(appDir + "/" + file)) << file.toStdString();
    for (const QString &file : c.kept)
        EXPECT_TRUE(QFileInfo::exists(appDir + "/" + file)) << file.toStdString();
    EXPECT_EQ(QFileInfo(appDir + "/old").isDir(), c.oldFolderKept);
    EXPECT_TRUE(QFileInfo::exists(updater));
    if (c.linkedFolder) {
        for (const QString &file : outside)
            EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    }
}

const HousekeepingCase housekeepingCases[] = {
    {"OldFolderOfLeftoversOnly",
     {"_old_update", "_old_libQt5Core.so.5", "libQtGui.so.4", "libQtSql.so.4",
      "imageformats/_old_update", "imageformats/_old_libQt5Core.so.5",
      "imageformats/_old_libqjpeg.so", "accessible/_old_libqtaccessiblewidgets.so",
      "sqldrivers/_old_libsqlite.so", "old/_old_update", "old/_old_libQtGui.so.4"},
     {"_old_readme.txt", "libQt5Core.so.5", "platforms/_old_update", "imageformats/libqjpeg.so"},
     false,
     nullptr},
    {"OldFolderWithAQt4Library",
     {"old/_old_libQtGui.so.4", "old/_old_libQt5Network.so.5"},
     {"old/libQtGui.so.4"},
     true,
     nullptr},
    {"LinkedImageformatsFolder", {"_old_update"}, {}, false, "imageformats"},
    {"LinkedOldFolder", {"_old_update"}, {}, true, "old"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupHousekeeping, ::testing::ValuesIn(housekeepingCases),
                         [](const ::testing::TestParamInfo<HousekeepingCase> &info) {
                             return std::string(info.param.label);
                         });

// ------------------------------------------------------------------ single instance

TEST_F(Startup, ASecondUpdaterHandsOverAndEndsWith0WithoutAWindow)
{
    // The first one waits for a version answer that never comes.
    versionAnswer.neverAnswer = true;
    server.route("/hv3-client-2", versionAnswer);
    touch(root.filePath("tmp/hv3_force_update"));
    touch(root.filePath("tmp/hv3_force_update_check"));
    const QString firstProbe = root.filePath("first.log");
    QProcess first;
    start(first, {}, firstProbe);
    ASSERT_TRUE(waitUntil([&] { return !lines(firstProbe).isEmpty(); }));
    EXPECT_EQ(lines(firstProbe), QStringList("window MainWindow: Halvoric 3 Client Update"));
    // Step one clears the notices of an earlier run once its window is shown.
    // The two are removed one after the other: wait for both.
    EXPECT_TRUE(waitUntil([&] {
        return !QFileInfo::exists(root.filePath("tmp/hv3_force_update")) &&
               !QFileInfo::exists(root.filePath("tmp/hv3_force_update_check"));
    }));

    const QString secondProbe = root.filePath("second.log");
    EXPECT_EQ(run({}, secondProbe), 0);
    EXPECT_EQ(lines(secondProbe), QStringList());
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

// A copy that is killed (a signal, a crash) leaves its socket file behind; the copy after it
// takes the name over, so a third one still finds it.
TEST_F(Startup, AfterACopyWasKilledTheNextOneIsStillFound)
{
    versionAnswer.neverAnswer = true;
    server.route("/hv3-client-2", versionAnswer);
    const QString killedProbe = root.filePath("killed.log");
    QProcess killed;
    start(killed, {}, killedProbe);
    ASSERT_TRUE(waitUntil([&] { return !lines(killedProbe).isEmpty(); }));
    killed.kill();
    ASSERT_TRUE(waitUntil([&] { return killed.state() == QProcess::NotRunning; }));

    const QString firstProbe = root.filePath("first.log");
    QProcess first;
    start(first, {}, firstProbe);
    ASSERT_TRUE(waitUntil([&] { return !lines(firstProbe).isEmpty(); }));

    const QString secondProbe = root.filePath("second.log");
    EXPECT_EQ(run({}, secondProbe), 0);
    EXPECT_EQ(lines(secondProbe), QStringList());
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

// Started at the same moment, both find no copy running at first; still only one of them runs.
TEST_F(Startup, OfTwoUpdatersStartedTogetherOnlyOneRuns)
{
    versionAnswer.neverAnswer = true;
    server.route("/hv3-client-2", versionAnswer);
    const QString probes[2] = {root.filePath("a.log"), root.filePath("b.log")};
    QProcess updaters[2];
    start(updaters[0], {}, probes[0]);
    start(updaters[1], {}, probes[1]);
    ASSERT_TRUE(waitUntil([&] {
        return updaters[0].state() == QProcess::NotRunning ||
               updaters[1].state() == QProcess::NotRunning;
    }));
    const int ended = updaters[0].state() == QProcess::NotRunning ? 0 : 1;
    const int running = 1 - ended;
    EXPECT_EQ(updaters[ended].exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updaters[ended].exitCode(), 0);
    EXPECT_EQ(lines(probes[ended]), QStringList());
    ASSERT_TRUE(waitUntil([&] { return !lines(probes[running]).isEmpty(); }));
    EXPECT_EQ(lines(probes[running]), QStringList("window MainWindow: Halvoric 3 Client Update"));
    EXPECT_EQ(updaters[running].state(), QProcess::Running);
    updaters[running].kill();
    updaters[running].waitForFinished();
}

// ------------------------------------------------------------------ translations

struct LocaleCase
{
    const char *label;
    const char *locale;
    QStringList shown;
    // update_de.qm damaged where Qt's reader reads past the catalog.
    bool damaged;
    friend void PrintTo(const LocaleCase &c, std::ostream *os) { *os << c.label; }
};

class StartupTranslation : public Startup, public ::testing::WithParamInterface<LocaleCase>
{
};

// The version query fails (an answer without channels): the window has shown, the box says so
// and the updater ends with 0. Its texts come from the translations beside the updater.
TEST_P(StartupTranslation, TextsFollowTheLocaleFromTheTranslationsFolder)
{
    const LocaleCase &c = GetParam();
    QDir().mkpath(appDir + "/translations");
    for (const QFileInfo &qm : QDir(HV3_TRANSLATIONS_DIR).entryInfoList({"*.qm"}))
        ASSERT_TRUE(QFile::copy(qm.filePath(), appDir + "/translations/" + qm.fileName()));
    if (c.damaged) {
        QFile catalog(appDir + "/translations/update_de.qm");
        ASSERT_TRUE(catalog.open(QIODevice::ReadWrite));
        const QByteArray damaged = catalogdamage::withFieldLength(
            catalog.readAll(), catalogdamage::tagSourceText, 0x7fffff00);
        catalog.seek(0);
        catalog.write(damaged);
    }
    const QString probe = root.filePath("probe.log");
    EXPECT_EQ(run({}, probe, c.locale), 0);
    EXPECT_EQ(lines(probe), c.shown);
}

const LocaleCase localeCases[] = {
    {"German",
     "de_DE.UTF-8",
     {"window MainWindow: Halvoric 3 Client-Aktualisierung",
      "box Fehler: Die neueste Client-Version konnte nicht\\nvom Aktualisierungsserver abgefragt "
      "werden. [Abbrechen]"},
     false},
    // A damaged catalog of ours is left out; Qt's own texts still come.
    {"GermanWithADamagedCatalog",
     "de_DE.UTF-8",
     {"window MainWindow: Halvoric 3 Client Update",
      "box Error: Failed to query latest client\\nversion from update server. [Abbrechen]"},
     true},
    {"FrenchHasNoTranslation",
     "fr_FR.UTF-8",
     {"window MainWindow: Halvoric 3 Client Update",
      "box Error: Failed to query latest client\\nversion from update server. [Abort]"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupTranslation, ::testing::ValuesIn(localeCases),
                         [](const ::testing::TestParamInfo<LocaleCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
