#include "foreignlock.h"
#include "installationlock.h"
#include "loopbackhttpserver.h"
#include "taskfixture.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace hv3test;

namespace {

QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &arguments : spy)
        out << arguments.at(0).toString();
    return out;
}

// The updater runs from appDir (its own folder, which holds update.ini).
class EngineTest : public ScratchTest
{
public:
    void SetUp() override
    {
        ScratchTest::SetUp();
        appDir = root + "/app";
        QDir().mkpath(appDir);
        setAppDirPathForTests(appDir);
        config.installDir.clear();
        config.tempDir.clear();
        config.isClientUpdate = false;
        config.versionNumber = 7;
        config.clientType = "update_linux_x86";
    }
    void TearDown() override { setAppDirPathForTests(QString()); }

    QString tmp(const QString &rel) const { return root + "/tmp/" + rel; }

    QString appDir;
};

// ---------------------------------------------------------------- proxy

struct ProxyCase
{
    const char *name;
    const char *setting;
    QNetworkProxy::ProxyType type;
    const char *host;
    quint16 port;
    const char *fatal; // "" when the setting is usable

    friend void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.name; }
};

class EngineProxy : public EngineTest, public ::testing::WithParamInterface<ProxyCase>
{
};

TEST_P(EngineProxy, TheSettingGivesTheTransfersTheirProxy)
{
    const ProxyCase &c = GetParam();
    writeFile(appDir + "/update.ini", QByteArray("[update]\nproxy=") + c.setting + "\n");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    // Reported only once the window, which connects after construction, can hear it.
    EXPECT_EQ(fatal.count(), 0);
    QCoreApplication::processEvents();
    const QNetworkProxy proxy = engine.networkManager->proxy();
    EXPECT_EQ(proxy.type(), c.type);
    EXPECT_EQ(proxy.hostName(), c.host);
    EXPECT_EQ(proxy.port(), c.port);
    EXPECT_EQ(texts(fatal), *c.fatal ? QStringList{c.fatal} : QStringList());
}

const ProxyCase proxyCases[] = {
    {"Empty", "", QNetworkProxy::NoProxy, "", 0, ""},
    {"HostAndPort", "http://proxy.test.invalid:8080", QNetworkProxy::HttpProxy,
     "proxy.test.invalid", 8080, ""},
    {"DefaultPort", "http://proxy.test.invalid", QNetworkProxy::HttpProxy, "proxy.test.invalid",
     3128, ""},
    {"OnlyHostAndPortUsed", "socks5://user:secret@proxy.test.invalid:81/path",
     QNetworkProxy::HttpProxy, "proxy.test.invalid", 81, ""},
    {"NotAUrl", "http://[proxy", QNetworkProxy::DefaultProxy, "", 0,
     "'http://[proxy' is an invalid proxy specification"},
    {"NoHost", "proxy.test.invalid:8080", QNetworkProxy::DefaultProxy, "", 0,
     "'proxy.test.invalid:8080' is an invalid proxy specification"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineProxy, ::testing::ValuesIn(proxyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- session record

enum Folder
{
    OwnFolder,
    NoFolder,
    LinkToOwnFolder,
    WritableByOthers,
    OtherOwner,
    OwnFolderOfAnotherInstallation, // the record came along with a copied or moved installation
    ReusedByAnotherInstallation,    // the temporary folder was cleared, and another installation's
                                    // session took the name: its own record names that one
    ReusedWithoutARecordYet,        // as above, while its step one downloads (no record yet)
    InUse,                          // a program runs from it
};

struct SessionCase
{
    const char *name;
    int recordVersion; // 0: no record
    Folder folder;
    bool continued;
    bool oldFolderEmptied;
    bool recordCleared;   // the updater folder's update.ini went, with everything in it
    QStringList messages; // "%1" = the old folder

    friend void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }
};

class EngineSession : public EngineTest, public ::testing::WithParamInterface<SessionCase>
{
};

// A record counts only for a folder that the updater can have made itself, and that is this
// session's by its own record: a link, a folder others can write, someone else's folder, or one
// that another installation's session took over is neither continued nor emptied. Nor is the
// session of another installation: step one updates the one it runs from. A folder in use stays.
TEST_P(EngineSession, ContinuesOrClearsThePreviousSession)
{
    const SessionCase &c = GetParam();
    const QString old = tmp("halvoric_temp_5");
    QString recorded = old;
    if (c.folder != NoFolder) {
        writeFile(old + "/downloaded", "kept by the session");
        ::chmod(QFile::encodeName(old).constData(), 0700);
    }
    if (c.folder == LinkToOwnFolder) {
        recorded = tmp("planted");
        ASSERT_TRUE(QFile::link(old, recorded));
    }
    if (c.folder == WritableByOthers)
        ::chmod(QFile::encodeName(old).constData(), 0777);
    if (c.folder == OtherOwner && ::chown(QFile::encodeName(old).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    writeFile(appDir + "/update.ini", "[Channel]\nbeta=true\n");
    const QString recordedInstall =
        c.folder == OwnFolderOfAnotherInstallation ? root + "/install" : appDir;
    QDir().mkpath(recordedInstall);
    if (c.recordVersion) {
        ASSERT_TRUE(
            UpdateIniData::modify(c.recordVersion, recorded, recordedInstall, "update_linux_x86"));
    }
    // The folder's own record, as the step one that made it wrote it (behind a link, the folder
    // is not what the record names).
    if (c.folder != NoFolder && c.folder != ReusedWithoutARecordYet &&
        c.folder != LinkToOwnFolder) {
        const QString owner =
            c.folder == ReusedByAnotherInstallation ? root + "/other" : recordedInstall;
        ASSERT_TRUE(UpdateIniData::writeTempIni(old, c.recordVersion, recorded, owner));
    }
    QProcess running;
    if (c.folder == InUse) {
        ASSERT_TRUE(QFile::copy("/bin/sleep", old + "/update"));
        running.start(old + "/update", {"60"});
        ASSERT_TRUE(running.waitForStarted());
    }

    UpdateEngine engine(&config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());
    running.kill();
    running.waitForFinished();

    EXPECT_EQ(engine.m_State, POST_INIT);
    EXPECT_TRUE(engine.isActive());
    QStringList expected;
    for (const QString &m : c.messages)
        expected << QString(m).replace("%1", recorded);
    EXPECT_EQ(texts(messages), expected);
    EXPECT_EQ(config.installDir, appDir);
    if (c.continued) {
        EXPECT_EQ(config.tempDir, recorded);
    } else {
        // The name of a folder that stays is not taken again.
        EXPECT_EQ(config.tempDir, tmp("halvoric_temp_0"));
        // A fresh session folder is private to the user.
        EXPECT_EQ(QFileInfo(config.tempDir).permissions() & QFile::Permissions(0x0077), 0);
    }
    if (c.folder != NoFolder) {
        EXPECT_EQ(QFileInfo::exists(old), !c.oldFolderEmptied);
        if (!c.oldFolderEmptied) {
            EXPECT_EQ(readFile(old + "/downloaded"), "kept by the session");
        }
    }
    // Clearing another version's session deletes its update.ini with everything in it.
    QSettings ini(appDir + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.contains("Channel/beta"), !c.recordCleared);
    EXPECT_EQ(ini.value("current/version").toInt(), 7);
    EXPECT_EQ(ini.value("current/dir").toString(), config.tempDir);
    EXPECT_EQ(ini.value("current/hv3dir").toString(), config.installDir);
    EXPECT_EQ(ini.value("current/type").toString(), "update_linux_x86");
    // The session folder holds its own record from the start.
    QSettings own(config.tempDir + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(own.value("current/version").toInt(), 7);
    EXPECT_EQ(own.value("current/dir").toString(), config.tempDir);
    EXPECT_EQ(own.value("current/hv3dir").toString(), config.installDir);
}

// clang-format off
const SessionCase sessionCases[] = {
    {"NoRecord", 0, NoFolder, false, false, false, {}},
    {"SameVersion", 7, OwnFolder, true, false, false, {"Previous update session for v. 7 found"}},
    {"OtherVersion", 6, OwnFolder, false, true, true,
     {"Cleanup previous session (v. 6, %1) files...", "Ok"}},
    {"FolderGone", 7, NoFolder, false, false, false, {}},
    {"LinkedFolder", 7, LinkToOwnFolder, false, false, false, {}},
    {"LinkedFolderOfOtherVersion", 6, LinkToOwnFolder, false, false, false, {}},
    {"FolderWritableByOthers", 7, WritableByOthers, false, false, false, {}},
    {"FolderOfAnotherUser", 7, OtherOwner, false, false, false, {}},
    {"SameVersionOfAnotherInstallation", 7, OwnFolderOfAnotherInstallation, false, false, false, {}},
    {"OtherVersionOfAnotherInstallation", 6, OwnFolderOfAnotherInstallation, false, false, false,
     {}},
    {"SameVersionReusedByAnotherInstallation", 7, ReusedByAnotherInstallation, false, false, false,
     {}},
    {"OtherVersionReusedByAnotherInstallation", 6, ReusedByAnotherInstallation, false, false,
     false, {}},
    {"SameVersionReusedWithoutARecordYet", 7, ReusedWithoutARecordYet, false, false, false, {}},
    {"OtherVersionReusedWithoutARecordYet", 6, ReusedWithoutARecordYet, false, false, false, {}},
    {"OtherVersionInUse", 6, InUse, false, false, true,
     {"Cleanup previous session (v. 6, %1) files...", "Failed to remove directory"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, EngineSession, ::testing::ValuesIn(sessionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, AnUnwritableSessionRecordKeepsTheEngineFromStarting)
{
    QDir().mkpath(appDir + "/update.ini");
    UpdateEngine engine(&config, nullptr);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(texts(errors), QStringList{"Failed to write update.ini. The updater does not seem to "
                                         "have the required write permissions."});
    EXPECT_EQ(engine.m_State, PRE_INIT);
    EXPECT_FALSE(engine.isActive());
    // Nothing runs, so a cancel has nothing to do.
    engine.cancelUpdate();
    EXPECT_EQ(engine.m_State, PRE_INIT);
}

// ---------------------------------------------------------------- abandoned sessions

// What a session folder left in the temporary folder is, or what runs from it.
enum class Left
{
    ByAFailedStepTwo,
    AsTheCurrentSession,
    ForAnotherInstallation,
    WithARecordOfAnotherFolder,
    WithoutARecord,
    WithAProgramRunning,
    WithACommandWorkingInIt,
    WithAScriptThatChangedDirectory,
    WithAFileHeldOpen,
    WithALibraryLoadedFromIt,
    AsALinkToAnOwnFolder,
    WritableByOthers,
    WithItsRecordALink,
    ByAnotherUser,
};

struct AbandonedCase
{
    const char *name;
    Left left;
    bool removed;

    friend void PrintTo(const AbandonedCase &c, std::ostream *os) { *os << c.name; }
};

class EngineAbandonedSession : public EngineTest,
                               public ::testing::WithParamInterface<AbandonedCase>
{
};

// A step two that failed or was killed leaves its folder and nothing continues it: only this
// user's own folder whose record names this installation and the folder itself goes, and only
// while nothing runs from it and it is not the current session's.
TEST_P(EngineAbandonedSession, OnlyTheUsersOwnIdleFolderOfThisInstallationIsRemoved)
{
    const AbandonedCase &c = GetParam();
    const QString install = root + "/install";
    const QString other = root + "/other";
    QDir().mkpath(other);
    const QString folder = tmp("halvoric_temp_3");
    const QString real = c.left == Left::AsALinkToAnOwnFolder ? root + "/elsewhere" : folder;
    writeFile(real + "/level.dat", "downloaded");
    ::chmod(QFile::encodeName(real).constData(), c.left == Left::WritableByOthers ? 0777 : 0700);
    if (c.left == Left::AsALinkToAnOwnFolder) {
        ASSERT_TRUE(QFile::link(real, folder));
    }
    const QString recordedDir = c.left == Left::WithARecordOfAnotherFolder ? other : folder;
    const QString recordedInstall = c.left == Left::ForAnotherInstallation ? other : install;
    const QByteArray record = "[current]\nversion=7\ndir=" + recordedDir.toUtf8() +
                              "\nhv3dir=" + recordedInstall.toUtf8() + "\ntype=client_linux_x86\n";
    if (c.left == Left::WithItsRecordALink) {
        writeFile(other + "/update.ini", record);
        ASSERT_TRUE(QFile::link(other + "/update.ini", real + "/update.ini"));
    } else if (c.left != Left::WithoutARecord) {
        writeFile(real + "/update.ini", record);
    }
    if (c.left == Left::ByAnotherUser &&
        ::chown(QFile::encodeName(real).constData(), 65534, 65534) != 0) {
        GTEST_SKIP() << "giving a folder away needs root";
    }
    QProcess running;
    if (c.left == Left::WithAProgramRunning) {
        ASSERT_TRUE(QFile::copy("/bin/sleep", real + "/update"));
        running.start(real + "/update", {"60"});
        ASSERT_TRUE(running.waitForStarted());
    }
    if (c.left == Left::WithACommandWorkingInIt) {
        // As step two starts an install command: by its path, in the session folder. A script
        // runs as its shell, and what it starts next need not be in the folder at all.
        writeFile(real + "/postinstall.sh", "#!/bin/sh\nexec sleep 60\n");
        ::chmod(QFile::encodeName(real + "/postinstall.sh").constData(), 0700);
        running.setWorkingDirectory(real);
        running.start(real + "/postinstall.sh", QStringList());
        ASSERT_TRUE(running.waitForStarted());
    }

    // Each of these uses the folder without running a program from it or working in it, once
    // it is where the condition says.
    std::function<bool()> ready = [] { return true; };
    const auto procEntry = [&running](const char *entry) {
        return readFile(QString("/proc/%1/%2").arg(running.processId()).arg(entry));
    };
    if (c.left == Left::WithAScriptThatChangedDirectory) {
        // The shell that runs a script holds it open, wherever the script goes.
        writeFile(real + "/postinstall.sh", "#!/bin/sh\ncd /\nsleep 60\nexit 0\n");
        ::chmod(QFile::encodeName(real + "/postinstall.sh").constData(), 0700);
        running.setWorkingDirectory(real);
        running.start(real + "/postinstall.sh", QStringList());
        ready = [&running] {
            return QFileInfo(QString("/proc/%1/cwd").arg(running.processId())).symLinkTarget() ==
                   "/";
        };
    }
    if (c.left == Left::WithAFileHeldOpen) {
        running.setWorkingDirectory("/");
        running.start("/bin/sh", {"-c", "exec sleep 60 < \"$0\"", real + "/level.dat"});
        ready = [&] { return procEntry("comm") == "sleep\n"; };
    }
    if (c.left == Left::WithALibraryLoadedFromIt) {
        ASSERT_TRUE(QFile::copy("/lib/x86_64-linux-gnu/libz.so.1", real + "/libz.so.1"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", real + "/libz.so.1");
        running.setProcessEnvironment(env);
        running.setWorkingDirectory("/");
        running.start("/bin/sleep", {"60"});
        ready = [&] { return procEntry("maps").contains(QFile::encodeName(real + "/libz.so.1")); };
    }
    if (running.state() != QProcess::NotRunning) {
        ASSERT_TRUE(running.waitForStarted());
    }
    ASSERT_TRUE(waitUntil(ready));

    UpdateEngine::removeAbandonedSessions(
        install, c.left == Left::AsTheCurrentSession ? folder : tmp("halvoric_temp_0"));

    EXPECT_EQ(QFileInfo::exists(folder), !c.removed);
    EXPECT_EQ(QFileInfo::exists(real + "/level.dat"), !c.removed);
    running.kill();
    running.waitForFinished();
}

const AbandonedCase abandonedCases[] = {
    {"ByAFailedStepTwo", Left::ByAFailedStepTwo, true},
    {"AsTheCurrentSession", Left::AsTheCurrentSession, false},
    {"ForAnotherInstallation", Left::ForAnotherInstallation, false},
    {"WithARecordOfAnotherFolder", Left::WithARecordOfAnotherFolder, false},
    {"WithoutARecord", Left::WithoutARecord, false},
    {"WithAProgramRunning", Left::WithAProgramRunning, false},
    {"WithACommandWorkingInIt", Left::WithACommandWorkingInIt, false},
    {"WithAScriptThatChangedDirectory", Left::WithAScriptThatChangedDirectory, false},
    {"WithAFileHeldOpen", Left::WithAFileHeldOpen, false},
    {"WithALibraryLoadedFromIt", Left::WithALibraryLoadedFromIt, false},
    {"AsALinkToAnOwnFolder", Left::AsALinkToAnOwnFolder, false},
    {"WritableByOthers", Left::WritableByOthers, false},
    {"WithItsRecordALink", Left::WithItsRecordALink, false},
    {"ByAnotherUser", Left::ByAnotherUser, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineAbandonedSession, ::testing::ValuesIn(abandonedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the removal cannot look into every process, what it cannot see may still use a folder.
enum class Blind
{
    Nothing,              // it sees every process: the idle folder goes
    ProcUnreadable,       // /proc shows nothing
    CommandOfAnotherUser, // an install command of the session runs as another user, works in
                          // the folder and holds the session's lock it was started with
    NoLocks,              // the folders' file system has no locks: nothing can hold one
};

struct BlindCase
{
    const char *name;
    Blind blind;
    bool removed;

    friend void PrintTo(const BlindCase &c, std::ostream *os) { *os << c.name; }
};

class EngineBlindRemoval : public EngineTest, public ::testing::WithParamInterface<BlindCase>
{
};

// The removal runs in a process of its own (sweep_probe), as this test's user or as another
// one, in a mount namespace of its own where /proc is made empty.
TEST_P(EngineBlindRemoval, KeepsWhatItCannotSeeToBeIdle)
{
    const BlindCase &c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: to act as other users and to hide /proc";
    const uid_t user = c.blind == Blind::CommandOfAnotherUser ? 65533 : 0;
    const QString install = root + "/install";
    const QString folder = tmp("halvoric_temp_3");
    writeFile(folder + "/level.dat", "downloaded");
    writeFile(folder + "/update.ini", "[current]\nversion=7\ndir=" + folder.toUtf8() + "\nhv3dir=" +
                                          install.toUtf8() + "\ntype=client_linux_x86\n");
    QDir().mkpath(install);
    // A temporary folder shared as the system's is; the session folder is the user's own.
    ::chmod(QFile::encodeName(root).constData(), 0711);
    ::chmod(QFile::encodeName(tmp("")).constData(), 01777);
    ::chmod(QFile::encodeName(folder).constData(), 0711);
    for (const QString &path : {folder, folder + "/update.ini", folder + "/level.dat"})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), user, user), 0);

    QProcess command;
    if (c.blind == Blind::CommandOfAnotherUser) {
        // Holds the session's lock as an install command does, and works in the folder.
        command.start("/bin/sh",
                      {"-c",
                       "exec 9<\"$0\" && flock -s 9 && exec setpriv --reuid=65534 --regid=65534 "
                       "--clear-groups sh -c 'cd \"$0\" && exec sleep 60' \"$0\"",
                       folder});
        ASSERT_TRUE(command.waitForStarted());
        ASSERT_TRUE(waitUntil([&] {
            return QFileInfo(QString("/proc/%1/cwd").arg(command.processId())).symLinkTarget() ==
                   folder;
        }));
    }
    QStringList sweep{SWEEP_PROBE, install, tmp("halvoric_temp_0")};
    if (c.blind == Blind::ProcUnreadable)
        sweep = QStringList{"unshare",
                            "--mount",
                            "--propagation",
                            "private",
                            "sh",
                            "-c",
                            "mount -t tmpfs none /proc && exec \"$0\" \"$@\""} +
                sweep;
    if (c.blind == Blind::NoLocks)
        sweep = QStringList{"env", QString("LD_PRELOAD=") + NO_FLOCK} + sweep;
    if (user != 0)
        sweep = QStringList{"setpriv", QString("--reuid=%1").arg(user),
                            QString("--regid=%1").arg(user), "--clear-groups"} +
                sweep;
    QProcess sweeper;
    sweeper.setProcessChannelMode(QProcess::ForwardedChannels);
    sweeper.start(sweep.takeFirst(), sweep);
    ASSERT_TRUE(sweeper.waitForFinished(60000));

    EXPECT_EQ(sweeper.exitCode(), 0);
    EXPECT_EQ(QFileInfo::exists(folder + "/level.dat"), !c.removed);
    command.kill();
    command.waitForFinished();
}

const BlindCase blindCases[] = {
    {"Nothing", Blind::Nothing, true},
    {"ProcUnreadable", Blind::ProcUnreadable, false},
    {"CommandOfAnotherUser", Blind::CommandOfAnotherUser, false},
    {"NoLocks", Blind::NoLocks, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineBlindRemoval, ::testing::ValuesIn(blindCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A step one after a failed step two finds no record in its own folder and starts afresh; the
// failed session's folder goes first, so that its name is free for the new one.
TEST_F(EngineTest, AFreshSessionRemovesTheFolderAFailedStepTwoLeft)
{
    const QString failed = tmp("halvoric_temp_0");
    writeFile(failed + "/level.dat", "downloaded");
    writeFile(failed + "/update.ini", "[current]\nversion=7\ndir=" + failed.toUtf8() + "\nhv3dir=" +
                                          appDir.toUtf8() + "\ntype=client_linux_x86\n");
    ::chmod(QFile::encodeName(failed).constData(), 0700);

    UpdateEngine engine(&config, nullptr);
    ASSERT_TRUE(engine.initialize());

    EXPECT_EQ(config.tempDir, failed);
    EXPECT_FALSE(QFileInfo::exists(failed + "/level.dat"));
}

// While a process that this updater cannot see as one of its user's holds the installation (a
// neighbour, or an updater in a sandbox of its own), an update of it may run out of sight: its
// session folder would look idle, so none is removed.
TEST_F(EngineTest, NoFolderIsRemovedWhileTheInstallationIsHeldUnseen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hold a lock as another user";
    const ForeignLock neighbour(appDir);
    ASSERT_TRUE(neighbour.holding());
    ASSERT_EQ(InstallationLock::take(appDir), InstallationLock::HeldByOther);
    const QString left = tmp("halvoric_temp_0");
    writeFile(left + "/update.ini", "[current]\nversion=7\ndir=" + left.toUtf8() + "\nhv3dir=" +
                                        appDir.toUtf8() + "\ntype=client_linux_x86\n");
    ::chmod(QFile::encodeName(left).constData(), 0700);

    UpdateEngine engine(&config, nullptr);
    const bool initialized = engine.initialize();
    InstallationLock::release();

    ASSERT_TRUE(initialized);
    EXPECT_TRUE(QFileInfo::exists(left + "/update.ini"));
    EXPECT_EQ(config.tempDir, tmp("halvoric_temp_1"));
}

// A moved installation takes its session record along, which names the folder it was moved
// from: the session is not continued (it would update the old place), and once idle its folder
// goes, which nothing else would ever remove. Unless the folder's name has come to be another
// installation's since (the temporary folder was cleared): that session's update may be filling
// it.
struct MovedCase
{
    const char *name;
    const char *folderRecordFor; // the installation the folder's own record names; "" for none
    bool removed;

    friend void PrintTo(const MovedCase &c, std::ostream *os) { *os << c.name; }
};

class EngineMovedInstallation : public EngineTest, public ::testing::WithParamInterface<MovedCase>
{
};

TEST_P(EngineMovedInstallation, ItsSessionGoesOnceIdleAndOnlyItsOwn)
{
    const MovedCase &c = GetParam();
    const QString left = tmp("halvoric_temp_5");
    writeFile(left + "/level.dat", "downloaded");
    ::chmod(QFile::encodeName(left).constData(), 0700);
    ASSERT_TRUE(UpdateIniData::modify(7, left, root + "/moved-from", "update_linux_x86"));
    QDir().mkpath(root + "/other");
    if (*c.folderRecordFor) {
        ASSERT_TRUE(UpdateIniData::writeTempIni(left, 7, left, root + "/" + c.folderRecordFor));
    }

    UpdateEngine engine(&config, nullptr);
    ASSERT_TRUE(engine.initialize());

    EXPECT_EQ(config.installDir, appDir);
    EXPECT_EQ(config.tempDir, tmp("halvoric_temp_0"));
    EXPECT_EQ(QFileInfo::exists(left + "/level.dat"), !c.removed);
    EXPECT_EQ(QFileInfo::exists(left), !c.removed);
}

const MovedCase movedCases[] = {
    {"ItsOwnSession", "moved-from", true},
    {"ReusedByAnotherInstallation", "other", false},
    {"ReusedWithoutARecordYet", "", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineMovedInstallation, ::testing::ValuesIn(movedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A process that still works in a session folder removed under it shows that folder as
// "PATH (deleted)": a later folder of the same name is not in use for it.
TEST_F(EngineTest, AProcessInAnEarlierFolderOfTheSameNameKeepsNoLaterOne)
{
    const QString install = root + "/install";
    QDir().mkpath(install);
    const QString folder = tmp("halvoric_temp_3");
    QDir().mkpath(folder);
    QProcess earlier;
    earlier.setWorkingDirectory(folder);
    earlier.start("/bin/sleep", {"60"});
    ASSERT_TRUE(earlier.waitForStarted());
    ASSERT_TRUE(QDir(folder).removeRecursively());
    writeFile(folder + "/level.dat", "downloaded");
    writeFile(folder + "/update.ini", "[current]\nversion=7\ndir=" + folder.toUtf8() + "\nhv3dir=" +
                                          install.toUtf8() + "\ntype=client_linux_x86\n");
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    UpdateEngine::removeAbandonedSessions(install, tmp("halvoric_temp_0"));

    EXPECT_FALSE(QFileInfo::exists(folder));
    earlier.kill();
    earlier.waitForFinished();
}

// A removal cut short, here by a link that stays, leaves the folder with its record: the next
// start still knows it as this installation's and finishes it once it can. Without the record
// it would stay for good.
struct CutShortCase
{
    const char *name;
    const char *link;
    bool byCleanup; // step two's own clean-up at the end of its run, else the next start's sweep

    friend void PrintTo(const CutShortCase &c, std::ostream *os) { *os << c.name; }
};

class EngineRemovalCutShort : public EngineTest, public ::testing::WithParamInterface<CutShortCase>
{
};

TEST_P(EngineRemovalCutShort, KeepsTheRecordUntilNothingElseIsLeft)
{
    const CutShortCase &c = GetParam();
    const QString folder = tmp("halvoric_temp_3");
    writeFile(folder + "/data/level.dat", "downloaded");
    writeFile(folder + "/update.ini", "[current]\nversion=7\ndir=" + folder.toUtf8() + "\nhv3dir=" +
                                          appDir.toUtf8() + "\ntype=client_linux_x86\n");
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    QDir().mkpath(root + "/elsewhere");
    ASSERT_TRUE(QFile::link(root + "/elsewhere", folder + "/" + c.link));

    if (c.byCleanup) {
        setAppDirPathForTests(folder);
        config.isClientUpdate = true;
        UpdateEngine(&config, nullptr).cleanup();
    } else {
        UpdateEngine::removeAbandonedSessions(appDir, tmp("halvoric_temp_0"));
    }

    EXPECT_TRUE(QFileInfo::exists(folder + "/update.ini"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/data/level.dat"));
}

const CutShortCase cutShortCases[] = {
    {"SweepWithALinkInTheFolder", "aaa.link", false},
    {"SweepWithALinkInASubFolder", "data/zzz.link", false},
    {"CleanupWithALinkInTheFolder", "aaa.link", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineRemovalCutShort, ::testing::ValuesIn(cutShortCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- folder removal

TEST_F(EngineTest, RemovingAFoldersContentsNeverFollowsOrRemovesALink)
{
    const QString dir = root + "/session";
    writeFile(dir + "/file", "f");
    writeFile(dir + "/.hidden", "h");
    writeFile(dir + "/sub/deeper/file", "f");
    writeFile(dir + "/linked/holder/keep", "k");
    writeFile(root + "/elsewhere/precious", "p");
    ASSERT_TRUE(QFile::link(root + "/elsewhere", dir + "/linked/holder/to-elsewhere"));
    ASSERT_TRUE(QFile::link(root + "/elsewhere/precious", dir + "/to-precious"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600), 0);

    UpdateEngine::removeDirectoryContents(dir);

    EXPECT_EQ(folderDigest(dir).keys(), (QStringList{"linked", "linked/holder",
                                                     "linked/holder/to-elsewhere", "to-precious"}));
    EXPECT_EQ(readFile(root + "/elsewhere/precious"), "p");
}

// ---------------------------------------------------------------- housekeeping

TEST_F(EngineTest, HousekeepingRemovesOldCopiesAndQt4Libraries)
{
    const struct
    {
        const char *name;
        bool removedAsOld;
        bool removedAsQt4;
    } cases[] = {
        {"_old_update", true, false},        {"_old_libQt5Core.so.5", true, false},
        {"_old_libQtGui.so.4", true, false}, {"_old_libsqlite.so", true, false},
        {"_old_libqjpeg.so", true, false},   {"libQtGui.so.4", false, true},
        {"libQtSql.so.4", false, true},      {"update", false, false},
        {"libQt5Core.so.5", false, false},   {"_old_libQt5Widgets.so.5", false, false},
        {"_old_update.sh", false, false},    {"old_update", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool qt4 : {false, true}) {
            writeFile(appDir + "/" + c.name, "x");
            if (qt4)
                UpdateEngine::removeQt4Files(appDir);
            else
                UpdateEngine::removeOldFiles(appDir);
            EXPECT_EQ(QFileInfo::exists(appDir + "/" + c.name),
                      !(qt4 ? c.removedAsQt4 : c.removedAsOld));
            QFile::remove(appDir + "/" + c.name);
        }
    }
    // The Qt 4 names are removed only directly: their "_old_" copies are the other list's.
    writeFile(appDir + "/old/libQtGui.so.4", "x");
    UpdateEngine::removeQt4Files(appDir + "/old");
    UpdateEngine::removeOldFiles(appDir + "/old");
    EXPECT_FALSE(QFileInfo::exists(appDir + "/old/libQtGui.so.4"));
    writeFile(appDir + "/imageformats/libQtGui.so.4", "x");
    UpdateEngine::removeOldFiles(appDir + "/imageformats");
    EXPECT_TRUE(QFileInfo::exists(appDir + "/imageformats/libQtGui.so.4"));
}

// ---------------------------------------------------------------- banner picture

class EngineBanner : public EngineTest
{
public:
    void SetUp() override
    {
        EngineTest::SetUp();
        auto route = [this](const QByteArray &path, int size, bool withLength) {
            HttpResponse response;
            response.body = QByteArray(size, 'b');
            response.sendContentLength = withLength;
            server.route(path, response);
        };
        route("/limit.jpg", 270000, true);
        route("/over.jpg", 270001, true);
        route("/unannounced.jpg", 300000, false);
        route("/small.jpg", 10, false);
    }

    // The picture the engine hands on for a banner URL, "<none>" when it drops it.
    QByteArray fetch(const QString &url)
    {
        UpdateEngine engine(&config, nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        const int before = server.requests().size();
        engine.onBannerFound(url, "http://click.test.invalid/a?b=c");
        waitUntil([&] { return !engine.p_BannerReply; });
        if (found.isEmpty())
            return server.requests().size() == before ? "<not requested>" : "<none>";
        EXPECT_EQ(found.at(0).at(1).toString(), "http://click.test.invalid/a?b=c");
        return found.at(0).at(0).toByteArray();
    }

    LoopbackHttpServer server;
};

TEST_F(EngineBanner, APictureAnnouncedOrSentAbove270000BytesIsDropped)
{
    EXPECT_EQ(fetch(server.baseUrl() + "/limit.jpg"), QByteArray(270000, 'b'));
    EXPECT_EQ(fetch(server.baseUrl() + "/small.jpg"), QByteArray(10, 'b'));
    EXPECT_EQ(fetch(server.baseUrl() + "/over.jpg"), "<none>");
    EXPECT_EQ(fetch(server.baseUrl() + "/unannounced.jpg"), "<none>");
    // An error page is handed on as it is; the window finds it is no picture.
    EXPECT_EQ(fetch(server.baseUrl() + "/missing.jpg"),
              "<html><body><h1>404 Not Found</h1></body></html>");
}

TEST_F(EngineBanner, OnlyHttpPicturesAreFetched)
{
    writeFile(root + "/local.jpg", "local");
    EXPECT_EQ(fetch("file://" + root + "/local.jpg"), "<not requested>");
    EXPECT_EQ(fetch("http://[broken"), "<not requested>");
}

TEST_F(EngineBanner, ASecondAnswerWhileAPictureIsComingIsIgnored)
{
    HttpResponse stalled;
    stalled.body = "pic";
    stalled.stallAfter = 1;
    server.route("/first.jpg", stalled);
    UpdateEngine engine(&config, nullptr);
    engine.onBannerFound(server.baseUrl() + "/first.jpg", "first");
    QNetworkReply *first = engine.p_BannerReply;
    engine.onBannerFound(server.baseUrl() + "/small.jpg", "second");
    EXPECT_EQ(engine.p_BannerReply, first);
    EXPECT_EQ(engine.bannerClickUrl, "first");
}

} // namespace
