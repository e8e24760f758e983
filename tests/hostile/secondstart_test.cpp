// The user starts the real updater from the installation once more while an update of it runs,
// at each moment of the update: during step one's install command, after step one has ended and
// before step two's own code runs, during step two's install commands before and after the files
// are replaced, as two copies at the same instant beside the socket file of a killed copy, and
// with a temporary folder too long for any local socket. Exactly one update runs: the other start
// ends at once with 0, having asked no server and made no session folder, and the update then
// installs the release and runs each install command and the client's start script once. And
// starts that must go on: after an update whose client and service still run (it runs the same
// release once more, whole, its install commands installed already), and after a step two that
// was killed while its install command runs on.
//
// The install commands and the client's start script are scripts of the release that note each
// run in a log of the test's and, when the run asks, wait at a FIFO of the test's (a gate) or
// leave a process running. The probe holds an updater at a gate before any code of its own runs,
// and right before it takes over a socket file it found abandoned.
//
// Anything may hold the lock on the installation folder that keeps updates apart: only an
// updater's hold ends a start. An update started under `flock -n INSTALL INSTALL/update` runs,
// and holds the installation as any other; so does one while a program of the user's holds the
// lock, kept apart from a second copy of itself by its socket. And a step two of an earlier
// updater, which passes the hold it was handed on to what it leaves running, keeps no later
// update from running.
#include "eventwait.h"
#include "qtprinters.h"
#include "realupdaterfixture.h"

#include <QLocalServer>
#include <QRegularExpression>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>

using namespace hv3test;

namespace {

// Only keep a stuck run from holding the suite; not timing checks.
const int startBoundMs = 60000;  // a refused start ends, one that goes on asks for the version
const int updateBoundMs = 90000; // a whole update, both steps
const QByteArray versionQuery = "/hv3-client-2";

// Every install command of the release and the client's start script. The run's environment
// names the log, the script that waits at the gate (HV3_TEST_HOLD) and whether each leaves a
// process running, as a start script leaves the client and a command a service.
const char releaseScript[] = R"(#!/bin/sh
name=$(basename "$0")
line=$name
for arg in "$@"; do line="$line $arg"; done
echo "$line" >>"$HV3_TEST_SCRIPT_LOG"
if [ "$name" = "$HV3_TEST_HOLD" ]; then
    : <"$HV3_TEST_GATE"
fi
if [ -n "$HV3_TEST_LINGER" ]; then
    sleep 600 </dev/null >/dev/null 2>&1 &
fi
exit 0
)";

// The script log of one whole update: step one's pre-install command, step two's pre- and
// post-install commands (each argument with its "--"), then the client's start script.
const QStringList wholeUpdate{"stepone.sh --stepone", "pre.sh --pre", "post.sh --post",
                              "hv3client_runscript.sh"};

// Where the first update waits while the next start comes.
enum class Hold
{
    Nowhere,
    StepOneCommand,     // in step one's pre-install command
    StepTwoStart,       // in step two, started by step one, before its own code runs
    StepTwoPreInstall,  // in step two's pre-install command
    StepTwoPostInstall, // in step two's post-install command, the files replaced
};

// What has become of the first update when the next start comes.
enum class Then
{
    WaitsThere,           // it waits where it is held
    Ended,                // both steps have ended; the client and a service left by each
                          // install command still run
    StepTwoKilled,        // step two was killed; its install command, its child, runs on
    KilledAfterListening, // it was a copy killed once it listened, leaving its socket file; the
                          // next start is two copies at the same instant, round after round
};

// What else holds the lock on the installation folder while the first update runs.
enum class Lock
{
    None,
    Wrapper, // the update is started under `flock -n INSTALL INSTALL/update`
    Program, // a program of the user's that runs no update
};

struct SecondStartCase
{
    const char *name;
    Hold hold;
    Then then;
    bool refused;  // the next start must end at once, having done nothing
    int tmpLength; // the temporary folder's path length; 0 for the scratch folder's "tmp"
    int rounds;    // how many times the next start comes
    Lock lock;
    friend void PrintTo(const SecondStartCase &c, std::ostream *os) { *os << c.name; }
};

// A local socket's path holds at most 107 bytes: no name fits in a folder of 120.
const int longTmpLength = 120;
// Copies held right before they take over an abandoned socket file both ran every time before
// the installation lock; a few rounds try the lock's own race more than once.
const int sameInstantRounds = 3;

// clang-format off
const SecondStartCase secondStartCases[] = {
    {"StepOne", Hold::StepOneCommand, Then::WaitsThere, true, 0, 1, Lock::None},
    {"Handover", Hold::StepTwoStart, Then::WaitsThere, true, 0, 1, Lock::None},
    {"StepTwoPreInstall", Hold::StepTwoPreInstall, Then::WaitsThere, true, 0, 1, Lock::None},
    {"StepTwoAfterReplacement", Hold::StepTwoPostInstall, Then::WaitsThere, true, 0, 1, Lock::None},
    {"SameInstantAfterKill", Hold::Nowhere, Then::KilledAfterListening, true, 0,
     sameInstantRounds, Lock::None},
    {"LongTempPath", Hold::StepTwoPreInstall, Then::WaitsThere, true, longTmpLength, 1, Lock::None},
    {"AfterTheEnd", Hold::Nowhere, Then::Ended, false, 0, 1, Lock::None},
    {"AfterAKilledStepTwo", Hold::StepTwoPreInstall, Then::StepTwoKilled, false, 0, 1, Lock::None},
    {"UnderFlockStepOne", Hold::StepOneCommand, Then::WaitsThere, true, 0, 1, Lock::Wrapper},
    {"UnderFlockStepTwo", Hold::StepTwoPreInstall, Then::WaitsThere, true, 0, 1, Lock::Wrapper},
    {"WhileAProgramHoldsTheLock", Hold::StepOneCommand, Then::WaitsThere, true, 0, 1,
     Lock::Program},
};
// clang-format on

// One start of the updater from the installation, under runtree.
struct Start
{
    QProcess process;
    QByteArray output;

    // What runtree has printed so far: a line for each process of the run that has ended.
    QString text()
    {
        output += process.readAll();
        return QString::fromLocal8Bit(output);
    }
    bool ended() const { return process.state() == QProcess::NotRunning; }
};

bool isStepOne(const QStringList &command, const QString &install)
{
    return command.value(0) == install + "/update";
}

bool isStepTwo(const QStringList &command)
{
    return command.value(1) == QLatin1String("--clientupdate");
}

// An installation, a release of it and the runs of the updater on it.
class UpdateUnderWay : public RealUpdaterTest
{
protected:
    UpdateUnderWay() : RealUpdaterTest(HOSTILE_SCRATCH_DIR "/secondstart-XXXXXX") {}

    // `tmpLength` as the case's; the updater's release is the tree `updaterTree`, by default the
    // updater's own files.
    void prepare(int tmpLength, QString updaterTree = QString())
    {
        QString tmpPath;
        if (tmpLength > 0) {
            tmpPath = root.filePath("tmp-");
            ASSERT_LT(tmpPath.size(), tmpLength);
            tmpPath += QString(tmpLength - tmpPath.size(), 't');
        }
        ASSERT_NO_FATAL_FAILURE(makeInstallation(tmpPath));
        scriptLog = root.filePath("scripts.log");
        gate = root.filePath("gate");
        ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);

        // The client's start script stays as it is; the install commands are new in the release.
        for (const QString &tree : {root.filePath("old"), root.filePath("new"), install})
            ASSERT_TRUE(writeFile(tree + "/hv3client_runscript.sh", releaseScript, 0755));
        ASSERT_TRUE(writeFile(root.filePath("new/hooks/pre.sh"), releaseScript, 0755));
        ASSERT_TRUE(writeFile(root.filePath("new/hooks/post.sh"), releaseScript, 0755));
        if (updaterTree.isEmpty())
            updaterTree = root.filePath("updater");
        for (const QString &tree : {root.filePath("updater"), updaterTree})
            ASSERT_TRUE(writeFile(tree + "/hooks/stepone.sh", releaseScript, 0755));
        ASSERT_NO_FATAL_FAILURE(release("updater", root.filePath("updater"), updaterTree,
                                        {"--preinstall", "hooks/stepone.sh=linux32,stepone"}));
        ASSERT_NO_FATAL_FAILURE(release("client", root.filePath("old"), root.filePath("new"),
                                        {"--preinstall", "hooks/pre.sh=linux32,pre",
                                         "--postinstall", "hooks/post.sh=linux32,post"}));

        ASSERT_TRUE(writeBannerCache());
        server.setHandler([this](const HttpRequest &request) {
            if (request.path != versionQuery)
                return releaseFile(request.path);
            HttpResponse response;
            response.neverAnswer = !answerVersions;
            response.body = versionAnswer("3.1");
            return response;
        });
    }

    void TearDown() override
    {
        // The update, the next starts and what their scripts left running.
        for (const std::unique_ptr<Start> &run : runs)
            endRun(run->process);
        for (int fd : openGates)
            ::close(fd);
        lockHolder.kill();
        lockHolder.waitForFinished();
    }

    // Starts the updater from the installation; `name` names its probe log, `env` adds to its
    // environment, `wrapper` runs it.
    Start &start(const QString &name, const QStringList &env = {}, const QStringList &wrapper = {})
    {
        keepBannerCache();
        runs.push_back(std::make_unique<Start>());
        Start &run = *runs.back();
        startRun(run.process,
                 QStringList{"HV3_HOSTILEPROBE_LOG=" + probeLog(name),
                             "HV3_TEST_SCRIPT_LOG=" + scriptLog, "HV3_TEST_GATE=" + gate} +
                     env,
                 wrapper);
        EXPECT_TRUE(run.process.waitForStarted(30000)) << qPrintable(name);
        return run;
    }

    QString probeLog(const QString &name) const { return root.filePath(name + ".probe.log"); }

    // Waits, serving the updater's requests, until the condition holds; notes the most session
    // folders seen at once meanwhile.
    bool waitFor(const std::function<bool()> &condition, int boundMs)
    {
        return waitUntil(
            [&] {
                keepBannerCache();
                peakSessionFolders = qMax(peakSessionFolders, sessionFolders());
                return condition();
            },
            boundMs);
    }

    // Step two removes the banner cache as it closes; it is put back at once, so that no start
    // of this suite asks the banner server on its fixed port, where another suite's test may
    // answer.
    void keepBannerCache() const
    {
        if (!QFileInfo::exists(tmp + "/halvoric_banner.jpg") ||
            !QFileInfo::exists(tmp + "/halvoric_banner.txt"))
            writeBannerCache();
    }

    // Lets whatever waits at the gate go on together, and whatever comes to it later pass: the
    // gate stays open for writing.
    void openGate(const QString &fifo)
    {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        openGates.push_back(fd);
    }

    // The processes of a run whose command line matches.
    std::vector<pid_t> processesOf(const Start &run,
                                   const std::function<bool(const QStringList &)> &matches) const
    {
        std::vector<pid_t> found;
        for (pid_t pid : descendantsOf(pid_t(run.process.processId()))) {
            if (matches(commandLine(pid)))
                found.push_back(pid);
        }
        return found;
    }

    int versionQueries() const { return server.requestCount(versionQuery); }

    // The paths asked for since the server had taken `count` requests.
    QStringList requestsSince(int count) const
    {
        QStringList paths;
        const QList<HttpRequest> requests = server.requests();
        for (int i = count; i < requests.size(); ++i)
            paths << QString::fromUtf8(requests.at(i).path);
        return paths;
    }

    // The files of the release asked for more than once, "PATH N times".
    QStringList repeatedDownloads() const
    {
        std::map<QByteArray, int> counts;
        for (const HttpRequest &request : server.requests())
            ++counts[request.path];
        QStringList repeated;
        for (const auto &count : counts) {
            if (count.first != versionQuery && count.second > 1)
                repeated
                    << QString("%1 %2 times").arg(QString::fromUtf8(count.first)).arg(count.second);
        }
        return repeated;
    }

    // The updater's own messages in each run log that tells of a refused start, one log's joined
    // by line ends; what Qt says before the updater's first message is left out.
    QStringList refusedStartLogs() const
    {
        QStringList logs;
        QDirIterator it(tmp + "/halvoric_update_log", QDir::Files);
        while (it.hasNext()) {
            QStringList messages;
            // "TIME\t|\tLEVEL\t|\tMESSAGE"
            for (const QString &line : logLines(it.next()))
                messages << line.section("\t|\t", 2);
            messages = messages.mid(messages.indexOf("Halvoric updater started"));
            if (messages.contains("Detected other instance running, aborting"))
                logs << messages.join('\n');
        }
        return logs;
    }

    // The line runtree printed when the updater that `run` started from the installation ended,
    // without the environment settings before it; empty while it runs.
    QString startExit(Start &run) const
    {
        const QString own = install + "/update exited with ";
        const QStringList lines = run.text().split('\n');
        for (const QString &line : lines) {
            const int at = line.indexOf(own);
            if (at == 0 || (at > 0 && line.startsWith("env ")))
                return line.mid(at);
        }
        return QString();
    }

    // Starts the first update, held where the case says, and waits until it has come to the
    // moment the case names.
    Start &startFirstUpdate(const SecondStartCase &c)
    {
        const std::map<Hold, QString> heldScripts{{Hold::StepOneCommand, "stepone.sh --stepone"},
                                                  {Hold::StepTwoPreInstall, "pre.sh --pre"},
                                                  {Hold::StepTwoPostInstall, "post.sh --post"}};
        const auto script = heldScripts.find(c.hold);
        QStringList env;
        if (script != heldScripts.end())
            env << "HV3_TEST_HOLD=" + script->second.section(' ', 0, 0);
        if (c.hold == Hold::StepTwoStart)
            env << "HV3_HOSTILEPROBE_HOLD=step2"
                << "HV3_HOSTILEPROBE_GATE=" + gate;
        if (c.then == Then::Ended)
            env << "HV3_TEST_LINGER=1";
        if (c.lock == Lock::Program)
            holdTheLock();
        Start &first =
            start("first", env,
                  c.lock == Lock::Wrapper ? QStringList{"flock", "-n", install} : QStringList());

        if (script != heldScripts.end()) {
            EXPECT_TRUE(waitFor([&] { return logLines(scriptLog).contains(script->second); },
                                updateBoundMs))
                << "the update did not come to " << qPrintable(script->second);
        } else if (c.hold == Hold::StepTwoStart) {
            EXPECT_TRUE(waitFor(
                [&] {
                    return logLines(probeLog("first")).contains("step2 waits at the gate") &&
                           processesOf(first, [this](const QStringList &command) {
                               return isStepOne(command, install);
                           }).empty();
                },
                updateBoundMs))
                << "step two did not come to its start with step one ended";
        }
        if (c.hold == Hold::StepTwoPostInstall) {
            EXPECT_EQ(clientTree(install), clientTree(root.filePath("new")));
        }
        return first;
    }

    // Waits until the first update has ended, leaving its scripts' processes running.
    void waitForTheEnd(Start &first)
    {
        const auto lingering = [&] {
            return processesOf(first,
                               [](const QStringList &command) {
                                   return command == QStringList{"sleep", "600"};
                               })
                .size();
        };
        ASSERT_TRUE(waitFor(
            [&] {
                return logLines(scriptLog).contains("hv3client_runscript.sh") &&
                       processesOf(first,
                                   [this](const QStringList &command) {
                                       return isStepOne(command, install) || isStepTwo(command);
                                   })
                           .empty() &&
                       int(lingering()) == wholeUpdate.size();
            },
            updateBoundMs))
            << "the update did not end with one process left by each script: " << lingering()
            << "\n"
            << qPrintable(first.text());
        EXPECT_EQ(logLines(scriptLog), wholeUpdate);
    }

    // Kills step two while its pre-install command waits; the command runs on.
    void killStepTwo(Start &first)
    {
        const std::vector<pid_t> stepTwo = processesOf(first, isStepTwo);
        ASSERT_EQ(stepTwo.size(), 1u);
        ::kill(stepTwo.front(), SIGKILL);
        ASSERT_TRUE(waitFor([&] { return processesOf(first, isStepTwo).empty(); }, startBoundMs));
        EXPECT_EQ(processesOf(first,
                              [](const QStringList &command) {
                                  return command.join(' ').contains("/hooks/pre.sh --pre");
                              })
                      .size(),
                  1u);
    }

    // Kills a copy that has asked for the version, and so listens on its socket, leaving the
    // socket file.
    void killAfterListening(Start &run)
    {
        const QString socket =
            tmp + "/" +
            socketName(QFileInfo(install + "/update").canonicalFilePath(), root.filePath("home"));
        ASSERT_TRUE(QFileInfo::exists(socket)) << "the copy does not listen";
        for (pid_t pid : processesOf(
                 run, [this](const QStringList &command) { return isStepOne(command, install); }))
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(waitFor([&] { return run.ended(); }, startBoundMs));
        ASSERT_TRUE(QFileInfo::exists(socket)) << "the killed copy left no socket file";
    }

    // A program of the user's holds the lock on the installation folder, as a tool that keeps
    // itself single by it might.
    void holdTheLock()
    {
        lockHolder.start("/bin/sh",
                         {"-c", "exec 9<\"$0\" && flock 9 && exec sleep 600", install});
        ASSERT_TRUE(lockHolder.waitForStarted());
        ASSERT_TRUE(waitFor(
            [&] {
                return QProcess::execute("flock", {"-n", install, "true"}) == 1;
            },
            startBoundMs));
    }

    // The run log's line that tells what holds the installation: the program of holdTheLock.
    QString heldByTheProgram() const
    {
        return QString("Installation held by (\"%1 /usr/bin/sleep\")").arg(lockHolder.processId());
    }

    // The next start ends at once with 0, having asked no server, and leaves nothing running.
    // Where the program of holdTheLock holds the installation, it is the socket that ends it.
    void expectNextStartRefused(Lock lock)
    {
        const int requests = server.requests().size();
        Start &next = start("next");
        ASSERT_TRUE(
            waitFor([&] { return !startExit(next).isEmpty() || next.ended(); }, startBoundMs))
            << "the next start did not end";
        EXPECT_EQ(requestsSince(requests), QStringList());
        // It tells of nothing but its start and its refusal: it neither cleaned the installation
        // nor read its command line.
        EXPECT_EQ(refusedStartLogs(),
                  QStringList{lock == Lock::Program
                                  ? "Halvoric updater started\n" + heldByTheProgram() +
                                        "\nRemoving old files done\nDetected other instance "
                                        "running, aborting"
                                  : "Halvoric updater started\nDetected other instance running, "
                                    "aborting"});
        // runtree, which waits for everything the start starts, ends with it.
        EXPECT_TRUE(waitFor([&] { return next.ended(); }, startBoundMs));
        expectOnlyTheStartRan(next);
        endRun(next.process);
    }

    // The start's own process was all that ran of it, and it ended with 0.
    void expectOnlyTheStartRan(Start &run)
    {
        EXPECT_EQ(startExit(run), install + "/update exited with 0") << qPrintable(run.text());
        // The sanitizer build's symbolizer, which its leak check starts at exit, is not the
        // updater's.
        const QStringList ended = run.text().split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(
            ended.size() - ended.filter(QRegularExpression("^\\S*llvm-symbolizer\\S* ")).size(), 1)
            << qPrintable(run.text());
    }

    // The next start asks the version server, which keeps it waiting for the answer: it goes
    // no further, and makes no session folder.
    void expectNextStartGoesOn()
    {
        answerVersions = false;
        const int queries = versionQueries();
        Start &next = start("next");
        EXPECT_TRUE(
            waitFor([&] { return versionQueries() > queries || next.ended(); }, startBoundMs));
        EXPECT_EQ(versionQueries(), queries + 1) << qPrintable(next.text());
    }

    // The next start runs the same release once more, whole and without a box: the install
    // commands, installed already and so not downloaded, run again.
    void expectTheSameReleaseOnceMore()
    {
        Start &next = start("next");
        ASSERT_TRUE(waitFor([&] { return next.ended(); }, updateBoundMs))
            << qPrintable(next.text());
        EXPECT_EQ(next.process.exitCode(), 0) << qPrintable(next.text());
        EXPECT_EQ(logLines(probeLog("next")), QStringList());
        EXPECT_EQ(logLines(scriptLog), wholeUpdate + wholeUpdate);
        EXPECT_EQ(clientTree(install), clientTree(root.filePath("new")));
    }

    // Once the update has gone on to its end: it ran whole, and alone.
    void expectOneWholeUpdate(Start &update, int queries)
    {
        ASSERT_TRUE(waitFor([&] { return update.ended(); }, updateBoundMs))
            << qPrintable(update.text());
        // runtree ends with 0 when every process it waited for ended with 0.
        EXPECT_EQ(update.process.exitCode(), 0) << qPrintable(update.text());
        EXPECT_EQ(clientTree(install), clientTree(root.filePath("new")));
        EXPECT_EQ(logLines(scriptLog), wholeUpdate);
        EXPECT_EQ(versionQueries(), queries);
        EXPECT_EQ(repeatedDownloads(), QStringList());
    }

    // A copy is killed once it listens, leaving its socket file. Then, round after round, two
    // copies go on from one gate at the same instant: exactly one asks for the version, the
    // other ends at once with 0. Each round's asker is killed in turn, its socket file left for
    // the next round; the last round's runs the update to its end.
    void twoAtOnceAfterAKill(int rounds)
    {
        answerVersions = false;
        Start &killed = start("killed");
        ASSERT_TRUE(waitFor([&] { return versionQueries() == 1 || killed.ended(); }, startBoundMs));
        ASSERT_NO_FATAL_FAILURE(killAfterListening(killed));
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const QString name = QString("round%1").arg(round);
            const QString startGate = root.filePath(name + ".gate");
            const QString takeoverGate = root.filePath(name + ".takeover");
            for (const QString &fifo : {startGate, takeoverGate})
                ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            const QStringList held{"HV3_HOSTILEPROBE_HOLD=step1",
                                   "HV3_HOSTILEPROBE_GATE=" + startGate,
                                   "HV3_HOSTILEPROBE_TAKEOVER_GATE=" + takeoverGate};
            Start &a = start(name + "a", held);
            Start &b = start(name + "b", held);
            const auto waits = [&](const char *copy, const char *where) {
                return logLines(probeLog(name + copy)).contains(QString("step1 ") + where);
            };
            ASSERT_TRUE(waitFor(
                [&] { return waits("a", "waits at the gate") && waits("b", "waits at the gate"); },
                startBoundMs));
            // Only the last round's update goes on past its question.
            answerVersions = round == rounds;
            const int queries = versionQueries();
            ASSERT_NO_FATAL_FAILURE(openGate(startGate));
            // A copy that goes on finds the socket file abandoned and waits again right before
            // it takes it over, so that copies that both go on also race for the name at the
            // same instant; one that found the name free goes on to ask for the version.
            const char *takeover = "waits to take over the socket";
            ASSERT_TRUE(waitFor(
                [&] {
                    return ((a.ended() || waits("a", takeover)) &&
                            (b.ended() || waits("b", takeover))) ||
                           versionQueries() > queries;
                },
                startBoundMs));
            ASSERT_NO_FATAL_FAILURE(openGate(takeoverGate));
            ASSERT_TRUE(waitFor(
                [&] {
                    return (a.ended() != b.ended() && versionQueries() == queries + 1) ||
                           versionQueries() >= queries + 2 || (a.ended() && b.ended());
                },
                startBoundMs));
            ASSERT_EQ(versionQueries(), queries + 1) << "copies that asked for the version";
            ASSERT_NE(a.ended(), b.ended());
            Start &refused = a.ended() ? a : b;
            Start &asker = a.ended() ? b : a;
            expectOnlyTheStartRan(refused);
            // The copy that went on took over the killed copy's socket file.
            const QString askerName = name + (a.ended() ? "b" : "a");
            EXPECT_EQ(logLines(probeLog(askerName)),
                      (QStringList{"step1 waits at the gate", QString("step1 ") + takeover}));
            if (round < rounds) {
                ASSERT_NO_FATAL_FAILURE(killAfterListening(asker));
            } else {
                expectOneWholeUpdate(asker, rounds + 1);
            }
        }
    }

    QString scriptLog;
    QString gate; // where the first update waits
    bool answerVersions = true;
    int peakSessionFolders = 0;
    std::vector<std::unique_ptr<Start>> runs;
    std::vector<int> openGates;
    QProcess lockHolder; // a program of the user's that holds the installation's lock
};

class SecondStart : public UpdateUnderWay, public ::testing::WithParamInterface<SecondStartCase>
{
protected:
    void SetUp() override { prepare(GetParam().tmpLength); }
};

TEST_P(SecondStart, OnlyOneUpdateRunsAtATime)
{
    const SecondStartCase &c = GetParam();
    if (c.tmpLength > 0) {
        // No local socket can be made in the temporary folder.
        QLocalServer socket;
        EXPECT_FALSE(socket.listen(tmp + "/HV3ClientUpdate0"));
    }
    if (c.then == Then::KilledAfterListening) {
        twoAtOnceAfterAKill(c.rounds);
    } else {
        Start &first = startFirstUpdate(c);
        ASSERT_FALSE(HasFailure());
        if (c.then == Then::Ended) {
            ASSERT_NO_FATAL_FAILURE(waitForTheEnd(first));
        } else if (c.then == Then::StepTwoKilled) {
            ASSERT_NO_FATAL_FAILURE(killStepTwo(first));
        }
        if (c.refused) {
            expectNextStartRefused(c.lock);
            ASSERT_NO_FATAL_FAILURE(openGate(gate));
            expectOneWholeUpdate(first, 1);
        } else if (c.then == Then::Ended) {
            expectTheSameReleaseOnceMore();
        } else {
            expectNextStartGoesOn();
        }
    }
    EXPECT_LE(peakSessionFolders, 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, SecondStart, ::testing::ValuesIn(secondStartCases),
                         [](const ::testing::TestParamInfo<SecondStartCase> &info) {
                             return std::string(info.param.name);
                         });

// A release may go back to an updater from before the hold was handed over: its step two keeps
// the descriptor it was handed and passes it on to what it starts. Here a script stands for it,
// which notes its run and leaves a process running, as a service would.
class EarlierStepTwo : public UpdateUnderWay
{
protected:
    void SetUp() override
    {
        const QString earlier = root.filePath("earlier");
        ASSERT_TRUE(writeFile(earlier + "/update", releaseScript, 0755));
        ASSERT_NO_FATAL_FAILURE(prepare(0, earlier));
    }
};

TEST_F(EarlierStepTwo, WhatItLeftHoldingTheInstallationStopsNoLaterUpdate)
{
    const QStringList oneUpdate{
        "stepone.sh --stepone",
        QString("update --clientupdate client_linux_x86 %1 3.1").arg(releaseVersion)};
    Start &first = start("first", {"HV3_TEST_LINGER=1"});
    ASSERT_TRUE(waitFor(
        [&] {
            return logLines(scriptLog) == oneUpdate &&
                   processesOf(first, [this](const QStringList &command) {
                       return isStepOne(command, install);
                   }).empty();
        },
        updateBoundMs))
        << qPrintable(first.text());
    // What the earlier step two left holds the installation.
    EXPECT_EQ(QProcess::execute("flock", {"-n", install, "true"}), 1);

    Start &next = start("next");
    ASSERT_TRUE(waitFor([&] { return next.ended(); }, updateBoundMs)) << qPrintable(next.text());
    EXPECT_EQ(next.process.exitCode(), 0) << qPrintable(next.text());
    EXPECT_EQ(logLines(scriptLog), oneUpdate + oneUpdate);
    EXPECT_EQ(versionQueries(), 2);
}

} // namespace
