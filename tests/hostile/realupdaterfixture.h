// The real updater in a scratch folder of the test's own: an installation of a small client, a
// release of it on a loopback HTTP server, and runs of the updater from the installation, step
// one and the step two it starts, under runtree with the probe preloaded. Each test has its own
// folders, temporary and configuration folders and home included, and its own server port.
#ifndef REALUPDATERFIXTURE_H
#define REALUPDATERFIXTURE_H

#include "UpdateMessage.pb.h"
#include "loopbackhttpserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hv3test {

inline const int releaseVersion = 3100;

inline bool writeFile(const QString &path, const QByteArray &content, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size() &&
           ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

inline QByteArray randomBytes(unsigned seed, int size)
{
    std::mt19937 rng(seed);
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(rng());
    return bytes;
}

// Every entry below root but the updater's own files, "PATH file SHA-256", "PATH folder" or
// "PATH link", in order of their paths.
inline QStringList clientTree(const QString &root)
{
    QStringList tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative == "update" || relative.section('/', 0, 0) == "translations")
            continue;
        const QFileInfo info = it.fileInfo();
        QString entry = "link";
        if (info.isDir() && !info.isSymLink()) {
            entry = "folder";
        } else if (!info.isSymLink()) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            entry = file.open(QIODevice::ReadOnly) && hash.addData(&file)
                        ? "file " + hash.result().toHex()
                        : "unreadable";
        }
        tree << relative + " " + entry;
    }
    tree.sort();
    return tree;
}

// The name of the single-instance socket of the updater at `executable` (a canonical path) for a
// user whose home folder is `home`.
inline QString socketName(const QString &executable, const QString &home)
{
    QString key = executable.toLower() + home;
    key.remove('/');
    key.remove(':');
    const QByteArray bytes = key.toUtf8();
    return "HV3ClientUpdate" +
           QString::number(qChecksum(bytes.constData(), uint(bytes.size())), 16);
}

inline QByteArray versionAnswer(const QString &text)
{
    com::halvoric::update::Versions versions;
    versions.set_licenseagreementid(1);
    com::halvoric::update::Channel *channel = versions.add_channels();
    channel->set_name("stable");
    channel->set_version_number(releaseVersion);
    channel->set_version_string(text.toStdString());
    return QByteArray::fromStdString(versions.SerializeAsString());
}

// The process ids below `root`, from the parent ids in /proc; none below no process (0, the id
// QProcess gives one that has ended), whose children would be the whole machine's.
inline std::set<pid_t> descendantsOf(pid_t root)
{
    if (root <= 0)
        return {};
    std::multimap<pid_t, pid_t> children;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        QFile stat("/proc/" + entry + "/stat");
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        // The command name in parentheses may hold blanks; the state and the parent id follow.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        children.emplace(pid_t(fields.value(1).toInt()), pid);
    }
    std::set<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            if (found.insert(it->second).second)
                pending.push_back(it->second);
        }
    }
    return found;
}

// The arguments a process was started with, its program first; empty once it has ended.
inline QStringList commandLine(pid_t pid)
{
    QFile file(QString("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each argument ends with a null byte.
    QList<QByteArray> bytes = file.readAll().split('\0');
    bytes.removeLast();
    QStringList arguments;
    for (const QByteArray &argument : bytes)
        arguments << QString::fromLocal8Bit(argument);
    return arguments;
}

struct KeptOnFailure : QTemporaryDir
{
    using QTemporaryDir::QTemporaryDir;
    ~KeptOnFailure()
    {
        if (!::testing::Test::HasFailure())
            return;
        setAutoRemove(false);
        std::printf("Kept for a look: %s\n", qPrintable(path()));
    }
};

class RealUpdaterTest : public ::testing::Test
{
protected:
    // `scratch`: the template of the test's own folder, "…/NAME-XXXXXX".
    explicit RealUpdaterTest(const QString &scratch) : root(scratch) {}

    // The scratch folders, the updater's own files in the installation and in the updater
    // release's tree, and a small client: installed as "old", released as "new" (a changed text
    // and level, a new file). `tmpPath` is the temporary folder, by default "tmp" in the scratch.
    void makeInstallation(const QString &tmpPath = QString())
    {
        ASSERT_TRUE(root.isValid());
        install = root.filePath("install");
        tmp = tmpPath.isEmpty() ? root.filePath("tmp") : tmpPath;
        for (const QString &dir : {install, tmp, root.filePath("home"), root.filePath("config"),
                                   root.filePath("server"), root.filePath("updater")})
            ASSERT_TRUE(QDir().mkpath(dir));

        // The updater's own files, the same in the installation and in the release.
        for (const QString &dir : {root.filePath("updater"), install}) {
            // A hard link keeps the binary's own folder a scratch one without copying it.
            if (::link(HV3_UPDATER, QFile::encodeName(dir + "/update").constData()) != 0) {
                ASSERT_TRUE(QFile::copy(HV3_UPDATER, dir + "/update"));
            }
            ASSERT_TRUE(QDir().mkpath(dir + "/translations"));
            for (const QFileInfo &qm : QDir(HV3_TRANSLATIONS_DIR).entryInfoList({"update_*.qm"}))
                ASSERT_TRUE(QFile::copy(qm.filePath(), dir + "/translations/" + qm.fileName()));
        }
        const QString script = "#!/bin/sh\nexit 0\n";
        for (const QString &tree : {root.filePath("old"), root.filePath("new"), install})
            ASSERT_TRUE(writeFile(tree + "/hv3client_runscript.sh", script.toUtf8(), 0755));
        for (const QString &tree : {root.filePath("old"), install}) {
            ASSERT_TRUE(writeFile(tree + "/data/readme.txt", "Halvoric 3.0\n"));
            ASSERT_TRUE(writeFile(tree + "/data/level1.dat", randomBytes(1, 256 * 1024)));
        }
        ASSERT_TRUE(writeFile(root.filePath("new/data/readme.txt"), "Halvoric 3.1\n"));
        ASSERT_TRUE(writeFile(root.filePath("new/data/level1.dat"), randomBytes(2, 256 * 1024)));
        ASSERT_TRUE(writeFile(root.filePath("new/data/notes.txt"), "new in 3.1\n"));

        // The run log, for a look at a failed case's run.
        ASSERT_TRUE(writeFile(tmp + "/hv3_update_log", QByteArray()));
    }

    // Publishes the release of `step` ("updater" or "client") on the server; `options` are
    // hvrelease's (install commands, say).
    void release(const QString &step, const QString &oldTree, const QString &newTree,
                 const QStringList &options = {})
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(HV3_HVRELEASE,
                   QStringList{"--version", QString::number(releaseVersion), "--step", step,
                               "--key", HV3_TEST_DATA_DIR "/dev_private_key.der"} +
                       options + QStringList{oldTree, newTree, root.filePath("server")});
        ASSERT_TRUE(tool.waitForFinished(-1));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    }

    // The release's file at a server path below /client/, as the server's root holds it.
    QString serverFile(const QByteArray &path) const
    {
        return root.filePath("server") + QString::fromUtf8(path.mid(7));
    }

    // The release's files below /client/; anything else is not found.
    HttpResponse releaseFile(const QByteArray &path) const
    {
        HttpResponse response;
        if (path.startsWith("/client/") && !path.contains("..") &&
            QFileInfo(serverFile(path)).isFile()) {
            response.bodyFile = serverFile(path);
        } else {
            response.status = 404;
            response.body = "not found\n";
        }
        return response;
    }

    // Starts the updater from the installation as a user starts it, through `wrapper` (a
    // program that runs the updater, with its arguments) when given. runtree waits for the
    // detached step two and what that starts as well; only env carries the probe and `env`
    // (NAME=VALUE), so that they reach the updater and what it starts alone.
    void startRun(QProcess &runner, const QStringList &env,
                  const QStringList &wrapper = QStringList()) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmp);
        environment.insert("HOME", root.filePath("home"));
        environment.insert("HV3_CONFIG_DIR", root.filePath("config"));
        environment.insert("HV3_UPDATE_BASE_URL", server.baseUrl() + "/client/");
        environment.insert("HV3_VERSION_CHECK_URL", server.baseUrl() + "/hv3-client-2");
        environment.insert("HV3_BANNER_HOST", "127.0.0.1");
        environment.insert("HV3_LOGO_URL", server.baseUrl() + "/");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LANG", "C.UTF-8");
        environment.insert("LC_ALL", "C.UTF-8");
        environment.remove("XDG_RUNTIME_DIR");
        runner.setProcessEnvironment(environment);
        runner.setProcessChannelMode(QProcess::MergedChannels);
        runner.start("python3", QStringList{HV3_RUNTREE, "--timeout", "120", "--", "env",
                                            "LD_PRELOAD=" HV3_HOSTILEPROBE} +
                                    env + wrapper + QStringList{install + "/update"});
    }

    // Ends every process of a run by process id; runtree then ends by itself.
    static void endRun(QProcess &runner)
    {
        if (runner.state() == QProcess::NotRunning)
            return;
        const pid_t runnerPid = pid_t(runner.processId());
        for (int round = 0; round < 1000 && runner.state() != QProcess::NotRunning; ++round) {
            for (pid_t pid : descendantsOf(runnerPid))
                ::kill(pid, SIGKILL);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            runner.waitForFinished(10);
        }
    }

    // A banner cache (of no picture) keeps the updater from asking any banner server. Each file
    // comes under its name whole, so that a start that reads it meanwhile never sees half of it.
    bool writeBannerCache() const
    {
        const std::pair<const char *, QByteArray> files[] = {{"halvoric_banner.jpg", "no picture"},
                                                             {"halvoric_banner.txt", "x"}};
        for (const auto &file : files) {
            const QString path = tmp + "/" + file.first;
            if (!writeFile(path + ".part", file.second) ||
                ::rename(QFile::encodeName(path + ".part").constData(),
                         QFile::encodeName(path).constData()) != 0)
                return false;
        }
        return true;
    }

    // The session folders in the temporary folder.
    int sessionFolders() const
    {
        return QDir(tmp).entryList({"halvoric_temp_*"}, QDir::AllEntries | QDir::System).size();
    }

    // All run logs, one after the other.
    QByteArray runLogs() const
    {
        QByteArray logs;
        QDirIterator it(tmp + "/halvoric_update_log", QDir::Files);
        while (it.hasNext()) {
            QFile log(it.next());
            if (log.open(QIODevice::ReadOnly))
                logs += log.readAll();
        }
        return logs;
    }

    // The lines of a log file that the probe or a script appends to.
    static QStringList logLines(const QString &path)
    {
        QFile log(path);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    KeptOnFailure root;
    QString install;
    QString tmp;
    LoopbackHttpServer server;
};

} // namespace hv3test

#endif
