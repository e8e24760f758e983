/*
 * Tests that ProcessTools starts the client updater and the client start script in a given folder
 * with given arguments. A shell recorder stands in for each program: it writes its working folder
 * and each argument to run.txt, which waitForRecord polls for and reads. A folder without the
 * updater must only produce a log line.
 */
#include "processtools.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "eventwait.h"
#include "isolatedenvironment.h"

namespace {

// A program that records its working folder and arguments, then renames the record
// into place so that a reader never sees half of it.
void writeRecorder(const QString &path)
{
    // Each argument is echoed in brackets, so "42" records as "[42]" and an empty or spaced
    // argument still shows its bounds.
    IsolatedEnvironment::writeFile(path,
                                   "#!/bin/sh\n"
                                   "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > run.part\n"
                                   "mv run.part run.txt\n");
    // The recorder needs the owner's execute bit to be started at all.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray waitForRecord(const QString &dir)
{
    QFile record(dir + "/run.txt");
    // On timeout an empty array is returned, so the comparison fails instead of hanging.
    if (!waitUntil([&] { return record.exists(); }))
        return QByteArray();
    record.open(QIODevice::ReadOnly);
    return record.readAll();
}

TEST(ProcessTools, StartClientUpdaterRunsUpdateInItsFolderWithTheArguments)
{
    IsolatedEnvironment env;
    const QString dir = env.makeDir("session");
    writeRecorder(dir + "/update");
    ProcessTools::startClientUpdater(dir, {"--clientupdate", "client_linux_x86", "42", "#"});
    // The folder is compared in canonical form, as pwd may print the resolved path.
    EXPECT_EQ(waitForRecord(dir), QFileInfo(dir).canonicalFilePath().toUtf8() +
                                      "\n[--clientupdate]\n[client_linux_x86]\n[42]\n[#]\n");
}

TEST(ProcessTools, StartClientUpdaterWithoutUpdateOnlyLogs)
{
    IsolatedEnvironment env;
    const QString dir = env.makeDir("session");
    MessageCapture log;
    ProcessTools::startClientUpdater(dir, {"--clientupdate"});
    EXPECT_EQ(log.lines().last(), "Failed to find \"" + dir + "/update\"");
    EXPECT_FALSE(log.lines().join('\n').contains("starting"));
}

TEST(ProcessTools, StartHv3ClientRunsTheStartScriptWithoutArguments)
{
    IsolatedEnvironment env;
    const QString dir = env.makeDir("install");
    writeRecorder(dir + "/hv3client_runscript.sh");
    ProcessTools::startHv3Client(dir);
    // A record of only the folder line means no arguments were passed.
    EXPECT_EQ(waitForRecord(dir), QFileInfo(dir).canonicalFilePath().toUtf8() + "\n");
}

} // namespace
