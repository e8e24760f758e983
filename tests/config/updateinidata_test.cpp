/*
 * Exercises UpdateIniData on the update.ini in the updater folder that IsolatedEnvironment sets
 * up. get is checked as a validity test over a table of records. modify and modifyTempIni are
 * checked by reading the written files back with QSettings. As the cases show, a record counts
 * only in the [current] group, with an integer version, an existing dir and a non-empty type,
 * while an empty hv3dir is allowed.
 */
#include "isolatedenvironment.h"
#include "updateinidata.h"

#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// "%DIR%" in a record stands for a folder that exists.
struct GetCase
{
    const char *label;
    QByteArray ini; // empty: no file
    bool valid;
    int version;
    QString hv3dir;
    QString type;
};

using UpdateIniDataGet = IsolatedCases<GetCase>;

TEST_P(UpdateIniDataGet, countsOnlyAValidRecord)
{
    const GetCase &c = GetParam();
    // A real folder for %DIR% to stand for, since get rejects a dir that does not exist.
    const QString session = env.makeDir("session");
    if (!c.ini.isEmpty())
        env.writeFile(env.appDir + "/update.ini",
                      QByteArray(c.ini).replace("%DIR%", session.toUtf8()));

    // get still reports validity when all four pointers are null, so the outputs are optional.
    EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), c.valid);

    int version = -1;
    QString type = "untouched";
    QString dir = "untouched";
    QString hv3dir = "untouched";
    // The argument order is version, type, dir, hv3dir. On an invalid record none of the outputs
    // is written, which the sentinel values set before the call reveal.
    ASSERT_EQ(UpdateIniData::get(&version, &type, &dir, &hv3dir), c.valid);
    if (c.valid) {
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(dir, session);
        EXPECT_EQ(hv3dir, c.hv3dir);
    } else {
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, "untouched");
        EXPECT_EQ(dir, "untouched");
        EXPECT_EQ(hv3dir, "untouched");
    }
}

// dirDeleted points at a folder that is never made, and otherGroupOnly puts the keys under
// [Channel], which get does not read. versionNotANumber shows that trailing letters make the whole
// version invalid.
INSTANTIATE_TEST_SUITE_P(
    Records, UpdateIniDataGet,
    ::testing::Values(
        GetCase{"valid",
                "[Channel]\nbeta=true\n[current]\nversion=3100\ndir=%DIR%\nhv3dir=/opt/"
                "hv3\ntype=update_linux_x86\n",
                true, 3100, "/opt/hv3", "update_linux_x86"},
        GetCase{"emptyHv3dir", "[current]\nversion=12\ndir=%DIR%\nhv3dir=\ntype=client_linux_x86\n",
                true, 12, "", "client_linux_x86"},
        GetCase{"dirDeleted",
                "[current]\nversion=3100\ndir=%DIR%/gone\nhv3dir=/opt/hv3\ntype=update_linux_x86\n",
                false, 0, "", ""},
        GetCase{"versionNotANumber",
                "[current]\nversion=3100b\ndir=%DIR%\nhv3dir=/opt/hv3\ntype=update_linux_x86\n",
                false, 0, "", ""},
        GetCase{"versionMissing", "[current]\ndir=%DIR%\nhv3dir=/opt/hv3\ntype=update_linux_x86\n",
                false, 0, "", ""},
        GetCase{"typeEmpty", "[current]\nversion=3100\ndir=%DIR%\nhv3dir=/opt/hv3\ntype=\n", false,
                0, "", ""},
        GetCase{"dirEmpty",
                "[current]\nversion=3100\ndir=\nhv3dir=/opt/hv3\ntype=update_linux_x86\n", false, 0,
                "", ""},
        GetCase{"otherGroupOnly", "[Channel]\nversion=3100\ndir=%DIR%\ntype=update_linux_x86\n",
                false, 0, "", ""},
        GetCase{"noFile", "", false, 0, "", ""}),
    CaseLabel());

TEST(UpdateIniData, pathIsTheUpdaterFolderFile)
{
    IsolatedEnvironment env;
    // appDir is the folder the environment handed to setAppDirPathForTests.
    EXPECT_EQ(UpdateIniData::updateIniPath(), env.appDir + "/update.ini");
}

TEST(UpdateIniData, modifyKeepsTheOtherGroups)
{
    IsolatedEnvironment env;
    const QString session = env.makeDir("session");
    env.writeFile(env.appDir + "/update.ini",
                  "[Channel]\nalpha=http://alpha.test.invalid/\nalphaRevno=5\n"
                  "[current]\nversion=1\ndir=/old\n"
                  "[update]\nproxy=http://proxy.test.invalid:3128\nstreams=3\n");

    {
        // Scoped so the previous message handler is back before the file is read. The two expected
        // lines must match the logged text exactly, quotes included.
        MessageCapture capture;
        ASSERT_TRUE(UpdateIniData::modify(3100, session, "/opt/hv3", "update_linux_x86"));
        EXPECT_EQ(MessageCapture::lines(),
                  QStringList({"modify \"" + env.appDir + "/update.ini\" 3100 \"" + session +
                                   "\" \"/opt/hv3\" \"update_linux_x86\"",
                               "UpdateiniData::modify write result 0"}));
    }

    QSettings ini(env.appDir + "/update.ini", QSettings::IniFormat);
    // The other groups and their keys survive untouched. Only [current] is rewritten, and hv3dir
    // and type are added to it.
    EXPECT_EQ(ini.childGroups(), QStringList({"Channel", "current", "update"}));
    EXPECT_EQ(ini.value("Channel/alpha").toString(), "http://alpha.test.invalid/");
    EXPECT_EQ(ini.value("Channel/alphaRevno").toString(), "5");
    EXPECT_EQ(ini.value("update/proxy").toString(), "http://proxy.test.invalid:3128");
    EXPECT_EQ(ini.value("update/streams").toString(), "3");
    EXPECT_EQ(ini.value("current/version").toString(), "3100");
    EXPECT_EQ(ini.value("current/dir").toString(), session);
    EXPECT_EQ(ini.value("current/hv3dir").toString(), "/opt/hv3");
    EXPECT_EQ(ini.value("current/type").toString(), "update_linux_x86");
}

TEST(UpdateIniData, modifyReportsAFileThatCannotBeWritten)
{
    IsolatedEnvironment env;
    // The updater folder is a regular file, so nothing can be created in it.
    const QString blocked = env.tmpDir + "/blocked";
    IsolatedEnvironment::writeFile(blocked, "x");
    // The environment's destructor clears this path again, so later tests are not affected.
    setAppDirPathForTests(blocked);
    EXPECT_FALSE(UpdateIniData::modify(3100, env.tmpDir, "/opt/hv3", "update_linux_x86"));
}

TEST(UpdateIniData, modifyTempIniCopiesTheRecordAsClientType)
{
    IsolatedEnvironment env;
    const QString session = env.makeDir("session");
    env.writeFile(env.appDir + "/update.ini",
                  "[Channel]\nbeta=true\n[update]\nstreams=3\n[current]\nversion=3100\ndir=" +
                      session.toUtf8() + "\nhv3dir=/opt/hv3\ntype=update_linux_x86\n");

    // The copy holds only [current] with the four record keys, and the type update_linux_x86 comes
    // out as client_linux_x86. [Channel] and [update] are left behind.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(session));

    QSettings copy(session + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(copy.childGroups(), QStringList({"current"}));
    copy.beginGroup("current");
    EXPECT_EQ(copy.childKeys(), QStringList({"dir", "hv3dir", "type", "version"}));
    EXPECT_EQ(copy.value("version").toString(), "3100");
    EXPECT_EQ(copy.value("dir").toString(), session);
    EXPECT_EQ(copy.value("hv3dir").toString(), "/opt/hv3");
    EXPECT_EQ(copy.value("type").toString(), "client_linux_x86");
}

TEST(UpdateIniData, modifyTempIniNeedsAValidRecord)
{
    IsolatedEnvironment env;
    const QString session = env.makeDir("session");
    env.writeFile(env.appDir + "/update.ini", "[current]\nversion=3100\ndir=" + session.toUtf8() +
                                                  "/gone\ntype=update_linux_x86\n");
    // The record's dir does not exist, so modifyTempIni refuses and writes no file into the
    // session folder.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(session));
    EXPECT_FALSE(QFileInfo::exists(session + "/update.ini"));
}

} // namespace
