// Step two of the real updater killed with SIGKILL, at random moments chosen by time and by the
// number of requests the update file server has seen, and at chosen requests. Between the kill
// and the next run every file the client would take for one of its own must be whole, its old or
// its new version. Then the same version runs again to its end, and the installation must equal
// the release byte for byte.
//
// HV3_INTERRUPTION_KILLS sets the number of random kills (the CTest configuration "long" runs
// 100), HV3_INTERRUPTION_PARALLEL how many cycles run side by side, and HV3_INTERRUPTION_SEED
// repeats the moments of an earlier run, whose seed the report prints.

#include "eventwait.h"
#include "loopbackhttpserver.h"
#include "qtprinters.h"
#include "steptwo.h"
#include "testrelease.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using namespace hv3test;

namespace {

const int releaseVersion = 7;
const int runBoundMs = 240000;

// What a killed run may have left. The client takes every file whose path has no hidden
// (dot-named) part for one of its own: each must be a file of the old or the new tree with that
// tree's content, and every file of both trees must be there. Hidden files are the updater's
// staging files, `.<name>.hv3new` and `.<name>.hv3old[.N]` beside a file of the release, which
// the next successful run removes; anything else hidden is reported too.
struct InterruptedState
{
    int filesChecked = 0;
    int stagingFiles = 0;
    QStringList problems;
};

InterruptedState inspect(const QString &install, const TestRelease &release)
{
    static const QRegularExpression staging("^\\.(.+)\\.(hv3new|hv3old(\\.[0-9]+)?)$");
    InterruptedState state;
    const QMap<QString, QByteArray> found = fileHashes(install);
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        const QString &path = it.key();
        ++state.filesChecked;
        const QString name = path.section('/', -1);
        const QString folder = path.section('/', 0, -2);
        if (name.startsWith('.')) {
            const QRegularExpressionMatch match = staging.match(name);
            const QString beside = (folder.isEmpty() ? "" : folder + "/") + match.captured(1);
            if (match.hasMatch() &&
                (release.oldFiles.contains(beside) || release.newFiles.contains(beside)))
                ++state.stagingFiles;
            else
                state.problems << "unexplained hidden file " + path;
        } else if (path.startsWith('.') || path.contains("/.")) {
            state.problems << "file in a hidden folder " + path;
        } else if (!release.oldFiles.contains(path) && !release.newFiles.contains(path)) {
            state.problems << "stray file " + path;
        } else if (it.value() != release.oldFiles.value(path) &&
                   it.value() != release.newFiles.value(path)) {
            state.problems << "neither old nor new content: " + path;
        }
    }
    for (auto it = release.oldFiles.cbegin(); it != release.oldFiles.cend(); ++it) {
        if (release.newFiles.contains(it.key()) && !found.contains(it.key()))
            state.problems << "missing " + it.key();
    }
    return state;
}

// Where the killed run was, from the specified debug lines of its run log.
QString phaseOf(const QString &tmpDir)
{
    QByteArray log;
    QDirIterator it(tmpDir + "/halvoric_update_log", {"*.log"}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            log += file.readAll();
    }
    if (log.contains("\tcleanup\n"))
        return "clean-up";
    if (log.contains("FileReplaceTaskSpecification: spec:"))
        return "installing";
    if (log.contains("Requesting download of"))
        return "downloading";
    return "starting";
}

// When a run is killed: as the server receives request `request`, or `afterMs` after the first
// request.
struct Moment
{
    int request = -1;
    int afterMs = -1;
};

// One kill and the rerun after it, on an installation, a temporary folder and a server of its
// own. The event loop drives it, so that several cycles run side by side. The user probe
// answers the boxes of a failed run and closes its window, as a user would.
class Cycle : public QObject
{
public:
    Cycle(const QString &root, const TestRelease &release, const Moment &moment)
        : step(root), release(release), moment(moment)
    {
        server.setHandler([this](const HttpRequest &request) {
            if (++requests == 1 && this->moment.afterMs >= 0)
                QTimer::singleShot(this->moment.afterMs, this, [this] { kill(); });
            if (requests == this->moment.request)
                kill();
            return serveFrom(this->release.serverRoot, request);
        });
        connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                [this] { onRunEnded(); });
        connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                finish("the updater did not start");
        });
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [this] {
            failures << QString("a run did not end within %1 s").arg(runBoundMs / 1000);
            process.kill();
        });
    }

    void start()
    {
        if (!copyTree(release.oldTree, step.installDir))
            return finish("the installation could not be made");
        session = step.makeSession(releaseVersion, "halvoric_temp_1");
        if (session.isEmpty())
            return finish("the session folder could not be made");
        startRun();
    }

    // The outcome, once `done` is set.
    bool done = false;
    bool killed = false;
    QString phase;
    InterruptedState state;
    bool continued = false;
    // The entries of the installation compared with the release after the rerun.
    int entriesCompared = 0;
    QStringList failures;

private:
    void kill()
    {
        if (rerun || process.state() == QProcess::NotRunning)
            return;
        killed = true;
        process.kill();
    }

    void startRun()
    {
        requests = 0;
        outputStart = QFileInfo(step.root + "/updater.out").size();
        QFile::remove(probeLog());
        step.start(process, session, releaseVersion, server.baseUrl(), probeLog());
        watchdog.start(runBoundMs);
    }

    QString probeLog() const { return step.root + "/probe.log"; }

    // A run that was not killed must end with 0 having shown no box; else the reasons the user
    // was given.
    void checkEnd(const QString &run)
    {
        const UserView seen = readUserView(probeLog());
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
            seen.boxes.isEmpty())
            return;
        failures << QString("%1 ended with status %2, code %3, boxes [%4], details [%5]")
                        .arg(run)
                        .arg(process.exitStatus())
                        .arg(process.exitCode())
                        .arg(seen.boxes.join("; "),
                             reasonsIn(seen.details, step.installDir, session).join("; "));
        const QString output = outputSince(step.root, outputStart);
        if (!output.isEmpty())
            failures << run + " wrote: " + output;
    }

    void onRunEnded()
    {
        watchdog.stop();
        if (!rerun) {
            if (killed)
                phase = phaseOf(step.tmpDir);
            else
                checkEnd("the run that the kill missed");
            state = inspect(step.installDir, release);
            failures << state.problems;
            // The same version again: the killed session goes on while it can, else a new one
            // starts as step one would make it.
            continued = StepTwo::canContinue(session);
            if (!continued)
                session = step.makeSession(releaseVersion, "halvoric_temp_2");
            if (session.isEmpty())
                return finish("the session folder for the rerun could not be made");
            rerun = true;
            startRun();
            return;
        }
        checkEnd("the rerun");
        const QMap<QString, QString> installed = describeTree(step.installDir, false);
        entriesCompared = installed.size();
        const QStringList differences =
            treeDifferences(describeTree(release.newTree, false), installed);
        for (const QString &difference : differences)
            failures << "after the rerun " + difference;
        if (QFileInfo::exists(session))
            failures << "the rerun left its session folder";
        finish();
    }

    void finish(const QString &failure = QString())
    {
        if (!failure.isEmpty())
            failures << failure;
        if (failures.isEmpty())
            QDir(step.root).removeRecursively();
        done = true;
    }

    const StepTwo step;
    const TestRelease &release;
    const Moment moment;
    LoopbackHttpServer server;
    ChildProcess process;
    QTimer watchdog;
    QString session;
    int requests = 0;
    // Where this run's output begins in the file that both runs of the cycle write to.
    qint64 outputStart = 0;
    bool rerun = false;
};

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// ------------------------------------------------------------------ at chosen requests

struct RequestCase
{
    const char *name;
    int request;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class InterruptionAtRequest : public ::testing::TestWithParam<RequestCase>
{
protected:
    ScratchDir scratch{RELIABILITY_SCRATCH_DIR "/killat-XXXXXX"};
};

// The first requests of step two fetch the packed product ini and then its signature; the
// payloads follow.
TEST_P(InterruptionAtRequest, TheRerunInstallsTheRelease)
{
    ASSERT_TRUE(scratch.isValid());
    TestRelease release;
    ASSERT_EQ(buildRelease(scratch.path(), releaseVersion, makeSmallTrees, &release), QString());
    Moment moment;
    moment.request = GetParam().request;
    Cycle cycle(scratch.filePath("cycle"), release, moment);
    cycle.start();
    ASSERT_TRUE(waitUntil([&] { return cycle.done; }, 2 * runBoundMs));
    EXPECT_TRUE(cycle.killed);
    EXPECT_EQ(cycle.failures, QStringList());
}

const RequestCase requestCases[] = {
    {"PackedProductIni", 1},
    {"ProductIniSignature", 2},
    {"FirstPayload", 3},
};

INSTANTIATE_TEST_SUITE_P(Requests, InterruptionAtRequest, ::testing::ValuesIn(requestCases),
                         [](const ::testing::TestParamInfo<RequestCase> &info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------------ at random moments

class Interruption : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        ASSERT_EQ(buildRelease(scratch.path(), releaseVersion, makeLargeTrees, &release),
                  QString());
        ASSERT_GE(release.newFiles.size(), 200);
    }

    // An uninterrupted run: the number of requests and the time from the first request to the
    // end of the clean-up, between which the moments are chosen.
    void calibrate(int *requests, qint64 *workMs)
    {
        StepTwo step(scratch.filePath("calibration"));
        ASSERT_TRUE(copyTree(release.oldTree, step.installDir));
        const QString session = step.makeSession(releaseVersion, "halvoric_temp_1");
        ASSERT_FALSE(session.isEmpty());
        LoopbackHttpServer server;
        QElapsedTimer sinceFirstRequest;
        server.setHandler([&](const HttpRequest &request) {
            if (++*requests == 1)
                sinceFirstRequest.start();
            return serveFrom(release.serverRoot, request);
        });
        ChildProcess process;
        step.start(process, session, releaseVersion, server.baseUrl());
        ASSERT_TRUE(waitUntil(
            [&] { return *requests > 0 && !QFile::exists(session + "/update.ini"); }, runBoundMs));
        *workMs = sinceFirstRequest.elapsed();
        ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, runBoundMs));
        QFile output(step.root + "/updater.out");
        output.open(QIODevice::ReadOnly);
        ASSERT_EQ(process.exitCode(), 0) << output.readAll().toStdString();
        ASSERT_EQ(treeDifferences(describeTree(release.newTree, false),
                                  describeTree(step.installDir, false)),
                  QStringList());
    }

    ScratchDir scratch{RELIABILITY_SCRATCH_DIR "/interruption-XXXXXX"};
    TestRelease release;
};

TEST_F(Interruption, EveryKillLeavesWholeFilesAndTheRerunInstallsTheRelease)
{
    const int kills = std::max(0, environmentNumber("HV3_INTERRUPTION_KILLS", 8));
    const long sideBySide = std::max(1, environmentNumber("HV3_INTERRUPTION_PARALLEL", 4));
    const unsigned seed =
        unsigned(environmentNumber("HV3_INTERRUPTION_SEED", int(std::random_device()() >> 1)));
    std::mt19937 rng(seed);
    int fullRequests = 0;
    qint64 workMs = 0;
    calibrate(&fullRequests, &workMs);
    if (HasFatalFailure())
        return;

    // Every other moment by request count, the others by time. A cycle whose run ends before its
    // moment (a timer of a busy test process fires late) is made up for by another, up to twice
    // as many cycles as kills.
    std::vector<Moment> moments;
    std::vector<std::unique_ptr<Cycle>> cycles;
    auto count = [&](bool killedOnes) {
        return std::count_if(cycles.begin(), cycles.end(), [&](const auto &c) {
            return killedOnes ? c->done && c->killed : !c->done;
        });
    };
    for (long running = 0;; running = count(false)) {
        if (count(true) + running < kills && running < sideBySide &&
            cycles.size() < 2 * size_t(kills)) {
            Moment moment;
            if (moments.size() % 2 == 0)
                moment.request = 1 + int(rng() % unsigned(fullRequests));
            else
                moment.afterMs = int(rng() % unsigned(workMs + 1));
            moments.push_back(moment);
            cycles.push_back(std::make_unique<Cycle>(
                scratch.filePath(QString("cycle%1").arg(cycles.size())), release, moment));
            cycles.back()->start();
            continue;
        }
        if (running == 0)
            break;
        ASSERT_TRUE(waitUntil([&] { return count(false) < running; }, 3 * runBoundMs));
    }

    QMap<QString, int> phases;
    int byRequest = 0, byTime = 0, continued = 0, filesChecked = 0, stagingFiles = 0;
    int compared = 0, entriesCompared = 0;
    QStringList failures;
    for (size_t i = 0; i < cycles.size(); ++i) {
        const Cycle &cycle = *cycles[i];
        phases[cycle.killed ? cycle.phase : QString("no kill (the run had ended)")]++;
        if (cycle.killed)
            ++(moments[i].request >= 0 ? byRequest : byTime);
        continued += cycle.continued ? 1 : 0;
        filesChecked += cycle.state.filesChecked;
        stagingFiles += cycle.state.stagingFiles;
        compared += cycle.entriesCompared > 0 ? 1 : 0;
        entriesCompared += cycle.entriesCompared;
        const QString where =
            moments[i].request >= 0
                ? QString("cycle %1, killed at request %2: ").arg(i).arg(moments[i].request)
                : QString("cycle %1, killed %2 ms after the first request: ")
                      .arg(i)
                      .arg(moments[i].afterMs);
        for (const QString &failure : cycle.failures)
            failures << where + failure;
    }
    QStringList landed;
    for (auto it = phases.cbegin(); it != phases.cend(); ++it)
        landed << QString("%1 %2").arg(it.value()).arg(it.key());
    const int runs = int(cycles.size());
    std::printf("Interruption: %d kills (%d at a request count, %d at a time; %s) in %d cycles; "
                "%d reruns (%d continued the killed session, %d in a new one); %d files checked "
                "between kill and rerun (%d of them hidden staging files); %d installations "
                "compared with the release after the rerun (%d entries); %d failures; seed %u, "
                "%d requests and %lld ms of work in a whole run\n",
                int(count(true)), byRequest, byTime, qPrintable(landed.join(", ")), runs, runs,
                continued, runs - continued, filesChecked, stagingFiles, compared, entriesCompared,
                int(failures.size()), seed, fullRequests, workMs);
    EXPECT_EQ(count(true), kills);
    EXPECT_EQ(failures, QStringList()) << "seed " << seed;
}

} // namespace
