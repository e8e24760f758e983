/*
 * Sets up and runs the updater's step two in a scratch tree, and turns what it leaves into text
 * that tests compare. A StepTwo fixes the installation, temporary, home and configuration folders
 * below one root. makeSession builds a session folder inside the temporary folder, and start
 * launches that folder's updater with an environment that keeps all of its paths inside the root.
 * fileHashes and describeTree reduce a tree to a map keyed by relative path, which treeDifferences
 * compares; readUserView, reasonsIn and outputSince turn the probe log and the shared updater.out
 * into failure text.
 */
#include "steptwo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

namespace hv3test {

// mkpath also succeeds for folders that already exist, so a second StepTwo may be built on the
// same root.
StepTwo::StepTwo(const QString &root)
    : root(root), installDir(root + "/install"), tmpDir(root + "/tmp"), homeDir(root + "/home"),
      configDir(root + "/config")
{
    for (const QString &dir : {installDir, tmpDir, homeDir, configDir})
        QDir().mkpath(dir);
}

QString StepTwo::makeSession(int version, const QString &name) const
{
    const QString session = tmpDir + "/" + name;
    // Making the translations folder also makes the session folder itself; an empty return is what
    // callers check for.
    if (!QDir().mkpath(session + "/translations"))
        return QString();
    // When `update` already exists, both the link and QFile::copy fail, so a name can be made into
    // a session only once.
    const QString updater = session + "/update";
    // A hard link keeps the updater's own folder in the scratch tree without copying it.
    if (::link(HV3_UPDATER, QFile::encodeName(updater).constData()) != 0 &&
        !QFile::copy(HV3_UPDATER, updater))
        return QString();
    // A missing catalog folder gives an empty list and a session without translations; copy
    // failures are not counted.
    const QStringList catalogs = QDir(HV3_TRANSLATIONS_DIR).entryList({"update_*.qm"}, QDir::Files);
    for (const QString &catalog : catalogs)
        QFile::copy(HV3_TRANSLATIONS_DIR "/" + catalog, session + "/translations/" + catalog);
    QSettings record(session + "/update.ini", QSettings::IniFormat);
    record.beginGroup("current");
    record.setValue("version", version);
    record.setValue("dir", session);
    record.setValue("hv3dir", installDir);
    record.setValue("type", "client_linux_x86");
    record.endGroup();
    // The status reflects write errors only after sync has flushed the record.
    record.sync();
    return record.status() == QSettings::NoError ? session : QString();
}

bool StepTwo::canContinue(const QString &session)
{
    // False both for a missing updater and for a folder in its place.
    if (!QFileInfo(session + "/update").isFile())
        return false;
    QSettings record(session + "/update.ini", QSettings::IniFormat);
    // Only these two keys are checked; hv3dir and type may be absent.
    return record.contains("current/version") && record.contains("current/dir");
}

void StepTwo::start(ChildProcess &process, const QString &session, int version,
                    const QString &baseUrl, const QString &probeLog) const
{
    // A banner cache keeps the updater from asking any banner server; step two removes it.
    for (const char *cache : {"/halvoric_banner.jpg", "/halvoric_banner.txt"}) {
        QFile file(tmpDir + cache);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
    // Creates or truncates an empty file; the QFile is closed as soon as the temporary is
    // destroyed.
    QFile(tmpDir + "/hv3_update_log").open(QIODevice::WriteOnly);

    // Starts from the test's own environment, then overrides every variable that would take the
    // updater outside the root or to another server.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpDir);
    env.insert("HOME", homeDir);
    env.insert("HV3_CONFIG_DIR", configDir);
    env.insert("HV3_UPDATE_BASE_URL", baseUrl + "/");
    env.insert("HV3_VERSION_CHECK_URL", baseUrl + "/hv3-client-2");
    env.insert("HV3_BANNER_HOST", "127.0.0.1");
    // The offscreen platform needs no display, and the C locale keeps messages in English, which
    // the progress lines in reasonsIn depend on.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LANG", "C.UTF-8");
    env.insert("LC_ALL", "C.UTF-8");
    env.remove("XDG_RUNTIME_DIR");
    // Without a probe log nothing is preloaded, so boxes would wait for a user.
    if (!probeLog.isEmpty()) {
        env.insert("LD_PRELOAD", HV3_USERPROBE);
        env.insert("HV3_USERPROBE_LOG", probeLog);
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(session);
    // Both streams append to one file per root, so the output of every run in that root
    // accumulates; callers note its size before a run and read on from there with outputSince.
    process.setStandardOutputFile(root + "/updater.out", QIODevice::Append);
    process.setStandardErrorFile(root + "/updater.out", QIODevice::Append);
    // Step one starts step two with these arguments.
    process.start(session + "/update",
                  {"--clientupdate", "client_linux_x86", QString::number(version), "#"});
}

// Unreadable files all give the same empty hash, so two of them compare equal.
QByteArray fileHash(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

QMap<QString, QByteArray> fileHashes(const QString &root)
{
    QMap<QString, QByteArray> hashes;
    // The Hidden flag is what makes dot-named files and the contents of dot-named folders appear.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are relative, e.g. root/data/a.txt becomes "data/a.txt", so trees at different
        // places compare.
        hashes.insert(QDir(root).relativeFilePath(path), fileHash(path));
    }
    return hashes;
}

QMap<QString, QString> describeTree(const QString &root, bool withModes)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        // lstat does not follow links, so a link is described by its target, not by what it points
        // to; entries gone since the listing are skipped.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString entry = S_ISLNK(info.st_mode)   ? "link " + it.fileInfo().symLinkTarget()
                        : S_ISDIR(info.st_mode) ? QString("folder")
                                                : "file " + QString::fromLatin1(fileHash(path));
        if (withModes)
            entry += " " + QString::number(info.st_mode & 07777, 8);
        tree.insert(QDir(root).relativeFilePath(path), entry);
    }
    return tree;
}

// A key whose values differ yields two lines, e.g. "- a file X" and "+ a file Y"; a key on one
// side only yields just its own line, because value() returns an empty text for the absent key.
QStringList treeDifferences(const QMap<QString, QString> &expected,
                            const QMap<QString, QString> &actual)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (actual.value(it.key()) != it.value())
            lines << "- " + it.key() + " " + it.value();
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (expected.value(it.key()) != it.value())
            lines << "+ " + it.key() + " " + it.value();
    }
    return lines;
}

UserView readUserView(const QString &probeLog)
{
    UserView view;
    QFile log(probeLog);
    // A missing log gives a view with no boxes, which checkEnd takes as a run that showed none.
    if (!log.open(QIODevice::ReadOnly))
        return view;
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
    for (const QString &line : lines) {
        if (line.startsWith("box "))
            view.boxes << line.mid(4);
        else if (line.startsWith("details "))
            view.details << line.mid(8);
    }
    return view;
}

QStringList reasonsIn(const QStringList &details, const QString &install, const QString &session)
{
    static const QStringList progress = {"Starting update process for client",
                                         "Download / check product ini",
                                         "Compiling download and replace list for client",
                                         "Downloading files",
                                         "Starting file updates",
                                         "Starting deleting files"};
    QStringList reasons;
    // `line` is a copy, so the replacements leave `details` unchanged.
    for (QString line : details) {
        if (line.startsWith("Previous update session for v. ") || line.startsWith("Downloading ") ||
            line.startsWith("add/replace ") || line.startsWith("Patching ") ||
            progress.contains(line))
            continue;
        // The session path is replaced before the installation path.
        reasons << line.replace(session, "<session>").replace(install, "<install>");
    }
    return reasons;
}

QString outputSince(const QString &root, qint64 from)
{
    QFile output(root + "/updater.out");
    if (!output.open(QIODevice::ReadOnly))
        return QString();
    // For example, with from 100 and a file of 50000 bytes, reading starts at 33616, the last
    // 16384 bytes.
    output.seek(qMax(from, output.size() - 16 * 1024));
    return QString::fromLocal8Bit(output.readAll()).trimmed();
}

bool copyTree(const QString &from, const QString &to)
{
    bool ok = QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir())
            ok = QDir().mkpath(target) && ok;
        else
            ok = QFile::copy(path, target) && ok;
        // Folders get their permissions too.
        ok = QFile::setPermissions(target, it.fileInfo().permissions()) && ok;
    }
    return ok;
}

} // namespace hv3test
