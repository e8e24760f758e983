/*
 * Builds the releases the reliability tests install: an old and a new tree of generated files, the
 * client step that hvrelease makes of them in a server folder, and the hash of every file of both
 * trees. makeSmallTrees and makeLargeTrees are TreeMakers that buildRelease calls; each writes
 * both trees through a TreeWriter from a fixed seed and returns the options that hvrelease is
 * given. relistServedFile signs a new ini after a served file was changed, flipByte damages a
 * file, and serveFrom maps a request path to a file below the server root.
 */
#include "testrelease.h"

#include "releasebuilder.h"
#include "steptwo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QUrl>

#include <random>

#include <sys/stat.h>

namespace hv3test {

namespace {

QByteArray randomBytes(std::mt19937 &rng, int size)
{
    QByteArray bytes(size, '\0');
    // Each byte is the low 8 bits of one draw, so a given generator state always gives the same
    // bytes.
    for (char &byte : bytes)
        byte = char(rng());
    return bytes;
}

QByteArray randomText(std::mt19937 &rng, int size)
{
    static const char letters[] = "abcdefghij klmnop\n";
    QByteArray text(size, '\0');
    for (char &byte : text)
        byte = letters[rng() % (sizeof letters - 1)];
    return text;
}

// Writes the files of a release's two trees and keeps the first failure.
struct TreeWriter
{
    const QString oldTree;
    const QString newTree;
    QString error;

    // chmod sets the mode exactly, whatever the umask; a failed mkpath shows up as a failed open.
    void write(const QString &root, const QString &path, const QByteArray &content, int mode = 0644)
    {
        const QString target = root + "/" + path;
        QDir().mkpath(QFileInfo(target).path());
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(content) != content.size() ||
            ::chmod(QFile::encodeName(target).constData(), mode_t(mode)) != 0)
            fail("cannot write " + target);
    }

    // The same path and mode go into both trees; equal contents give a file that both trees hold
    // unchanged.
    void both(const QString &path, const QByteArray &before, const QByteArray &after,
              int mode = 0644)
    {
        write(oldTree, path, before, mode);
        write(newTree, path, after, mode);
    }

    // An executable fixture of the build.
    QByteArray fixture(const QString &name)
    {
        QFile file(HV3_FIXTURE_DIR "/" + name);
        // On failure readAll returns empty and an empty file is written, but the recorded error
        // makes buildRelease fail.
        if (!file.open(QIODevice::ReadOnly))
            fail("missing fixture " + file.fileName());
        return file.readAll();
    }

    void fail(const QString &text)
    {
        if (error.isEmpty())
            error = text;
    }
};

// Runs hvrelease for the client step: release `version` of newTree for installations holding
// oldTree, into serverRoot/version.
QString makeClientRelease(const QString &oldTree, const QString &newTree, const QString &serverRoot,
                          int version, const QStringList &options)
{
    QProcess tool;
    // Merged channels put both the tool's output and its errors into the message;
    // waitForFinished(-1) waits without a time limit, and a tool that did not start fails it.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(HV3_HVRELEASE, QStringList{"--version", QString::number(version), "--step", "client",
                                          "--key", HV3_TEST_DATA_DIR "/dev_private_key.der"} +
                                  options + QStringList{oldTree, newTree, serverRoot});
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return "hvrelease failed: " + QString::fromLocal8Bit(tool.readAll());
    return QString();
}

} // namespace

QString makeSmallTrees(const QString &oldTree, const QString &newTree, QStringList *options)
{
    // A fixed seed gives the same trees on every run; the order of the draws below decides every
    // byte.
    std::mt19937 rng(9);
    TreeWriter trees{oldTree, newTree, QString()};
    trees.both("data/readme.txt", "Halvoric 3.1\n", "Halvoric 3.2\n");
    trees.both("data/sound/libsound.so.1", randomText(rng, 30000), randomText(rng, 30000), 0755);
    trees.both("hv3client_linux_x86", trees.fixture("elf32_x86_1"), trees.fixture("elf32_x86_2"),
               0755);
    // 1 << 20 bytes, 1 MiB of random data in each tree, so the two versions have nothing in
    // common.
    trees.both("levels/level1.dat", randomBytes(rng, 1 << 20), randomBytes(rng, 1 << 20));
    trees.both("hv3client_runscript.sh", "#!/bin/sh\nexit 0\n", "#!/bin/sh\nexit 0\n", 0755);
    // One file only in the old tree and one only in the new give a deletion and an addition.
    trees.write(oldTree, "obsolete.txt", "no longer used\n");
    trees.write(newTree, "new/notes.txt", "new in 3.2\n");
    *options =
        QStringList{"--gzip", "data/sound/*", "--lzma2", "levels/*", "--delete", "obsolete.txt=1"};
    return trees.error;
}

QString makeLargeTrees(const QString &oldTree, const QString &newTree, QStringList *options)
{
    // Any change in the number or order of draws changes every file written after it.
    std::mt19937 rng(20261214); // the same release every time
    TreeWriter trees{oldTree, newTree, QString()};
    // The second executable of each kind carries a data tail, so its patch takes a while.
    for (const QString kind : {"elf32_x86", "elf64_x64", "elf32_arm", "elf32_thumb", "pe32", "pe64",
                               "macho64", "macho_fat"}) {
        const QString suffix = kind.startsWith("pe") ? ".exe" : "";
        for (int withTail = 0; withTail < 2; ++withTail) {
            // withTail 0 gives an empty tail, withTail 1 gives 300000 bytes.
            const QByteArray oldTail = randomBytes(rng, withTail * 300000);
            QByteArray newTail = oldTail;
            // Every 4096th byte of the tail changes, at 0, 4096 and on up to 299008, 74 bytes in
            // all.
            for (int i = 0; i < newTail.size(); i += 4096)
                newTail[i] = char(newTail[i] ^ 0x5a);
            // For example "bin/elf32_x86_0" and "bin/pe32_1.exe", 16 executables from 8 kinds.
            trees.both(QString("bin/%1_%2%3").arg(kind).arg(withTail).arg(suffix),
                       trees.fixture(kind + "_1" + suffix) + oldTail,
                       trees.fixture(kind + "_2" + suffix) + newTail, 0755);
        }
    }
    for (int i = 0; i < 40; ++i) {
        // The first three files have 2000000 bytes, the others from 1000 to 200999.
        const int size = i < 3 ? 2000000 : 1000 + int(rng() % 200000);
        const QByteArray before = randomBytes(rng, size);
        trees.both(QString("data/level%1.dat").arg(i, 2, 10, QChar('0')), before,
                   i % 4 ? before.left(size / 2) + randomBytes(rng, size - size / 2) : before);
    }
    for (int i = 0; i < 40; ++i) {
        const QByteArray before = randomText(rng, 1000 + int(rng() % 60000));
        trees.both(QString("lib/libhv%1.so.1").arg(i, 2, 10, QChar('0')), before,
                   i % 3 ? before + "v2" : before, 0755);
    }
    // 100 files in folders t0 to t4, 20 each, named file000 to file099; odd ones gain a line.
    for (int i = 0; i < 100; ++i) {
        const QByteArray before = randomText(rng, 100 + int(rng() % 20000));
        trees.both(QString("res/t%1/file%2.txt").arg(i / 20).arg(i, 3, 10, QChar('0')), before,
                   i % 2 ? before + "\nnew line" : before);
    }
    for (int i = 0; i < 10; ++i)
        trees.write(newTree, QString("addons/pack%1/content.bin").arg(i), randomBytes(rng, 50000));
    for (int i = 0; i < 5; ++i)
        trees.write(oldTree, QString("obsolete/old%1.txt").arg(i), "old");
    trees.write(oldTree, "res/t0/gone.txt", "gone");
    // The new tree has 16 + 40 + 40 + 100 + 10 + 1 = 207 files, which the random test's check of
    // at least 200 relies on.
    trees.both("hv3client_runscript.sh", "#!/bin/sh\nexit 0\n", "#!/bin/sh\nexit 0\n", 0755);
    *options = QStringList{"--lzma2",  "data/*",     "--gzip",   "lib/*",
                           "--delete", "obsolete=2", "--delete", "res/t0/gone.txt=1"};
    return trees.error;
}

QString buildRelease(const QString &folder, int version, TreeMaker makeTrees, TestRelease *release)
{
    // The paths are set first, so the release names its folders even when a step fails.
    release->oldTree = folder + "/old";
    release->newTree = folder + "/new";
    release->serverRoot = folder + "/server";
    QStringList options;
    QString error = makeTrees(release->oldTree, release->newTree, &options);
    if (!error.isEmpty())
        return error;
    // The hashes are taken even when hvrelease failed; its error is still returned.
    error = makeClientRelease(release->oldTree, release->newTree, release->serverRoot, version,
                              options);
    release->oldFiles = fileHashes(release->oldTree);
    release->newFiles = fileHashes(release->newTree);
    return error;
}

QString relistServedFile(const QString &releaseFolder, const QString &group, const QString &key)
{
    const QString iniName = "hv3_client_linux_x86.ini";
    const QString served = releaseFolder + "/" + group + "/" + key;
    ReleaseBuilder builder(releaseFolder, iniName);
    QSettings ini(releaseFolder + "/" + iniName, QSettings::IniFormat);
    const QStringList groups = ini.childGroups();
    for (const QString &name : groups) {
        ini.beginGroup(name);
        const QStringList keys = ini.allKeys();
        for (const QString &lineKey : keys) {
            QStringList fields = ini.value(lineKey).toStringList();
            // QSettings reads unquoted commas as a list, so joining with commas gives back the
            // line's text.
            QString value = fields.join(',');
            if (name == group && lineKey == key) {
                // In the one line for group/key, the first two "::" fields become the served
                // file's SHA-512 and size.
                fields = value.split("::");
                fields[0] = ReleaseBuilder::sha512(served);
                fields[1] = QString::number(QFileInfo(served).size());
                value = fields.join("::");
            }
            if (!builder.addLine(name, lineKey + "=" + value))
                return builder.error();
        }
        ini.endGroup();
    }
    // The rebuilt ini is signed with the test key.
    if (!builder.publish(HV3_TEST_DATA_DIR "/dev_private_key.der"))
        return builder.error();
    return QString();
}

bool flipByte(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() == 0)
        return false;
    // For example, a 10-byte file has byte 5 changed; an empty file is left as it is and gives
    // false.
    const qint64 middle = file.size() / 2;
    file.seek(middle);
    char byte = 0;
    if (!file.getChar(&byte))
        return false;
    file.seek(middle);
    return file.putChar(char(byte ^ 0x5a));
}

HttpResponse serveFrom(const QString &serverRoot, const HttpRequest &request)
{
    // Decoding comes first, so a percent-encoded ".." is caught too.
    const QString path = QUrl::fromPercentEncoding(request.path);
    HttpResponse response;
    // Any ".." segment, or a path that is not a regular file below the root, gets 404.
    if (path.split('/').contains("..") || !QFileInfo(serverRoot + path).isFile()) {
        response.status = 404;
        response.body = "not found\n";
        return response;
    }
    response.bodyFile = serverRoot + path;
    return response;
}

} // namespace hv3test
