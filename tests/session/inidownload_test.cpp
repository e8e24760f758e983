/*
 * Tests the task that fetches and verifies the product ini against a loopback HTTP server serving
 * release 7 from the scratch server folder. Each test prepares the local temp folder, runs the
 * task, and then checks its state, run log, subtask plan, the paths the server was asked for and
 * the files left behind. The cases cover which files are already present, downloads over their
 * size bound, a stale packed ini, the updater's product ini and a failed signature check.
 */
#include "checksignaturetaskspecification.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "loopbackhttpserver.h"
#include "release.h"
#include "rsakey.h"
#include "slowfileopspecification.h"

#include <QNetworkAccessManager>

using namespace hv3test;

namespace {

class IniDownloadTest : public ScratchTest
{
public:
    void SetUp() override
    {
        // The base setup comes first because it provides root and the temp folder. The version
        // number matches the release's, so the task requests files below "/7/".
        ScratchTest::SetUp();
        initCrypto();
        server.serveDirectory("/", root + "/server");
        imageBaseUrl = server.baseUrl() + "/";
        config.versionNumber = 7;
        release.reset(new Release(root + "/server", 7, true));
        release->addLine("delete", "gone=1");
        release->publish();
    }

    // The path in the temp folder of the release's ini name plus the suffix, e.g. local(".sig") is
    // the local signature.
    QString local(const QString &suffix = QString()) const
    {
        return temp(release->iniName() + suffix);
    }

    // What the task ran: each subtask's kind and weight.
    static QStringList plan(const IniDownloadTaskSpecification &task)
    {
        QStringList steps;
        for (TaskSpecification *sub : task.tasks) {
            // qobject_cast yields null for any other type, so a subtask that is neither a download
            // nor an unpack counts as a check.
            const char *kind = qobject_cast<DownloadTaskSpecification *>(sub)           ? "download"
                               : qobject_cast<FileUnpackTaskSpecification_lzma2 *>(sub) ? "unpack"
                                                                                        : "check";
            // Weights are compared in their printed form, so the expected lists hold them as text.
            steps << QString("%1 %2").arg(kind).arg(sub->weight);
        }
        return steps;
    }

    // The request paths in the order the server received them, with duplicates kept.
    QStringList requests() const
    {
        QStringList paths;
        for (const HttpRequest &request : server.requests())
            paths << QString::fromUtf8(request.path);
        return paths;
    }

    LoopbackHttpServer server;
    QNetworkAccessManager manager;
    std::unique_ptr<Release> release;
};

struct WeightCase
{
    const char *name;
    bool iniPresent;
    bool sigPresent;
    QStringList plan;
    // The expected plan and requests for one combination of local ini and signature present before
    // the run.
    QStringList requests; // below the version folder

    friend void PrintTo(const WeightCase &c, std::ostream *os) { *os << c.name; }
};

class IniDownloadWeights : public IniDownloadTest, public ::testing::WithParamInterface<WeightCase>
{
};

TEST_P(IniDownloadWeights, FetchesWhatIsMissingAndChecksTheSignature)
{
    const WeightCase &c = GetParam();
    // Copying the published files stands in for an earlier download.
    if (c.iniPresent)
        QFile::copy(release->iniPath(), local());
    if (c.sigPresent)
        QFile::copy(release->iniPath() + ".sig", local(".sig"));
    // The last argument is the task's weight, which doneFrac must equal once it has finished.
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    MessageLog log(&task);
    runTask(&task);

    EXPECT_EQ(task.state, TASK_FINISHED);
    EXPECT_EQ(log.lines.value(0), "Download / check product ini");
    EXPECT_EQ(plan(task), c.plan);
    QStringList expected;
    for (const QString &path : c.requests)
        expected << "/7/" + path;
    EXPECT_EQ(requests(), expected);
    // The local ini must match the published one byte for byte, whether it was copied or
    // downloaded and unpacked.
    EXPECT_EQ(readFile(local()), readFile(release->iniPath()));
    EXPECT_DOUBLE_EQ(task.doneFrac, 0.1);
}

// The downloads and the check share a weight of 1 (0.3333 + 0.6667, or 0.3333 + 0.3333 + 0.3334),
// and the unpack carries 1 of its own. The ini is only ever fetched packed as "._lzma2_".
const WeightCase weightCases[] = {
    {"BothPresent", true, true, {"check 1"}, {}},
    {"SignatureMissing",
     true,
     false,
     {"download 0.3333", "check 0.6667"},
     {"hv3_client_linux_x86.ini.sig"}},
    {"IniMissing",
     false,
     true,
     {"download 0.3333", "unpack 1", "check 0.6667"},
     {"hv3_client_linux_x86.ini._lzma2_"}},
    {"BothMissing",
     false,
     false,
     {"download 0.3333", "unpack 1", "download 0.3333", "check 0.3334"},
     {"hv3_client_linux_x86.ini._lzma2_", "hv3_client_linux_x86.ini.sig"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniDownloadWeights, ::testing::ValuesIn(weightCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The packed product ini and its signature have no size given before they are fetched: each
// has a bound of its own, and a server that sends more fails the download and leaves neither
// the file nor a part of it behind.
struct OversizeCase
{
    const char *name;
    const char *suffix; // of the file the server makes too long
    // The byte limit for that file; the server's copy is made one byte longer.
    qint64 bound;

    friend void PrintTo(const OversizeCase &c, std::ostream *os) { *os << c.name; }
};

class IniDownloadOversize : public IniDownloadTest,
                            public ::testing::WithParamInterface<OversizeCase>
{
};

TEST_P(IniDownloadOversize, AFileBeyondItsBoundIsNotFetchedWhole)
{
    const OversizeCase &c = GetParam();
    const QString path = "hv3_client_linux_x86.ini" + QString(c.suffix);
    // Sparse: the server streams it without holding it on disk.
    ASSERT_TRUE(QFile::resize(release->iniPath() + c.suffix, c.bound + 1));
    // With the ini already local, only the signature needs fetching, so the packed ini is never
    // requested.
    if (QByteArray(c.suffix) == ".sig")
        QFile::copy(release->iniPath(), local());
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    MessageLog log(&task);
    runTask(&task);

    EXPECT_EQ(task.state, TASK_FAILED);
    // The refusal appears once for each of the five requests before the download gives up.
    const QString refusal = path + " is longer than " + QString::number(c.bound) + " bytes";
    EXPECT_EQ(log.lines,
              (QStringList{"Download / check product ini", "Downloading " + path, refusal, refusal,
                           refusal, refusal, refusal, "Unable to download " + path}));
    EXPECT_EQ(server.requestCount("/7/" + path.toUtf8()), 5);
    EXPECT_FALSE(QFileInfo::exists(local(c.suffix)));
    // No partial file may be left at the staging path either.
    EXPECT_FALSE(QFileInfo::exists(SlowFileOpFunc::stagingPath(local(c.suffix))));
}

const OversizeCase oversizeCases[] = {
    {"PackedIni", "._lzma2_", IniDownloadTaskSpecification::maxPackedProductIniSize},
    {"Signature", ".sig", maxSignatureFileSize},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniDownloadOversize, ::testing::ValuesIn(oversizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The packed file alone does not count as a fetched ini: it is downloaded again over the stale
// content and kept after unpacking. The signature is present, so it is the only request.
TEST_F(IniDownloadTest, APackedIniLeftWithoutTheUnpackedOneIsFetchedAgain)
{
    writeFile(local("._lzma2_"), "left by an interrupted run");
    QFile::copy(release->iniPath() + ".sig", local(".sig"));
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    MessageLog log(&task);
    runTask(&task);
    // The log is printed if the task does not finish.
    EXPECT_EQ(task.state, TASK_FINISHED) << log.lines.join("\n").toStdString();
    EXPECT_EQ(requests(), QStringList{"/7/hv3_client_linux_x86.ini._lzma2_"});
    EXPECT_EQ(readFile(local("._lzma2_")), readFile(release->iniPath() + "._lzma2_"));
}

TEST_F(IniDownloadTest, UpdaterStepUsesTheUpdaterProductIniWhateverTheClientType)
{
    // With isClientUpdate false, the updater's ini "update_linux_x86.ini" is fetched even though
    // the client type names the client.
    config.isClientUpdate = false;
    config.clientType = "client_linux_x86";
    Release updater(root + "/server", 7, false);
    updater.addLine("delete", "gone=1");
    updater.publish();
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    runTask(&task);
    EXPECT_EQ(task.state, TASK_FINISHED);
    EXPECT_EQ(requests(),
              (QStringList{"/7/update_linux_x86.ini._lzma2_", "/7/update_linux_x86.ini.sig"}));
    EXPECT_TRUE(QFileInfo::exists(temp("update_linux_x86.ini")));
}

// A wrong signature (here one left from another release, or a product ini altered after
// signing) fails the task at once; the unverified files are removed, so that the next run of
// the version fetches them again instead of failing the same way for good.
TEST_F(IniDownloadTest, AFailedVerificationEndsTheTaskAndDropsTheUnverifiedFiles)
{
    // Each pass removes and recopies both files, so it starts from valid ones before altering one
    // of them.
    for (const char *altered : {"signature", "ini"}) {
        SCOPED_TRACE(altered);
        QFile::remove(local());
        QFile::remove(local(".sig"));
        QFile::copy(release->iniPath(), local());
        QFile::copy(release->iniPath() + ".sig", local(".sig"));
        if (QByteArray(altered) == "signature")
            writeFile(local(".sig"), readFile(local(".sig")).replace(0, 1, "x"));
        else
            writeFile(local(), readFile(local()) + "\n[more]\n");
        IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
        QList<int> ends;
        // Records the state at the moment canceled is emitted; it must already be TASK_FAILED by
        // then.
        QObject::connect(&task, &TaskSpecification::canceled, [&] { ends << task.state; });
        MessageLog log(&task);
        // The test runs the task itself and waits until its last subtask, the check, has failed.
        task.execute();
        waitUntil([&] { return task.tasks.last()->state == TASK_FAILED; });

        EXPECT_EQ(task.state, TASK_FAILED);
        EXPECT_EQ(ends.value(0), TASK_FAILED);
        EXPECT_EQ(log.lines, (QStringList{"Download / check product ini",
                                          "Signature check failed for " + local(),
                                          "Could not verify the product ini file. Aborting"}));
        EXPECT_FALSE(QFileInfo::exists(local()));
        EXPECT_FALSE(QFileInfo::exists(local(".sig")));
    }
    // Both files were present in every pass, so nothing was downloaded.
    EXPECT_EQ(server.requests().size(), 0);
}

} // namespace
