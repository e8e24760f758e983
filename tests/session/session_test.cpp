// Whole update runs, driven headless through the engine against a loopback server that serves
// releases built with the vendor's tools.
#include "fixtures.h"
#include "loopbackhttpserver.h"
#include "maintaskspecification.h"
#include "release.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QRegularExpression>
#include <QSettings>

#include <sys/stat.h>

using namespace hv3test;

namespace {

// Owner read, write and execute, plus read and execute for group and others. Installed executables
// are compared against this after masking with 0x7077, which keeps the owner, group and other bits
// and drops Qt's user bits, since those depend on who runs the test.
const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther;

// What one run of the engine showed.
struct RunLog
{
    bool finished = false;
    bool canceled = false;
    QStringList messages;
    QStringList errors;
    // These are only the requests made during this run, because run() skips the ones the server
    // had logged before it started.
    QStringList requests;     // server paths asked for during the run
    QStringList stepProgress; // the relayed progress when each step of the main task ended
    // run() trims this to its last two entries, so tests compare the final downloadProgress report
    // and the signal that ended the run.
    QStringList tail;         // the engine's last signals
    // Each updateProgress overwrites this value, so stepProgress samples whatever value was
    // current when a step finished.
    QString lastProgress;
};

// Four decimals make progress comparable as exact strings and hide floating-point noise; for
// example, 0.15 becomes "0.1500".
QString shown(qreal value)
{
    return QString::number(value, 'f', 4);
}

// Builds a hook script that appends the label and the current data/a.txt to the file named by
// HV3_TEST_LOG. ${1#--} strips a leading "--" from the first argument, which leaves the folder the
// hook was given.
QByteArray script(const char *label)
{
    // Shows which a.txt the command saw: the installed files are replaced between the two.
    return QByteArray("#!/bin/sh\nprintf '") + label +
           " %s\\n' \"$(cat \"${1#--}/data/a.txt\")\" >> \"$HV3_TEST_LOG\"\n";
}

// A variant (1 or 2) of an executable fixture.
QByteArray fixture(const char *name, int variant)
{
    return readFile(QString::fromStdString(fixtures::path(name, variant)));
}

// The client release of the step-two tests and what it makes of the installation: its changed
// executables travel as ensemble patches.
struct ClientRelease
{
    // Both executables carry variant 1 as patchedFrom, which matches what installOld writes, so
    // they are fetched as ._patch_ files. The runscript's content equals the installed copy's, and
    // the tests expect it never to be requested.
    QList<ReleaseFile> files = {
        {"base", "hv3client_linux_x86", fixture("elf32_x86", 2), Payload::Lzma2, QString(),
         fixture("elf32_x86", 1)},
        {"base", "fault_upload", fixture("elf32_thumb", 2), Payload::Gzip, QString(),
         fixture("elf32_thumb", 1)},
        {"base", "hv3client_runscript.sh", "#!/bin/sh\nunchanged\n", Payload::Plain},
        {"base", "data/a.txt", "new a", Payload::Plain},
        {"base", "data/b.txt", "new b", Payload::Gzip},
        {"libs", "lib/libfoo.so.1", "new foo", Payload::Gzip},
        {"libs", "lib/libbar.so.1", "brand new bar", Payload::Lzma2},
        {"libs", "plugins/new/p.so", "new plugin", Payload::Plain},
        {"hooks", "hooks/post.sh", script("post"), Payload::Plain},
        {"hooks", "hooks/pre.sh", script("pre"), Payload::Plain},
    };

    // Writes the installation that step two starts from: variant-1 executables, the unchanged
    // runscript, old data and an old library, two obsolete entries for the delete group, and a
    // user file that the release never names.
    static void installOld(ScratchTest &t)
    {
        writeFile(t.inst("hv3client_linux_x86"), fixture("elf32_x86", 1));
        writeFile(t.inst("fault_upload"), fixture("elf32_thumb", 1));
        writeFile(t.inst("hv3client_runscript.sh"), "#!/bin/sh\nunchanged\n");
        writeFile(t.inst("data/a.txt"), "old a");
        writeFile(t.inst("data/b.txt"), "old b");
        writeFile(t.inst("lib/libfoo.so.1"), "old foo");
        writeFile(t.inst("old/obsolete.txt"), "obsolete");
        writeFile(t.inst("olddir/deep/x"), "obsolete tree");
        writeFile(t.inst("keep/user.cfg"), "the user's own");
    }

    // Every file is added first and publish comes last, because publish writes, signs and packs
    // the ini from everything added before it.
    void publish(Release &release) const
    {
        for (const ReleaseFile &file : files)
            release.add(file);
        release.addLine("delete", "old/obsolete.txt=1");
        // With =2 the whole olddir tree is gone afterwards, while =1 on old/obsolete.txt removes
        // only the file and leaves an empty old folder, as installedAfter expects.
        release.addLine("delete", "olddir=2");
        // This line names a path that was never installed, and the run is still expected to
        // finish.
        release.addLine("delete", "not/installed=1");
        release.addLine("preinstall", "hooks/pre.sh=linux32,__HV3_DIR__");
        release.addLine("postinstall", "hooks/post.sh=linux64::linux32,__HV3_DIR__");
        release.publish();
    }

    // Folders map to "dir" and files to the SHA-512 of their content, in the form folderDigest
    // reports. Every release file overrides the old content, the user's file stays, old survives
    // as an empty folder and olddir is absent.
    QMap<QString, QString> installedAfter() const
    {
        QMap<QString, QString> digest{
            {"data", "dir"},    {"hooks", "dir"},
            {"keep", "dir"},    {"keep/user.cfg", sha512("the user's own")},
            {"lib", "dir"},     {"old", "dir"},
            {"plugins", "dir"}, {"plugins/new", "dir"}};
        for (const ReleaseFile &file : files)
            digest[file.path] = sha512(file.content);
        return digest;
    }
};

class SessionTest : public ScratchTest
{
public:
    void SetUp() override
    {
        ScratchTest::SetUp();
        // Serves files below root/server by request path. A path listed in failing, a path
        // containing "..", and anything that is not a regular file all get 404.
        server.setHandler([this](const HttpRequest &request) {
            HttpResponse response;
            const QString path = QString::fromUtf8(request.path);
            const QString file = root + "/server" + path;
            if (failing.contains(path) || path.contains("..") || !QFileInfo(file).isFile())
                response.status = 404;
            else
                response.bodyFile = file;
            return response;
        });
        imageBaseUrl = server.baseUrl() + "/";
        // The hook scripts append to this log, and tests read it to see the order in which the
        // hooks ran and which a.txt each one saw.
        qputenv("HV3_TEST_LOG", QFile::encodeName(root + "/commands.log"));
    }
    // Clears the application folder override, so that no later test runs from this test's session
    // folder.
    void TearDown() override { setAppDirPathForTests(QString()); }

    QString tmp(const QString &rel) const { return root + "/tmp/" + rel; }

    // Step two runs from the session folder that step one made and handed over.
    void prepareStepTwo(int version)
    {
        // The session folder that step one leaves for step two. It is made owner-only and set as
        // the application folder, and it gets an update.ini that points at installDir for the
        // given version and client type.
        const QString session = tmp("halvoric_temp_0");
        ASSERT_TRUE(QDir().mkpath(session));
        ::chmod(QFile::encodeName(session).constData(), 0700);
        setAppDirPathForTests(session);
        ASSERT_TRUE(UpdateIniData::modify(version, session, installDir, "client_linux_x86"));
    }

    // Builds a configuration for the given step and version and records every engine signal into a
    // RunLog. It then starts the update and waits up to 120 seconds for updateFinished or
    // updateCanceled.
    RunLog run(bool clientStep, int version)
    {
        Configuration config;
        config.isClientUpdate = clientStep;
        config.versionNumber = version;
        config.clientType = Configuration::defaultClientType(clientStep);
        // Taken before the run, so that a second run in the same test logs only its own requests.
        const int requestsBefore = server.requests().size();
        RunLog log;
        UpdateEngine engine(&config, nullptr);
        QObject::connect(&engine, &UpdateEngine::message,
                         [&](const QString &m) { log.messages << m; });
        QObject::connect(&engine, &UpdateEngine::error, [&](const QString &e) { log.errors << e; });
        QObject::connect(&engine, &UpdateEngine::updateProgress,
                         [&](qreal done) { log.lastProgress = shown(done); });
        QObject::connect(&engine, &UpdateEngine::downloadProgress,
                         [&](qulonglong done, qulonglong total, qulonglong speed, bool active) {
                             log.tail << QString("downloadProgress(%1, %2, %3, %4)")
                                             .arg(done)
                                             .arg(total)
                                             .arg(speed)
                                             .arg(active ? "true" : "false");
                         });
        QObject::connect(&engine, &UpdateEngine::updateFinished, [&] {
            log.tail << "updateFinished";
            log.finished = true;
        });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] {
            log.tail << "updateCanceled";
            log.canceled = true;
        });
        // A failed initialize returns an empty log, which fails the test's later assertions on
        // finished or canceled as well.
        if (!engine.initialize()) {
            ADD_FAILURE() << "initialize failed";
            return log;
        }
        engine.startUpdate();
        // The per-step connections are made after startUpdate returns, so they record only steps
        // that end after that point. Each one stores the progress value current at that moment.
        for (TaskSpecification *step : engine.mainTask->tasks)
            QObject::connect(step, &TaskSpecification::finished,
                             [&] { log.stepProgress << log.lastProgress; });
        EXPECT_TRUE(waitUntil([&] { return log.finished || log.canceled; }, 120000));
        // Copies out only the requests made since requestsBefore.
        for (int i = requestsBefore; i < server.requests().size(); ++i)
            log.requests << QString::fromUtf8(server.requests()[i].path);
        // Keeps only the last two signals: the final downloadProgress report and the finishing or
        // canceling signal.
        log.tail = log.tail.mid(log.tail.size() - 2);
        return log;
    }

    // The old installation and release 7 of ClientRelease, ready for step two.
    void publishClientRelease()
    {
        // ClientRelease patches both executables from variant 1 to variant 2, so all four fixtures
        // must be present.
        for (const char *name : {"elf32_x86", "elf32_thumb"})
            for (int variant : {1, 2})
                HV3_REQUIRE_FIXTURE(fixtures::path(name, variant));
        ClientRelease::installOld(*this);
        // A step-two (client) release for version 7, written below root/server/7, where the
        // handler serves the /7/ paths.
        release.reset(new Release(root + "/server", 7, true));
        client.publish(*release);
        prepareStepTwo(7);
    }

    LoopbackHttpServer server;
    QSet<QString> failing; // server paths answered with 404
    ClientRelease client;
    // Kept so that tests can read payloads() and iniPath() after publishClientRelease.
    std::unique_ptr<Release> release;
};

TEST_F(SessionTest, StepTwoMakesTheInstallationTheNewRelease)
{
    publishClientRelease();

    const RunLog log = run(true, 7);

    ASSERT_TRUE(log.finished) << log.messages.join("\n").toStdString();
    EXPECT_EQ(log.errors, QStringList());
    // The patched executables too are byte for byte the release's, and were checked as such.
    EXPECT_EQ(folderDigest(installDir), client.installedAfter());
    // Both executables must go through the patch path rather than unpack a full payload.
    EXPECT_TRUE(log.messages.contains("Patching hv3client_linux_x86"));
    EXPECT_TRUE(log.messages.contains("Patching fault_upload"));
    EXPECT_EQ(log.messages.filter("Signature check failed"), QStringList());
    for (const char *name : {"hv3client_linux_x86", "fault_upload", "lib/libfoo.so.1",
                             "lib/libbar.so.1", "plugins/new/p.so"}) {
        SCOPED_TRACE(name);
        // The mask drops Qt's user bits, so only the mode as installed is compared. Patched
        // executables and unpacked libraries alike must end up executable.
        EXPECT_EQ(QFileInfo(inst(name)).permissions() & QFile::Permissions(0x7077), executable);
    }
    // The pre hook ran before the replacement and saw "old a", and the post hook ran after it and
    // saw "new a". Each hook ran exactly once.
    EXPECT_EQ(readFile(root + "/commands.log"), "pre old a\npost new a\n");
    // The session folder, with the update.ini the updater ran with, is gone.
    EXPECT_FALSE(QFileInfo::exists(tmp("halvoric_temp_0")));
    EXPECT_EQ(log.messages.first(), "Previous update session for v. 7 found");
    EXPECT_EQ(log.messages.mid(log.messages.size() - 3),
              (QStringList{"Remove temporary files...", "Temporary files removed.",
                           "Update successfully finished"}));
    // These are the progress values recorded at the end of each of the seven main-task steps. They
    // go above 1, while the last updateProgress is 1.0000, so both are pinned.
    EXPECT_EQ(log.stepProgress,
              (QStringList{"0.1000", "0.1500", "0.5500", "0.6500", "1.0500", "1.1000", "1.2000"}));
    EXPECT_EQ(log.lastProgress, "1.0000");
    EXPECT_EQ(log.tail, (QStringList{"downloadProgress(0, 0, 0, false)", "updateFinished"}));
    // The packed ini and then its signature are fetched first, in that order, before any payload.
    QStringList expectedRequests = {"/7/hv3_client_linux_x86.ini._lzma2_",
                                    "/7/hv3_client_linux_x86.ini.sig"};
    QStringList payloads;
    // The runscript's payload is left out of the expected fetches because the installed copy
    // already matches it.
    for (const QString &payload : release->payloads())
        if (payload != "base/hv3client_runscript.sh")
            payloads << "/7/" + payload;
    EXPECT_EQ(log.requests.mid(0, 2), expectedRequests);
    // Only the set of payload requests is compared, after both lists are sorted, since the order
    // of the payload downloads is not fixed.
    QStringList fetched = log.requests.mid(2);
    fetched.sort();
    payloads.sort();
    EXPECT_EQ(fetched, payloads);
}

// The updater's own folder is the installation; step one builds the next updater beside it.
TEST_F(SessionTest, StepOneBuildsTheNewUpdaterInTheSessionFolder)
{
    HV3_REQUIRE_FIXTURE(fixtures::path("elf32_x86", 1));
    HV3_REQUIRE_FIXTURE(fixtures::path("elf32_x86", 2));
    // Here the installation is the running updater's own folder, so step one has to stage the new
    // updater elsewhere.
    setAppDirPathForTests(installDir);
    writeFile(inst("update"), fixture("elf32_x86", 1));
    // This content equals the release's, so the library is expected not to be downloaded.
    writeFile(inst("lib/libQt5Core.so.5"), "core, unchanged");
    writeFile(inst("lib/libQt5Gui.so.5"), "old gui");
    writeFile(inst("README"), "old readme");
    writeFile(inst("translations/update_de.qm"), "de");
    // Of the two translations, only update_de.qm is expected to be carried into the session
    // folder.
    writeFile(inst("translations/qt_de.qm"), "qt de");
    // An update.ini in the installation, which the step removes at its end.
    writeFile(inst("update.ini"), "[Channel]\nbeta=false\n");
    const QMap<QString, QString> installedBefore = folderDigest(installDir);

    // update is patched from the installed variant 1 to variant 2. The other entries cover an
    // unchanged file, a gzip payload, an LZMA2 payload and a plain one.
    const QList<ReleaseFile> files = {
        {"bin", "update", fixture("elf32_x86", 2), Payload::Lzma2, QString(),
         fixture("elf32_x86", 1)},
        {"bin", "lib/libQt5Core.so.5", "core, unchanged", Payload::Plain},
        {"bin", "lib/libQt5Gui.so.5", "new gui", Payload::Gzip},
        {"bin", "lib/libnew.so", "new library", Payload::Lzma2},
        {"bin", "README", "new readme", Payload::Plain},
    };
    // A step-one release, with clientStep false, so its ini takes the step-one name, not the
    // client's.
    Release release(root + "/server", 7, false);
    for (const ReleaseFile &file : files)
        release.add(file);
    release.publish();

    const RunLog log = run(false, 7);

    ASSERT_TRUE(log.finished) << log.messages.join("\n").toStdString();
    const QString session = tmp("halvoric_temp_0");
    for (const ReleaseFile &file : files)
        EXPECT_EQ(readFile(session + "/" + file.path), file.content) << file.path.toStdString();
    EXPECT_EQ(QFileInfo(session + "/update").permissions() & QFile::Permissions(0x7077),
              executable);
    // The session's update.ini hands step two only a [current] group, which names the type, the
    // version, the session folder and the installation.
    QSettings handedOver(session + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(handedOver.childGroups(), QStringList{"current"});
    EXPECT_EQ(handedOver.value("current/type").toString(), "client_linux_x86");
    EXPECT_EQ(handedOver.value("current/version").toInt(), 7);
    EXPECT_EQ(handedOver.value("current/dir").toString(), session);
    EXPECT_EQ(handedOver.value("current/hv3dir").toString(), installDir);
    EXPECT_EQ(readFile(session + "/translations/update_de.qm"), "de");
    EXPECT_FALSE(QFileInfo::exists(session + "/translations/qt_de.qm"));
    // The installation is untouched but for its update.ini, which the end of the step removes.
    QMap<QString, QString> installedAfter = installedBefore;
    installedAfter.remove("update.ini");
    EXPECT_EQ(folderDigest(installDir), installedAfter);
    EXPECT_EQ(log.requests.contains("/7/bin/lib/libQt5Core.so.5"), false);
    // The new updater was patched from the running one, not unpacked from its whole payload.
    EXPECT_TRUE(log.messages.contains("Patching update"));
    EXPECT_TRUE(log.requests.contains("/7/bin/update._patch_"));
    EXPECT_FALSE(log.requests.contains("/7/bin/update._lzma2_"));
    EXPECT_EQ(log.messages.mid(log.messages.size() - 2),
              (QStringList{"Removed temporary update.ini", "Update successfully finished"}));
    EXPECT_EQ(log.stepProgress,
              (QStringList{"0.1000", "0.1500", "0.5500", "0.6500", "1.0500", "1.1500"}));
    EXPECT_EQ(log.lastProgress, "1.0000");
    EXPECT_EQ(log.tail, (QStringList{"downloadProgress(0, 0, 0, false)", "updateFinished"}));
}

TEST_F(SessionTest, AFailedRunIsContinuedByTheNextRunOfTheSameVersion)
{
    publishClientRelease();
    // One download at a time, so the failing one (listed last) is the only one missing.
    writeFile(tmp("halvoric_temp_0/update.ini"),
              readFile(tmp("halvoric_temp_0/update.ini")) + "[update]\nstreams=1\n");
    // A snapshot taken after setup, used to show that the failed run installed nothing.
    const QMap<QString, QString> installedBefore = folderDigest(installDir);
    // The plugin is the last file of ClientRelease, so with one stream every other payload has
    // been fetched before this one fails.
    failing << "/7/libs/plugins/new/p.so";

    const RunLog failed = run(true, 7);
    ASSERT_TRUE(failed.canceled);
    // A failed download cancels the run, but it is not reported as the user's abort.
    EXPECT_FALSE(failed.messages.contains("User aborted update"));
    EXPECT_TRUE(failed.messages.contains("Unable to download libs/plugins/new/p.so"))
        << failed.messages.join("\n").toStdString();
    EXPECT_EQ(folderDigest(installDir), installedBefore);
    EXPECT_EQ(failed.tail, (QStringList{"downloadProgress(0, 0, 0, false)", "updateCanceled"}));

    failing.clear();
    // The same version runs again, so the session folder left by the failed run is picked up.
    const RunLog resumed = run(true, 7);
    ASSERT_TRUE(resumed.finished) << resumed.messages.join("\n").toStdString();
    EXPECT_EQ(resumed.messages.first(), "Previous update session for v. 7 found");
    // Only the missing payload is fetched. The ini, its signature and every payload that had
    // already arrived are taken from the session folder.
    EXPECT_EQ(resumed.requests, QStringList{"/7/libs/plugins/new/p.so"});
    EXPECT_EQ(folderDigest(installDir), client.installedAfter());
}

TEST_F(SessionTest, ARunOfAnotherVersionClearsTheOldSession)
{
    // The installation is the updater's folder, and the step-one releases for versions 7 and 8
    // differ in whether they contain zz/only-in-7.
    setAppDirPathForTests(installDir);
    writeFile(inst("update"), "old updater");
    Release v7(root + "/server", 7, false);
    v7.add({"bin", "update", "updater 7", Payload::Plain});
    v7.add({"bin", "zz/only-in-7", "seven", Payload::Plain});
    v7.publish();
    Release v8(root + "/server", 8, false);
    v8.add({"bin", "update", "updater 8", Payload::Plain});
    v8.publish();
    // One stream, so zz/only-in-7, which is added after update, fails only once update has already
    // been fetched into the session.
    writeFile(inst("update.ini"), "[update]\nstreams=1\n");
    failing << "/7/bin/zz/only-in-7";

    const RunLog failed = run(false, 7);
    ASSERT_TRUE(failed.canceled);
    const QString session = tmp("halvoric_temp_0");
    // The failed run left version 7's updater in the session folder.
    EXPECT_EQ(readFile(session + "/update"), "updater 7");

    const RunLog next = run(false, 8);
    ASSERT_TRUE(next.finished);
    // The version 7 session is cleaned up before version 8's run does anything else.
    EXPECT_EQ(next.messages.mid(0, 2),
              (QStringList{"Cleanup previous session (v. 7, " + session + ") files...", "Ok"}));
    // The session folder was emptied and made again: nothing of version 7 is left in it.
    EXPECT_EQ(readFile(session + "/update"), "updater 8");
    // The signature in the session folder is version 8's.
    EXPECT_EQ(readFile(session + "/update_linux_x86.ini.sig"), readFile(v8.iniPath() + ".sig"));
    EXPECT_FALSE(QFileInfo::exists(session + "/zz"));
    // Nothing of version 7 is fetched: the run starts from scratch with version 8's ini, signature
    // and single payload.
    EXPECT_EQ(next.requests, (QStringList{"/8/update_linux_x86.ini._lzma2_",
                                          "/8/update_linux_x86.ini.sig", "/8/bin/update"}));
}

// A step in which the third of four replacements fails: the whole step is taken back, and every
// installed file is byte for byte what it was, with its permissions (the first one is readable by
// its owner only, which a successful replacement would have changed).
struct RollbackCase
{
    const char *name;
    // Written into the installation before the run. The first of these files is later made
    // owner-only.
    QList<QPair<QString, QByteArray>> installed;
    // The release's files. In each case the third one is the replacement that fails.
    QList<ReleaseFile> files;
    // The failing replacement's message; {inst} and {session} stand for the two folders.
    QString failure;

    // Lets gtest print a case by its name.
    friend void PrintTo(const RollbackCase &c, std::ostream *os) { *os << c.name; }
};

// In the first case c.so carries wrongTargetHash, so its check fails after a.so and b.so were
// replaced. In the second, the patch line for hv3client_linux_x86 names the hash of the installed
// content, but the patch was made from variant 1, so patching fails after fault_upload had already
// been patched.
const RollbackCase rollbackCases[] = {
    // A file that is not what the release describes.
    {"WrongTargetHash",
     {{"a.so", "old a"}, {"b.so", "old b"}, {"c.so", "old c"}, {"sub/d.so", "old d"}},
     {{"base", "a.so", "new a", Payload::Lzma2},
      {"base", "b.so", "new b", Payload::Gzip},
      {"base", "c.so", "new c", Payload::Lzma2, sha512("what c should have been")},
      {"base", "new/d.so", "new d", Payload::Gzip}},
     "Signature check failed for {inst}/c.so"},
    // A patch made from another file than the installed one that its line names, which the
    // engine refuses; the patch that worked beside it is taken back too.
    {"PatchFromAnotherOldFile",
     {{"fault_upload", fixture("elf32_thumb", 1)},
      {"a.so", "old a"},
      {"hv3client_linux_x86", "a client that no patch was made from"}},
     {{"base", "a.so", "new a", Payload::Lzma2},
      {"base", "fault_upload", fixture("elf32_thumb", 2), Payload::Lzma2, QString(),
       fixture("elf32_thumb", 1)},
      {"base", "hv3client_linux_x86", fixture("elf32_x86", 2), Payload::Lzma2, QString(),
       fixture("elf32_x86", 1), sha512("a client that no patch was made from")},
      {"base", "new/d.so", "new d", Payload::Gzip}},
     "Could not patch '{session}/hv3client_linux_x86_old' to '{inst}/hv3client_linux_x86'"},
};

class SessionRollback : public SessionTest, public ::testing::WithParamInterface<RollbackCase>
{
};

TEST_P(SessionRollback, AFailedReplacementLeavesTheInstallationAsItWas)
{
    const RollbackCase &c = GetParam();
    for (const char *name : {"elf32_x86", "elf32_thumb"})
        for (int variant : {1, 2})
            HV3_REQUIRE_FIXTURE(fixtures::path(name, variant));
    for (const auto &file : c.installed)
        writeFile(inst(file.first), file.second);
    // Owner read and write only, so the final check shows that rollback restores permissions as
    // well as content.
    const QString ownerOnly = inst(c.installed.first().first);
    QFile::setPermissions(ownerOnly, QFile::ReadOwner | QFile::WriteOwner);
    Release release(root + "/server", 7, true);
    for (const ReleaseFile &file : c.files)
        release.add(file);
    release.publish();
    // The release is published first, and prepareStepTwo then writes the session's update.ini for
    // version 7.
    prepareStepTwo(7);
    const QMap<QString, QString> before = folderDigest(installDir);

    const RunLog log = run(true, 7);

    ASSERT_TRUE(log.canceled);
    // Exactly one failure message of either kind is expected, with the placeholders filled in from
    // this test's folders.
    EXPECT_EQ(log.messages.filter(QRegularExpression("^(Could not|Signature check failed)")),
              QStringList{QString(c.failure)
                              .replace("{inst}", installDir)
                              .replace("{session}", tmp("halvoric_temp_0"))});
    EXPECT_TRUE(log.messages.contains("rolling back file updates"));
    EXPECT_FALSE(log.messages.contains("User aborted update"));
    EXPECT_EQ(folderDigest(installDir), before);
    EXPECT_EQ(QFileInfo(ownerOnly).permissions() & QFile::Permissions(0x7077),
              QFile::ReadOwner | QFile::WriteOwner);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRollback, ::testing::ValuesIn(rollbackCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What an attacker on the plain-HTTP path could serve in place of the packed product ini: 600 KB
// whose LZMA2 block states 4 GiB - 1, in chunks that each claim no more than their packed bytes
// can unpack to. It is refused by its stated size before anything is reserved or written.
QByteArray packedIniStating4GiB()
{
    QByteArray file;
    // Appends a base-128 varint, low bits first: seven bits per byte, with the high bit set on
    // every byte but the last. 0xFFFFFFFF takes five bytes.
    const auto varint = [&file](quint32 value) {
        for (; value >= 0x80; value >>= 7)
            file.append(char((value & 0x7F) | 0x80));
        file.append(char(value));
    };
    varint(0x07EA1769); // magic
    varint(0);          // checksum
    varint(1);          // plain body: one LZMA2 block
    file.append(char(0x18));
    // The stated unpacked size, 4294967295 bytes, which the engine must refuse.
    varint(0xFFFFFFFF);
    // Each chunk claims 2097152 unpacked bytes from 256 packed bytes (2097152 / 8192), so 2048
    // chunks together state the whole size.
    const quint32 chunk = 2 << 20;
    const quint32 packed = chunk / 8192;
    for (quint64 left = 0xFFFFFFFF; left;) {
        // LZMA2 headers store the unpacked size minus one. The 2047 full chunks store 2097151; the
        // last chunk, with 2097151 bytes left, stores 2097150, and after it left reaches zero.
        const quint32 unpacked = quint32(qMin<quint64>(left, chunk)) - 1;
        // The first chunk resets the dictionary and sets the properties; the rest go on.
        const bool first = left == 0xFFFFFFFF;
        // The control byte carries bits 16 and up of the stored size. 2097151 >> 16 is 0x1F, which
        // fits below the flag bits.
        file.append(char((first ? 0xE0 : 0x80) | (unpacked >> 16)));
        file.append(char(unpacked >> 8)).append(char(unpacked));
        // The packed size minus one, 255, stored high byte first.
        file.append(char((packed - 1) >> 8)).append(char(packed - 1));
        if (first)
            file.append(char(0x5D));
        // Each chunk's 256 packed bytes are all zero. The whole file comes to about 2048 × 261
        // bytes, roughly 534 KB, which is under the test's 600 KB bound.
        file.append(QByteArray(int(packed), '\0'));
        left -= unpacked + 1;
    }
    return file.append(char(0)); // end marker
}

TEST_F(SessionTest, AProductIniThatWouldUnpackToMoreThan64MiBIsRefusedBeforeItIsRestored)
{
    const QByteArray hostile = packedIniStating4GiB();
    // The file is kept small, so the refusal has to come from the stated size, not from the
    // download's size.
    ASSERT_LT(hostile.size(), 600 * 1024);
    // Only the packed ini is placed on the server, with no signature and no payloads, so the run
    // must stop while unpacking it.
    writeFile(root + "/server/7/hv3_client_linux_x86.ini._lzma2_", hostile);
    writeFile(inst("hv3client_linux_x86"), "installed");
    prepareStepTwo(7);
    const QMap<QString, QString> before = folderDigest(installDir);

    const RunLog log = run(true, 7);

    ASSERT_TRUE(log.canceled);
    const QString packed = tmp("halvoric_temp_0/hv3_client_linux_x86.ini._lzma2_");
    const QString unpacked = tmp("halvoric_temp_0/hv3_client_linux_x86.ini");
    EXPECT_EQ(
        log.messages.mid(log.messages.indexOf("Download / check product ini")),
        (QStringList{"Download / check product ini", "Downloading hv3_client_linux_x86.ini._lzma2_",
                     "Downloading hv3_client_linux_x86.ini._lzma2_ finished",
                     "'" + packed + "' would unpack to more than 64 MiB; refused",
                     "Could not unpack '" + packed + "' to '" + unpacked + "'"}));
    // The signature is never requested: the refusal comes before it.
    EXPECT_EQ(log.requests, QStringList{"/7/hv3_client_linux_x86.ini._lzma2_"});
    // Nothing of it was written beside the download.
    EXPECT_EQ(folderDigest(tmp("halvoric_temp_0")).keys(),
              (QStringList{"hv3_client_linux_x86.ini._lzma2_", "update.ini"}));
    EXPECT_EQ(folderDigest(installDir), before);
}

TEST_F(SessionTest, AProductIniWithABadSignatureEndsTheRunBeforeAnyPayloadIsFetched)
{
    publishClientRelease();
    // Altered after signing: one more file to fetch, packed again, the old signature kept.
    writeFile(release->iniPath(), readFile(release->iniPath()) + "[extra]\nx=00::1\n");
    // Repacked so that the served ini carries the extra line, while the .sig still belongs to the
    // original.
    runTool(HV3_HVPACK, {"pack", release->iniPath(), release->iniPath() + "._lzma2_"});
    const QMap<QString, QString> before = folderDigest(installDir);

    const RunLog log = run(true, 7);

    ASSERT_TRUE(log.canceled);
    EXPECT_TRUE(log.messages.contains("Could not verify the product ini file. Aborting"));
    // Nothing is fetched after the signature.
    EXPECT_EQ(log.requests, (QStringList{"/7/hv3_client_linux_x86.ini._lzma2_",
                                         "/7/hv3_client_linux_x86.ini.sig"}));
    EXPECT_EQ(folderDigest(installDir), before);
}

TEST_F(SessionTest, ACancelIsReportedAsTheUsersAbort)
{
    prepareStepTwo(7);
    HttpResponse stalled;
    stalled.body = QByteArray(100000, 'x');
    // A 100000-byte body with stallAfter set to 10 keeps the first download pending until the
    // cancel.
    stalled.stallAfter = 10;
    // This handler replaces the file server, so every request, the first one included, gets the
    // stalled response.
    server.setHandler([&](const HttpRequest &) { return stalled; });
    Configuration config;
    config.isClientUpdate = true;
    config.versionNumber = 7;
    UpdateEngine engine(&config, nullptr);
    QStringList messages;
    QObject::connect(&engine, &UpdateEngine::message, [&](const QString &m) { messages << m; });
    bool canceled = false;
    QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] { canceled = true; });
    ASSERT_TRUE(engine.initialize());
    engine.startUpdate();
    // The cancel is sent only once the first request has reached the server, so it hits a running
    // download.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    engine.cancelUpdate();
    ASSERT_TRUE(waitUntil([&] { return canceled; }));
    EXPECT_EQ(messages.last(), "User aborted update");
    EXPECT_EQ(engine.m_State, CANCELED);
    EXPECT_FALSE(engine.isActive());
    // The session stays for the next start; the engine is ready for it.
    EXPECT_TRUE(QFileInfo::exists(tmp("halvoric_temp_0/update.ini")));
    engine.resetAfterCancel();
    EXPECT_EQ(engine.m_State, PRE_INIT);
    EXPECT_EQ(engine.mainTask, nullptr);
}

} // namespace
