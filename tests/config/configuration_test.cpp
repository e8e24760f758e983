/*
 * Tests Configuration, the updater's start-up settings. It covers command-line forms, the run-log
 * lines and the update.ini channel lookup. It also covers the configuration folder, the [update]
 * settings, session folder creation, the version server's answer and the error box for an empty
 * answer. Most suites are parameterised tables over IsolatedCases, whose env member supplies
 * private config, install and temporary folders and the expected image base URL. When a version
 * query is made, a LoopbackHttpServer answers it; HV3_VERSION_CHECK_URL must point there before
 * Configuration is constructed.
 */
#include "UpdateMessage.pb.h"
#include "configuration.h"
#include "isolatedenvironment.h"
#include "loopbackhttpserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Gives each channel a distinct version: stable 3100 "3.1.0", beta 3200 and alpha 777. Any
// expected version in the tables therefore shows which channel was read.
QByteArray serializedVersions()
{
    com::halvoric::update::Versions versions;
    versions.set_licenseagreementid(1);
    const struct
    {
        const char *name;
        int number;
        const char *text;
    } entries[] = {{"stable", 3100, "3.1.0"}, {"beta", 3200, "3.2.0 beta"}, {"alpha", 777, "a777"}};
    for (const auto &entry : entries) {
        com::halvoric::update::Channel *channel = versions.add_channels();
        channel->set_name(entry.name);
        channel->set_version_number(entry.number);
        channel->set_version_string(entry.text);
    }
    return QByteArray::fromStdString(versions.SerializeAsString());
}

// An alpha channel with a fixed revision. The cases expect 500 to replace the command-line number,
// even an invalid one, with no query made.
const char alphaIni[] = "[Channel]\nalpha=http://alpha.test.invalid/hv3\nalphaRevno=500\n";

// ---------------------------------------------------------------- command line

struct CommandLineCase
{
    const char *label;
    QStringList args;     // without the program path
    QByteArray configIni; // update.ini in the configuration folder; empty: none
    // The return value expected from parseCommandLineOptions.
    bool accepted;
    QString fatal; // expected fatalError text; empty: none
    // Expected true in the cases that pass --clientupdate.
    bool isClientUpdate;
    QString clientType;
    int versionNumber; // after the version server's answer, when a query is made
    QString versionString;
    bool query; // a version query is started
};

class ConfigurationCommandLine : public IsolatedCases<CommandLineCase>
{
protected:
    hv3test::LoopbackHttpServer server;
};

TEST_P(ConfigurationCommandLine, settlesTheRun)
{
    // Examples from the table: {"update_linux_x86", "0"} gives version 0 with no query, while
    // --nouser before the same pair still queries and takes 3100 from stable. One or three bare
    // arguments fall back to the default form, and a lone --clientupdate uses client_linux_x86 and
    // queries.
    const CommandLineCase &c = GetParam();
    hv3test::HttpResponse answer;
    answer.body = serializedVersions();
    server.route("/hv3-client-2", answer);
    // Set before Configuration is built, so its query reaches the loopback route.
    qputenv("HV3_VERSION_CHECK_URL", (server.baseUrl() + "/hv3-client-2").toLatin1());
    if (!c.configIni.isEmpty())
        env.writeFile(env.configDir + "/update.ini", c.configIni);

    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy ready(&config, &Configuration::ready);
    // The program path is prepended, because the parser receives the full argument list, as the
    // logged lines show.
    EXPECT_EQ(config.parseCommandLineOptions(QStringList{"/opt/hv3/update"} + c.args), c.accepted);

    if (c.fatal.isEmpty()) {
        EXPECT_EQ(fatal.count(), 0);
    } else {
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), c.fatal);
    }
    // An UpdateChecker child exists exactly when a query was started.
    EXPECT_EQ(config.findChild<UpdateChecker *>() != nullptr, c.query);
    // Without a query, readyFlag is set during parsing; with one, it is set only when the answer
    // arrives, which is checked after the wait.
    EXPECT_EQ(config.readyFlag, c.accepted && !c.query);
    if (c.query) {
        // Waits up to 10 s for the answer; exactly one request must have reached the route.
        ASSERT_TRUE(ready.wait(10000));
        EXPECT_TRUE(config.readyFlag);
        EXPECT_EQ(server.requestCount("/hv3-client-2"), 1);
    }
    EXPECT_EQ(ready.count(), c.query ? 1 : 0);
    EXPECT_EQ(config.isClientUpdate, c.isClientUpdate);
    EXPECT_EQ(config.clientType, c.clientType);
    EXPECT_EQ(config.versionNumber, c.versionNumber);
    EXPECT_EQ(config.versionString, c.versionString);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Forms, ConfigurationCommandLine,
    ::testing::Values(
        // label, args, configIni, accepted, fatal, isClientUpdate, clientType, versionNumber, versionString, query
        CommandLineCase{"noArguments", {}, {}, true, {}, false, "update_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"clientStepComplete", {"--clientupdate", "client_linux_x86", "3100", "#"}, {},
                        true, {}, true, "client_linux_x86", 3100, "", false},
        CommandLineCase{"clientStepWithText", {"--clientupdate", "client_linux_x86", "3100", "3.1.0 final", "extra"}, {},
                        true, {}, true, "client_linux_x86", 3100, "3.1.0 final", false},
        CommandLineCase{"clientStepAlone", {"--clientupdate"}, {},
                        true, {}, true, "client_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"flagIgnoresLoneSecondArgument", {"--nouser", "custom_type"}, {},
                        true, {}, false, "update_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"noUserVersionZeroQueries", {"--nouser", "update_linux_x86", "0"}, {},
                        true, {}, false, "update_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"pairVersionZeroDoesNotQuery", {"update_linux_x86", "0"}, {},
                        true, {}, false, "update_linux_x86", 0, "", false},
        CommandLineCase{"pairInvalidNumber", {"update_linux_x86", "12x"}, {},
                        false, "Invalid version nr (12x)", false, "update_linux_x86", 0, "", false},
        CommandLineCase{"flagInvalidNumber", {"--clientupdate", "client_linux_x86", "31.0"}, {},
                        false, "Invalid version nr (31.0)", true, "client_linux_x86", 0, "", false},
        CommandLineCase{"oneArgumentIsDefaultForm", {"client_linux_x86"}, {},
                        true, {}, false, "update_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"threeArgumentsAreDefaultForm", {"client_linux_x86", "4000", "x"}, {},
                        true, {}, false, "update_linux_x86", 3100, "3.1.0", true},
        CommandLineCase{"alphaRevisionWins", {"--clientupdate", "client_linux_x86", "400"}, alphaIni,
                        true, {}, true, "client_linux_x86", 500, "", false},
        CommandLineCase{"alphaRevisionWinsOverInvalidNumber", {"update_linux_x86", "12x"}, alphaIni,
                        true, {}, false, "update_linux_x86", 500, "", false},
        CommandLineCase{"alphaWithoutRevisionAsksServer", {}, "[Channel]\nalpha=http://alpha.test.invalid/\n",
                        true, {}, false, "update_linux_x86", 777, "a777", true},
        CommandLineCase{"betaAsksServer", {"--clientupdate"}, "[Channel]\nBeta=true\n",
                        true, {}, true, "client_linux_x86", 3200, "3.2.0 beta", true}),
    CaseLabel());
// clang-format on

// ---------------------------------------------------------------- run-log lines

struct LogCase
{
    const char *label;
    QStringList args;
    QByteArray configIni;
    // The exact captured lines, in order.
    QStringList lines;
};

using ConfigurationLog = IsolatedCases<LogCase>;

TEST_P(ConfigurationLog, writesTheDocumentedLines)
{
    const LogCase &c = GetParam();
    if (!c.configIni.isEmpty())
        env.writeFile(env.configDir + "/update.ini", c.configIni);
    Configuration config;
    MessageCapture capture;
    EXPECT_TRUE(config.parseCommandLineOptions(QStringList{"/opt/hv3/update"} + c.args));
    // The whole list is compared, so an extra, missing or reordered line fails the case.
    EXPECT_EQ(MessageCapture::lines(), c.lines);
}

// In the first run the configuration folder's update.ini is found at check #1, and the install
// folder is never searched. In the second neither file exists, so the stable channel is used and
// the empty client type argument is replaced by client_linux_x86.
INSTANTIATE_TEST_SUITE_P(
    Runs, ConfigurationLog,
    ::testing::Values(
        LogCase{"pairWithBetaFile",
                {"update_linux_x86", "0"},
                "[Channel]\nbeta=true\n",
                {"parseCommandLineOptions (\"/opt/hv3/update\", \"update_linux_x86\", \"0\")",
                 "Searching update.ini", "Update ini check #1 in CONFIG true",
                 "Found CONFIG/update.ini",
                 "Beta channel detected, URL = "
                 "\"http://updates.test.invalid/updater-images/client/\""}},
        LogCase{
            "clientStepWithoutFiles",
            {"--clientupdate", "", "3100", "#"},
            {},
            {"parseCommandLineOptions (\"/opt/hv3/update\", \"--clientupdate\", \"\", \"3100\", "
             "\"#\")",
             "Searching update.ini", "Update ini check #1 in CONFIG false",
             "Update ini check #2 in INSTALL false",
             "No update.ini found, using stable channel, URL = "
             "\"http://updates.test.invalid/updater-images/client/\"",
             "CLIENTUPDATE true", "getDefaultParameters \"\"", "clientType \"client_linux_x86\""}}),
    CaseLabel());

// ---------------------------------------------------------------- channel file

struct ChannelCase
{
    const char *label;
    QByteArray configIni; // empty: no file
    QByteArray appIni;    // empty: no file
    int channel;
    int versionNumber;
    QString imageBaseUrl; // empty: the fixed base URL
};

using ConfigurationChannel = IsolatedCases<ChannelCase>;

TEST_P(ConfigurationChannel, readsOnlyTheFirstExistingFile)
{
    const ChannelCase &c = GetParam();
    if (!c.configIni.isEmpty())
        env.writeFile(env.configDir + "/update.ini", c.configIni);
    if (!c.appIni.isEmpty())
        env.writeFile(env.appDir + "/update.ini", c.appIni);

    Configuration config;
    // Called alone, without a command line. It sets channel, versionNumber from alphaRevno, and
    // the global imageBaseUrl.
    config.getUpdateChannel();
    EXPECT_EQ(config.channel, c.channel);
    EXPECT_EQ(config.versionNumber, c.versionNumber);
    // imageBaseUrl is a global, so each case compares it to the environment's base URL unless an
    // alpha URL is expected.
    EXPECT_EQ(imageBaseUrl, c.imageBaseUrl.isEmpty() ? env.baseUrl : c.imageBaseUrl);
}

// The configuration folder is checked before the updater folder. configFileMasksUpdaterFolder has
// no [Channel] group there, yet the updater folder's alpha entry is ignored. Both 'beta' and
// 'Beta' keys count, and either being true selects beta. Alpha beats beta=true and gains a
// trailing slash when missing, and a non-numeric alphaRevno leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationChannel,
    ::testing::Values(
        ChannelCase{"noFile", {}, {}, CHANNEL_STABLE, 0, {}},
        ChannelCase{"betaLower", "[Channel]\nbeta=true\n", {}, CHANNEL_BETA, 0, {}},
        ChannelCase{"betaUpperOnly", "[Channel]\nBeta=true\n", {}, CHANNEL_BETA, 0, {}},
        ChannelCase{
            "betaFalseUpperTrue", "[Channel]\nbeta=false\nBeta=true\n", {}, CHANNEL_BETA, 0, {}},
        ChannelCase{"betaZero", "[Channel]\nbeta=0\nBeta=FALSE\n", {}, CHANNEL_STABLE, 0, {}},
        ChannelCase{"alphaGetsSlash",
                    "[Channel]\nalpha=http://alpha.test.invalid/hv3\nalphaRevno=500\nbeta=true\n",
                    {},
                    CHANNEL_ALPHA,
                    500,
                    "http://alpha.test.invalid/hv3/"},
        ChannelCase{"alphaKeepsSlash",
                    "[Channel]\nalpha=http://alpha.test.invalid/hv3/\n",
                    {},
                    CHANNEL_ALPHA,
                    0,
                    "http://alpha.test.invalid/hv3/"},
        ChannelCase{"alphaRevnoNotANumber",
                    "[Channel]\nalpha=http://alpha.test.invalid/\nalphaRevno=5x\n",
                    {},
                    CHANNEL_ALPHA,
                    0,
                    "http://alpha.test.invalid/"},
        ChannelCase{"updaterFolderFile", {}, "[Channel]\nbeta=1\n", CHANNEL_BETA, 0, {}},
        ChannelCase{"configFileMasksUpdaterFolder",
                    "[update]\nstreams=2\n",
                    "[Channel]\nalpha=http://alpha.test.invalid/\nalphaRevno=9\n",
                    CHANNEL_STABLE,
                    0,
                    {}},
        ChannelCase{"sessionRecordOnly", {}, "[current]\nversion=3100\n", CHANNEL_STABLE, 0, {}}),
    CaseLabel());

TEST(ConfigurationConfigDir, appendsOneSeparatorOrFallsBackToHome)
{
    IsolatedEnvironment env;
    // getConfigDir reads the variable on each call, so each change here takes effect at once. With
    // or without a trailing slash the result ends in exactly one; unset, it falls back to
    // .hv3client below the home folder.
    qputenv("HV3_CONFIG_DIR", "/srv/hv3conf");
    EXPECT_EQ(Configuration::getConfigDir(), "/srv/hv3conf/");
    qputenv("HV3_CONFIG_DIR", "/srv/hv3conf/");
    EXPECT_EQ(Configuration::getConfigDir(), "/srv/hv3conf/");
    qunsetenv("HV3_CONFIG_DIR");
    EXPECT_EQ(Configuration::getConfigDir(), QDir::homePath() + "/.hv3client/");
}

// ---------------------------------------------------------------- update settings

struct UpdateSettingsCase
{
    const char *label;
    QByteArray appIni;
    QString proxy;
    // Expected stream count after reading the settings.
    int streams;
};

using ConfigurationUpdateSettings = IsolatedCases<UpdateSettingsCase>;

TEST_P(ConfigurationUpdateSettings, readsTheUpdaterFolderFileOnly)
{
    const UpdateSettingsCase &c = GetParam();
    // The configuration folder's file is never read for these keys.
    env.writeFile(env.configDir + "/update.ini", "[update]\nproxy=http://127.0.0.9:1\nstreams=2\n");
    if (!c.appIni.isEmpty())
        env.writeFile(env.appDir + "/update.ini", c.appIni);
    Configuration config;
    // Reads only the updater folder's [update] group, so the configuration folder's values never
    // appear.
    config.readUpdateSettings();
    EXPECT_EQ(config.proxy, c.proxy);
    EXPECT_EQ(config.streams, c.streams);
}

// streams falls back to 6 when missing, zero, negative or not a number. Keys in another group are
// ignored, and proxy stays empty unless set.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigurationUpdateSettings,
    ::testing::Values(UpdateSettingsCase{"noFile", {}, "", 6},
                      UpdateSettingsCase{
                          "set", "[update]\nproxy=http://proxy.test.invalid:8080\nstreams=3\n",
                          "http://proxy.test.invalid:8080", 3},
                      UpdateSettingsCase{"zero", "[update]\nstreams=0\n", "", 6},
                      UpdateSettingsCase{"negative", "[update]\nstreams=-2\n", "", 6},
                      UpdateSettingsCase{"notANumber", "[update]\nstreams=many\n", "", 6},
                      UpdateSettingsCase{"otherGroup", "[current]\nstreams=3\nproxy=x\n", "", 6}),
    CaseLabel());

// ---------------------------------------------------------------- session folders

// Whatever already bears a candidate's name may be someone else's; the new folder is private.
TEST(ConfigurationTempDir, skipsExistingCandidates)
{
    IsolatedEnvironment env;
    // Candidates are named halvoric_temp_N from 0. Here 0 is a folder, 1 a file and 2 a dangling
    // link, so the first usable name is 3.
    env.makeDir("tmp/halvoric_temp_0");
    IsolatedEnvironment::writeFile(env.tmpDir + "/halvoric_temp_1", "a file, not a folder");
    // The link's target does not exist and must still be missing afterwards, so creation did not
    // follow the link.
    ASSERT_TRUE(QFile::link(env.tmpDir + "/nothing-yet", env.tmpDir + "/halvoric_temp_2"));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    ASSERT_TRUE(config.createTempDir());
    EXPECT_EQ(config.tempDir, env.tmpDir + "/halvoric_temp_3");
    EXPECT_TRUE(QFileInfo(config.tempDir).isDir());
    // 0x0077 are Qt's group and other permission bits; none may be set on the new folder.
    EXPECT_EQ(QFileInfo(config.tempDir).permissions() & QFile::Permissions(0x0077), 0);
    EXPECT_FALSE(QFileInfo::exists(env.tmpDir + "/nothing-yet"));
    EXPECT_EQ(fatal.count(), 0);
}

TEST(ConfigurationTempDir, reportsWhenNoCandidateCanBeCreated)
{
    IsolatedEnvironment env;
    // A regular file as the temporary folder: no folder can be made below it.
    IsolatedEnvironment::writeFile(env.tmpDir + "/plain", "x");
    // A regular file as TMPDIR makes every candidate below it fail.
    qputenv("TMPDIR", (env.tmpDir + "/plain").toLocal8Bit());
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // Empty paths make initalizeStart create a temp folder. When that fails it returns false and
    // emits one fatalError.
    EXPECT_FALSE(config.initalizeStart(QString(), QString()));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), "Unable to create temp directory.");
    EXPECT_TRUE(config.tempDir.isEmpty());
}

TEST(ConfigurationInitalizeStart, keepsGivenFoldersOrCreatesNewOnes)
{
    IsolatedEnvironment env;
    Configuration given;
    // Given non-empty folders are taken as they are, and no temp folder is created.
    ASSERT_TRUE(given.initalizeStart("/srv/session", "/srv/install"));
    EXPECT_EQ(given.tempDir, "/srv/session");
    EXPECT_EQ(given.installDir, "/srv/install");
    EXPECT_FALSE(QFileInfo::exists(env.tmpDir + "/halvoric_temp_0"));

    Configuration fresh;
    ASSERT_TRUE(fresh.initalizeStart(QString(), QString()));
    EXPECT_EQ(fresh.tempDir, env.tmpDir + "/halvoric_temp_0");
    EXPECT_TRUE(QFileInfo(fresh.tempDir).isDir());
    // An empty install folder defaults to the environment's application folder.
    EXPECT_EQ(fresh.installDir, env.appDir);
}

// ---------------------------------------------------------------- version answer

struct AnswerCase
{
    const char *label;
    int channel;
    // Maps a channel name to a pair of version number text and display text, as the cases build
    // it.
    UpdateVersions versions;
    QString fatal; // empty: accepted
    int versionNumber;
    QString versionString;
};

using ConfigurationAnswer = IsolatedCases<AnswerCase>;

TEST_P(ConfigurationAnswer, takesTheSelectedChannel)
{
    const AnswerCase &c = GetParam();
    Configuration config;
    // channel is set directly, so no update.ini is read.
    config.channel = c.channel;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy ready(&config, &Configuration::ready);
    // A direct, synchronous call; the signals are counted right after it.
    config.on_updateAvailable(c.versions);
    if (c.fatal.isEmpty()) {
        EXPECT_EQ(fatal.count(), 0);
        EXPECT_EQ(ready.count(), 1);
        EXPECT_TRUE(config.readyFlag);
    } else {
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), c.fatal);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_FALSE(config.readyFlag);
    }
    EXPECT_EQ(config.versionNumber, c.versionNumber);
    EXPECT_EQ(config.versionString, c.versionString);
}

// Holds both stable and beta, so each case shows which one was selected.
const UpdateVersions stableAndBeta{{"stable", {"3100", "3.1"}}, {"beta", {"3200", "3.2"}}};

// Channel names match case-sensitively, so 'Beta' does not serve the beta channel. An empty number
// counts as no version, and a non-numeric one is reported with its text. A negative number such as
// -5 is accepted. On failure versionNumber stays 0 and versionString stays empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConfigurationAnswer,
    ::testing::Values(
        AnswerCase{"beta", CHANNEL_BETA, stableAndBeta, {}, 3200, "3.2"},
        AnswerCase{"stable", CHANNEL_STABLE, stableAndBeta, {}, 3100, "3.1"},
        AnswerCase{"alphaMissing", CHANNEL_ALPHA, stableAndBeta,
                   "Update server returned no version", 0, ""},
        AnswerCase{"caseMatters", CHANNEL_BETA, UpdateVersions{{"Beta", {"3200", "x"}}},
                   "Update server returned no version", 0, ""},
        AnswerCase{"emptyNumber", CHANNEL_STABLE, UpdateVersions{{"stable", {"", "x"}}},
                   "Update server returned no version", 0, ""},
        AnswerCase{"invalidNumber", CHANNEL_STABLE, UpdateVersions{{"stable", {"31a", "x"}}},
                   "Update server returned invalid version nr (31a)", 0, ""},
        AnswerCase{
            "negative", CHANNEL_STABLE, UpdateVersions{{"stable", {"-5", "neg"}}}, {}, -5, "neg"}),
    CaseLabel());

// An empty answer shows a critical box; once the user closes it the application quits with 0.
struct EmptyAnswerCase
{
    const char *label;
    // Whether a shown widget named "MainWindow" exists; when it does, it is expected as the box's
    // parent.
    bool mainWindow;
    bool viaServer; // a real failed query (404) rather than a direct call
};

class ConfigurationEmptyAnswer : public IsolatedCases<EmptyAnswerCase>
{
protected:
    hv3test::LoopbackHttpServer server; // answers 404 with an HTML page
};

TEST_P(ConfigurationEmptyAnswer, showsTheBoxThenQuitsWithZero)
{
    const EmptyAnswerCase &c = GetParam();
    // Named and shown only in the cases that expect the box to take it as parent.
    QWidget mainWindow;
    if (c.mainWindow) {
        mainWindow.setObjectName("MainWindow");
        mainWindow.show();
    }
    qputenv("HV3_VERSION_CHECK_URL", (server.baseUrl() + "/hv3-client-2").toLatin1());
    Configuration config;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QWidget *boxParent = nullptr;

    // The box is modal and runs its own loop, so this timer polls every 10 ms for it. It records
    // the title, text, buttons and parent, then clicks Abort, the only button expected.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        closer.stop();
        title = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        boxParent = box->parentWidget();
        box->button(QMessageBox::Abort)->click();
    });
    closer.start();
    // Ends the loop with a code the updater never uses if it fails to quit on its own.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    guard.start(20000);
    // Queued with zero delay so the work starts inside exec(), where the modal box can show while
    // the closer timer runs.
    QTimer::singleShot(0, &config, [&] {
        if (c.viaServer)
            config.parseCommandLineOptions(QStringList{"/opt/hv3/update"});
        else
            config.on_updateAvailable(UpdateVersions());
    });

    // Exit code 0 shows the updater quit by itself after the box closed; 42 would mean the guard
    // ended the loop.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Failed to query latest client\nversion from update server.");
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Abort));
    EXPECT_EQ(boxParent, c.mainWindow ? &mainWindow : nullptr);
    EXPECT_FALSE(config.readyFlag);
    // A direct empty answer must never reach the server.
    EXPECT_EQ(server.requestCount("/hv3-client-2"), c.viaServer ? 1 : 0);
}

// Direct empty answers without and with a main window, and a failed real query with a main window.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationEmptyAnswer,
                         ::testing::Values(EmptyAnswerCase{"withoutMainWindow", false, false},
                                           EmptyAnswerCase{"onMainWindow", true, false},
                                           EmptyAnswerCase{"failedQuery", true, true}),
                         CaseLabel());

} // namespace
