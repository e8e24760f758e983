// The patch task over real ensemble patches between two variants of an executable fixture: what
// each engine status shows in the run log and what it leaves behind.
#include "filetaskspecification_patch.h"
#include "fixtures.h"
#include "release.h"

using namespace hv3test;

namespace {

// NotEnsemble writes plain text as the patch; FromTheOldFile builds a real one from fixture
// version 1 to 2 with the ensemble tool.
enum class PatchFile
{
    NotEnsemble,
    FromTheOldFile,
};

// Matching writes version 1, which the patch was made from; Other writes version 2; Missing writes
// nothing.
enum class OldFile
{
    Matching,
    Other,
    Missing,
};

struct PatchStatusCase
{
    const char *name;
    const char *folder; // below the temporary and installation folders, holding the three files
    PatchFile patch;
    OldFile old;
    int status;
    QStringList statusLines; // what the run log says of the status
    bool succeeds;

    friend void PrintTo(const PatchStatusCase &c, std::ostream *os) { *os << c.name; }
};

// Only the non-ensemble case adds a log line between the status line and the result line.
const PatchStatusCase patchStatusCases[] = {
    {"NotAnEnsemblePatch", "", PatchFile::NotEnsemble, OldFile::Matching, 5,
     QStringList{"Not an ensemble patch"}, false},
    {"OldFileDoesNotMatch", "", PatchFile::FromTheOldFile, OldFile::Other, 8, QStringList(), false},
    {"OldFileMissing", "", PatchFile::FromTheOldFile, OldFile::Missing, 4, QStringList(), false},
    // The engine takes file names as bytes; it finds these files only by their UTF-8 names.
    {"NonAsciiPaths", "Ärger €/ß", PatchFile::FromTheOldFile, OldFile::Matching, 1, QStringList(),
     true},
};

class FileTaskSpecification_patchStatus : public ScratchTest,
                                          public ::testing::WithParamInterface<PatchStatusCase>
{
};

// Only the lines from the engine's status to the task's result.
QStringList statusPart(const QStringList &debugLines)
{
    // Once the status line is seen, every line is kept up to and including the first "Patch
    // result" line. If there is no status line, the result is empty.
    QStringList part;
    bool inside = false;
    for (const QString &line : debugLines) {
        inside = inside || line.startsWith("ApplyEnsemblePatch status =");
        if (inside)
            part << line;
        if (inside && line.startsWith("Patch result"))
            break;
    }
    return part;
}

TEST_P(FileTaskSpecification_patchStatus, LogsTheStatusAndLeavesAFailedDestinationAlone)
{
    const PatchStatusCase &c = GetParam();
    const std::string earlierPath = fixtures::path("elf32_x86", 1);
    const std::string nowPath = fixtures::path("elf32_x86", 2);
    HV3_REQUIRE_FIXTURE(earlierPath);
    HV3_REQUIRE_FIXTURE(nowPath);
    const QByteArray earlier = readFile(QString::fromStdString(earlierPath));
    const QByteArray now = readFile(QString::fromStdString(nowPath));
    // An empty folder puts the files directly in the temp and installation folders.
    const QString name = *c.folder ? QString::fromUtf8(c.folder) + "/hv3client_linux_x86"
                                   : QString("hv3client_linux_x86");
    const QString old = temp(name + "_old");
    const QString patch = temp(name + "._patch_");
    const QString dst = inst(name);
    QDir().mkpath(QFileInfo(old).path());
    if (c.patch == PatchFile::NotEnsemble)
        writeFile(patch, "not an ensemble patch");
    else
        ASSERT_TRUE(runTool(HV3_HVENSEMBLE, {"create", QString::fromStdString(earlierPath),
                                             QString::fromStdString(nowPath), patch}));
    if (c.old != OldFile::Missing)
        writeFile(old, c.old == OldFile::Matching ? earlier : now);
    // A placeholder destination lets a failure be checked by comparing the installation folder's
    // digest before and after.
    writeFile(dst, "installed");
    const QMap<QString, QString> before = folderDigest(installDir);

    DebugCapture debug;
    RollbackDataList records;
    FileTaskSpecification_patch task(&records, old, patch, dst, nullptr, 0.8);
    MessageLog log(&task);
    runTask(&task);

    // The status line names the staging path of the destination, not the destination itself.
    const QString staged = SlowFileOpFunc::stagingPath(dst);
    EXPECT_EQ(statusPart(DebugCapture::take()),
              QStringList{QString("ApplyEnsemblePatch status = %1 %2 %3 %4")
                              .arg(c.status)
                              .arg(old, patch, staged)}
                  << c.statusLines
                  << QString("Patch result %1").arg(c.succeeds ? "true" : "false"));
    if (c.succeeds) {
        EXPECT_EQ(task.state, TASK_FINISHED);
        EXPECT_EQ(log.lines, QStringList());
        EXPECT_EQ(readFile(dst), now);
        // A successful patch leaves exactly one rollback record; a failure leaves none.
        EXPECT_EQ(records.size(), 1);
    } else {
        EXPECT_EQ(task.state, TASK_FAILED);
        EXPECT_EQ(log.lines, QStringList{QString("Could not patch '%1' to '%2'").arg(old, dst)});
        EXPECT_EQ(folderDigest(installDir), before);
        EXPECT_TRUE(records.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTaskSpecification_patchStatus,
                         ::testing::ValuesIn(patchStatusCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
