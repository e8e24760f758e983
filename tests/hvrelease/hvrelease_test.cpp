// The release tool from its command line: what it serves, the product ini it lists and signs,
// and the clear failures of a release it cannot make.
#include "checksignaturetaskspecification.h"
#include "patchengine/packedfile.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "rsakey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

namespace {

// The ELF identification prefix; the tool takes files starting with it for executables, which is
// why a changed one needs hvensemble unless --no-patches is given.
const QByteArray elfHead("\177ELF\x01\x01\x01", 7);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A marker instead of an empty array, so a missing file never matches expected empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray gunzip(const QString &path)
{
    gzFile file = gzopen(QFile::encodeName(path).constData(), "rb");
    QByteArray data;
    char buffer[4096];
    int read = 0;
    // gzread returns 0 at the end and -1 on error, both ending the loop; a file gzopen could not
    // open yields an empty array.
    while (file && (read = gzread(file, buffer, sizeof buffer)) > 0)
        data.append(buffer, read);
    if (file)
        gzclose(file);
    return data;
}

QString sha512(const QByteArray &data)
{
    // Lowercase hex digest, the form the tool's ini lines are compared against.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

struct ToolRun
{
    // Exit code, or -1 when the process did not exit normally.
    int code;
    QString out;
    QString err;
};

class HvRelease : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The temporary directory may sit behind a symbolic link, and the expected messages
        // replace {root} with this canonical form.
        base = QFileInfo(root.path()).canonicalFilePath();
        // The tool in a folder of the test's own, beside an hvensemble only when a test puts it
        // there.
        tool = path("bin/hvrelease");
        QDir().mkpath(path("bin"));
        // place reports failure through ASSERT, which only returns from place itself;
        // ASSERT_NO_FATAL_FAILURE stops SetUp as well.
        ASSERT_NO_FATAL_FAILURE(place(HV3_HVRELEASE, tool));
    }

    // A hard link, or a copy when the build lies on another file system.
    static void place(const char *program, const QString &to)
    {
        if (::link(program, QFile::encodeName(to).constData()) != 0) {
            ASSERT_TRUE(QFile::copy(program, to));
        }
    }

    QString path(const QString &rel) const { return base + "/" + rel; }

    void write(const QString &rel, const QByteArray &data)
    {
        // Missing parent folders are created first, so a test can write a deep path such as
        // new/data/x in one call.
        QDir().mkpath(QFileInfo(path(rel)).path());
        QFile file(path(rel));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    ToolRun run(const QStringList &options)
    {
        QProcess process;
        // OLD, NEW and SERVER_ROOT always follow the options, as the usage line requires; the wait
        // allows two minutes for the run.
        process.start(tool, options + QStringList{path("old"), path("new"), path("server")});
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    QStringList keyOptions(const char *step) const
    {
        // Version 12 puts the release under server/12; step picks the ini name,
        // hv3_client_linux_x86.ini for client and update_linux_x86.ini for updater in these tests.
        return {"--version", "12",    "--step",
                step,        "--key", HV3_TEST_DATA_DIR "/dev_private_key.der"};
    }

    QTemporaryDir root;
    QString base; // the root's canonical path, as the tool names its own folder
    QString tool;
};

TEST_F(HvRelease, ServesEveryNewFileAndListsAndSignsItsProductIni)
{
    write("old/bin/prog", elfHead + "version 1");
    write("old/data/same.txt", "same");
    write("old/data/changed.txt", "old text");
    write("old/obsolete.txt", "gone");
    write("new/bin/prog", elfHead + "version 2");
    write("new/data/same.txt", "same");
    write("new/data/changed.txt", "new text");
    // The '=' and ';' in this name check that the key survives being written to the ini and read
    // back.
    write("new/data/level=1; big.dat", QByteArray(100000, 'L'));
    write("new/lib/libx.so.1", "library");
    write("new/hooks/post.sh", "#!/bin/sh\n");

    const ToolRun result = run(keyOptions("client") +
                               QStringList{"--lzma2", "*.dat", "--gzip", "lib/*", "--no-patches",
                                           "--delete", "obsolete.txt=1", "--postinstall",
                                           "hooks/post.sh=linux32,__HV3_DIR__::x,optional"});
    ASSERT_EQ(result.code, 0) << result.err.toStdString();
    // Every new file is listed, one per line in sorted order, including the unchanged same.txt;
    // obsolete.txt appears only in the delete group.
    EXPECT_EQ(result.out, "base/bin/prog\n"
                          "base/data/changed.txt\n"
                          "base/data/level=1; big.dat._lzma2_\n"
                          "base/data/same.txt\n"
                          "base/hooks/post.sh\n"
                          "base/lib/libx.so.1.gz\n");

    const QString release = path("server/12");
    const QString ini = release + "/hv3_client_linux_x86.ini";
    auto served = [&](const QString &key) { return release + "/base/" + key; };
    auto size = [&](const QString &key) { return QString::number(QFileInfo(served(key)).size()); };
    QSettings settings(ini, QSettings::IniFormat);
    EXPECT_EQ(settings.childGroups(), QStringList({"base", "delete", "postinstall"}));
    settings.beginGroup("base");
    EXPECT_EQ(settings.allKeys(),
              QStringList({"bin/prog", "data/changed.txt", "data/level=1; big.dat._lzma2_",
                           "data/same.txt", "hooks/post.sh", "lib/libx.so.1.gz"}));
    // A plain file's value is its hash and its size: "new text" has 8 bytes.
    EXPECT_EQ(settings.value("data/changed.txt").toString(), sha512("new text") + "::8");
    const QByteArray big(100000, 'L');
    const QString packed = "data/level=1; big.dat._lzma2_";
    // A packed file's value is the served file's hash and size, then the original's hash and size,
    // then the key it unpacks to.
    EXPECT_EQ(settings.value(packed).toString(), ReleaseBuilder::sha512(served(packed)) +
                                                     "::" + size(packed) + "::" + sha512(big) +
                                                     "::100000::data/level=1; big.dat");
    EXPECT_EQ(settings.value("lib/libx.so.1.gz").toString(),
              ReleaseBuilder::sha512(served("lib/libx.so.1.gz")) + "::" + size("lib/libx.so.1.gz") +
                  "::" + sha512("library") + "::7::lib/libx.so.1");
    settings.endGroup();
    EXPECT_EQ(settings.value("delete/obsolete.txt").toString(), "1");
    // QSettings reads the comma-separated postinstall value back as a list of three strings.
    EXPECT_EQ(settings.value("postinstall/hooks/post.sh").toStringList(),
              QStringList({"linux32", "__HV3_DIR__::x", "optional"}));

    // What the server hands out restores the new tree.
    EXPECT_EQ(readAll(served("bin/prog")), elfHead + "version 2");
    EXPECT_EQ(gunzip(served("lib/libx.so.1.gz")), "library");
    ASSERT_TRUE(
        patchengine::DecompressPackedFile(QFile::encodeName(served(packed)).toStdString(),
                                          QFile::encodeName(path("restored")).toStdString()));
    EXPECT_EQ(readAll(path("restored")), big);
    // The ini is also served in packed form beside itself, and that copy must restore to the same
    // bytes.
    ASSERT_TRUE(
        patchengine::DecompressPackedFile(QFile::encodeName(ini + "._lzma2_").toStdString(),
                                          QFile::encodeName(path("restored.ini")).toStdString()));
    EXPECT_EQ(readAll(path("restored.ini")), readAll(ini));
    initCrypto();
    // The written ini must pass CheckSigFunc's signature check.
    EXPECT_TRUE(CheckSigFunc(ini, QString()).run());
}

TEST_F(HvRelease, AChangedExecutableIsPackedAndPatchedFromItsOldVersion)
{
    // Unlike the first test, hvensemble sits beside the tool, so the changed executable can be
    // patched.
    ASSERT_NO_FATAL_FAILURE(place(HV3_HVENSEMBLE, path("bin/hvensemble")));
    const QByteArray oldProgram = readAll(HV3_FIXTURE_DIR "/elf32_x86_1");
    const QByteArray newProgram = readAll(HV3_FIXTURE_DIR "/elf32_x86_2");
    write("old/bin/client", oldProgram);
    write("new/bin/client", newProgram);

    const ToolRun result = run(keyOptions("updater"));
    ASSERT_EQ(result.code, 0) << result.err.toStdString();
    // Without --no-patches the changed executable is served both whole and as a patch.
    EXPECT_EQ(result.out, "base/bin/client._lzma2_\nbase/bin/client._patch_\n");
    const QString patch = path("server/12/base/bin/client._patch_");
    QSettings settings(path("server/12/update_linux_x86.ini"), QSettings::IniFormat);
    // A patch line holds the patch's hash and size, then the hash and size of the old file it
    // applies to, then the key of the file it produces.
    EXPECT_EQ(settings.value("base/bin/client._patch_").toString(),
              ReleaseBuilder::sha512(patch) + "::" + QString::number(QFileInfo(patch).size()) +
                  "::" + sha512(oldProgram) + "::" + QString::number(oldProgram.size()) +
                  "::bin/client");
    EXPECT_LT(QFileInfo(patch).size(), newProgram.size());
    // The patch turns the old program into the new one.
    EXPECT_EQ(QProcess::execute(HV3_HVENSEMBLE,
                                {"apply", path("old/bin/client"), patch, path("patched")}),
              0);
    EXPECT_EQ(readAll(path("patched")), newProgram);
}

struct FailureCase
{
    const char *label;
    QStringList options;
    const char *link;    // a link in the new tree
    const char *message; // {root} stands for the test's folder
    const char *extra;   // one more file in the new tree
    // Makes gtest print the label for a failing parameter instead of its raw bytes.
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }
};

// Reuses HvRelease's scratch tree and run helper, with one FailureCase per instantiation.
class HvReleaseFailure : public HvRelease, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(HvReleaseFailure, EndsWith1AndSaysWhy)
{
    const FailureCase &c = GetParam();
    // Each case starts from a changed executable, so without --no-patches the tool needs
    // hvensemble, which this fixture never places.
    write("old/bin/prog", elfHead + "version 1");
    write("new/bin/prog", elfHead + "version 2");
    if (c.link) {
        // On Unix QFile::link makes a symbolic link, the kind of entry the tool rejects as not a
        // regular file.
        ASSERT_TRUE(QFile::link(path("old/bin/prog"), path(c.link)));
    }
    if (c.extra)
        write(c.extra, "extra");
    const ToolRun result = run(c.options);
    EXPECT_EQ(result.code, 1);
    // The whole of standard error is compared, so the message must be the only thing written
    // there.
    EXPECT_EQ(result.err, QString(c.message).replace("{root}", base));
}

// Most cases pass --no-patches, so the changed prog does not stop the run before the check each
// case is meant to reach.
const FailureCase failureCases[] = {
    {"ChangedExecutableWithoutHvensemble",
     {"--version", "3", "--step", "updater", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der"},
     nullptr,
     "hvrelease: ensemble patches need the hvensemble tool, not found at "
     "'{root}/bin/hvensemble'\n",
     nullptr},
    {"NoKey",
     {"--version", "3", "--step", "client"},
     nullptr,
     "hvrelease: usage: hvrelease --version N --step updater|client --key PRIVATE.der [options] "
     "OLD NEW SERVER_ROOT (--help lists the options)\n",
     nullptr},
    {"LinkInTheNewTree",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches"},
     "new/link",
     "hvrelease: {root}/new/link is not a regular file\n",
     nullptr},
    {"GroupWithASlash",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--group", "a/b"},
     nullptr,
     "hvrelease: invalid group name 'a/b'\n",
     nullptr},
    {"DeleteWithoutCode",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--delete", "obsolete.txt"},
     nullptr,
     "hvrelease: a delete line wants KEY=VALUE, not 'obsolete.txt'\n",
     nullptr},
    // The updater reads these groups as lists of deletions and commands: the release's files
    // would be deleted from the installation.
    {"GroupNamedLikeTheDeleteGroup",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--group", "delete"},
     nullptr,
     "hvrelease: invalid group name 'delete'\n",
     nullptr},
    {"GroupNamedLikeThePostinstallGroup",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--group", "postinstall"},
     nullptr,
     "hvrelease: invalid group name 'postinstall'\n",
     nullptr},
    // The updater takes every key ending in "_patch_" for a patch line, and this one's two
    // fields fail the whole update.
    {"FileNamedLikeAPatch",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches"},
     nullptr,
     "hvrelease: data/cache_patch_ cannot be listed: the updater reads a key ending in _patch_ "
     "as a patch\n",
     "new/data/cache_patch_"},
    // The updater stages and keeps files beside the installed ones under such names, and
    // removes them after a successful step: this file would be lost on every installation.
    {"FileNamedLikeAKeptCopy",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches"},
     nullptr,
     "hvrelease: bin/.prog.hv3old cannot be listed: the updater stages and keeps files under "
     "such names\n",
     "new/bin/.prog.hv3old"},
    {"FileNamedLikeAStagedCopy",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--lzma2", "*"},
     nullptr,
     "hvrelease: bin/.prog.hv3new cannot be listed: the updater stages and keeps files under "
     "such names\n",
     "new/bin/.prog.hv3new"},
    // Served under one name, one of the two files would be missing from the release.
    {"PlainFileNamedLikeAnotherOnesPackedForm",
     {"--version", "3", "--step", "client", "--key", HV3_TEST_DATA_DIR "/dev_private_key.der",
      "--no-patches", "--gzip", "bin/prog"},
     nullptr,
     "hvrelease: bin/prog.gz cannot be served as base/bin/prog.gz: another file is served under "
     "that name\n",
     "new/bin/prog.gz"},
};

// The label becomes each test's name, so labels must be unique and made only of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HvReleaseFailure, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
