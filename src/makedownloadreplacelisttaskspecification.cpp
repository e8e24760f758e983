/*
 * Compiles the product ini in the temporary folder into the lists of deletes, install commands,
 * replaces and downloads that the update then carries out. The task's createFunc gives each job a
 * fresh shared record; the job's run counts the keys, starts hashing the installed files it will
 * compare, collects the install-command programs, then walks each group, reading its patch lines
 * first and its other lines by the group's kind. runDone copies the record into the task and its
 * output only when the run succeeded.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <limits>

namespace {

const QString patchSuffix = QStringLiteral("_patch_");
const QString dirPlaceholder = QStringLiteral("__HV3_DIR__");

// Product-ini paths name something below the installation or temporary folder,
// never a place outside it and never the folder itself.
bool isConfinedPath(const QString &path)
{
    // Anything rooted is refused before its parts are looked at.
    if (path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path))
        return false;
    // Whole ".." segments are refused even where they would clean away, so "a/../b" is invalid
    // though it cleans to "b"; "a..b" passes.
    if (path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return false;
    const QString cleaned = QDir::cleanPath(path);
    // The empty path and paths such as "./." clean to "" or "." and name the folder itself, so
    // they are refused.
    return !cleaned.isEmpty() && cleaned != QLatin1String(".");
}

// Sizes are decimal numbers; text that is not a number reads as 0, but a number
// beyond what a file size can be makes the line invalid.
bool readSize(const QString &text, qint64 *size)
{
    bool ok = false;
    // A parse failure with all-digit text means the number overflowed; other text fails the
    // pattern and reads as 0. Traced: "abc" gives size 0 and true; "9223372036854775808" parses
    // but exceeds the qint64 maximum and gives false; "99999999999999999999" fails to parse,
    // matches the pattern and gives false.
    const qulonglong value = text.toULongLong(&ok);
    const bool tooLarge =
        ok ? value > qulonglong(std::numeric_limits<qint64>::max())
           : QRegularExpression(QStringLiteral("^\\s*\\+?[0-9]+\\s*$")).match(text).hasMatch();
    if (tooLarge)
        return false;
    *size = qint64(value);
    return true;
}

// An empty target name means none: the line's key is the target then.
bool isConfinedTarget(const QString &name)
{
    return name.isEmpty() || isConfinedPath(name);
}

// These groups list deletes and commands rather than files, so their keys are never compared or
// downloaded as files.
bool isSpecialGroup(const QString &group)
{
    return group == QLatin1String("delete") || group == QLatin1String("preinstall") ||
           group == QLatin1String("postinstall");
}

// The keys of the current group, patch lines apart, each in the INI's order.
struct GroupKeys
{
    QStringList keys;
    QStringList patchKeys;
};

GroupKeys readGroupKeys(QSettings &ini)
{
    GroupKeys group;
    const QStringList allKeys = ini.allKeys();
    for (const QString &key : allKeys)
        (key.endsWith(patchSuffix) ? group.patchKeys : group.keys) << key;
    return group;
}

// A patch line as its entry; false for an invalid line.
bool readPatchLine(const QString &group, const QString &key, const QString &value,
                   PatchEntry *entry)
{
    // A patch line reads patchHash::patchSize::baseHash::baseSize::targetName, and its key names
    // the patch file; e.g. "h1::100::h2::200::lib/a.dll".
    const QStringList fields = value.split("::");
    *entry = PatchEntry{group, key, QString(), 0, QString(), QString(), 0};
    // The field count is tested first so that the indexes below stay in range.
    if (fields.size() != 5 || !isConfinedPath(key) || !isConfinedTarget(fields[4]) ||
        !readSize(fields[1], &entry->patchSize) || !readSize(fields[3], &entry->baseSize))
        return false;
    entry->patchHash = fields[0];
    entry->targetName = fields[4];
    entry->baseHash = fields[2];
    return true;
}

// A line of an ordinary group as the entries it makes before any file is compared;
// false for an invalid line.
bool readFileLine(const QString &group, const QString &key, const QString &value,
                  DownloadEntry *download, ReplaceEntry *replace)
{
    // An ordinary line is hash::size, or hash::size::targetHash::targetSize::targetName for a file
    // installed under another name.
    const QStringList fields = value.split("::");
    *download = DownloadEntry{group, key, fields.value(0), 0};
    *replace = ReplaceEntry{group, key, QString(), 0, QString(), QString()};
    // The field count is tested first so that fields[1] and later are only read when they exist.
    if ((fields.size() != 2 && fields.size() != 5) || !isConfinedPath(key) ||
        !readSize(fields[1], &download->size) ||
        (fields.size() == 5 &&
         (!isConfinedTarget(fields[4]) || !readSize(fields[3], &replace->targetSize))))
        return false;
    if (fields.size() == 5) {
        replace->targetHash = fields[2];
        replace->targetName = fields[4];
    }
    return true;
}

} // namespace

// Counts every key of every group, patch and install lines included; run takes 0, from a missing
// or empty ini, as nothing to do.
int countProductIniKeys(QSettings &ini)
{
    int total = 0;
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        total += ini.allKeys().size();
        ini.endGroup();
    }
    return total;
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration *config, DownloadReplaceLists *out, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), config(config), output(out)
{
}

// A new record for each job, so a rerun never starts from the previous run's lists.
ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    m_Compiled = std::make_shared<DownloadReplaceLists>();
    return new MakeDownloadReplaceListFunc(*config, m_Compiled);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool result)
{
    // A failed run leaves lists and output as they were; the shared record is dropped either way.
    if (result && m_Compiled) {
        lists = *m_Compiled;
        *output = lists;
    }
    m_Compiled.reset();
    ASyncTaskSpecification::runDone(result);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(
    const Configuration &configuration, std::shared_ptr<DownloadReplaceLists> lists)
    : config{configuration.isClientUpdate, configuration.tempDir, configuration.installDir},
      lists(std::move(lists))
{
}

void MakeDownloadReplaceListFunc::warnInvalidLine(const QString &group)
{
    emit message(QString("Warning: product ini contains invalid line in section %1").arg(group));
}

// An unreadable file gives no digest and fails; hashes compare without regard to case.
bool MakeDownloadReplaceListFunc::checkFile(const QString &path, const QString &hash)
{
    if (hash.isEmpty()) {
        // Without a hash the check is the file's signature.
        CheckSigFunc check(path, hash);
        return check.run();
    }
    QString digest;
    const bool read = m_Digests.digest(path, digest);
    const bool pass = read && hash.compare(digest, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << hash << digest << "=>" << pass;
    return pass;
}

// Follows run's walk so the prefetch hashes just what run will ask for: it stops at the first
// invalid patch line, where run gives up, and skips the same groups and lines.
QStringList MakeDownloadReplaceListFunc::installedFilesToCompare(QSettings &ini) const
{
    QStringList paths;
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        const GroupKeys lines = readGroupKeys(ini);
        QSet<QString> patchedTargets;
        for (const QString &key : lines.patchKeys) {
            PatchEntry entry;
            // The compilation stops at an invalid patch line.
            if (!readPatchLine(group, key, ini.value(key).toString(), &entry)) {
                ini.endGroup();
                return paths;
            }
            // A patch with no base hash is checked by signature, not digest, so its target needs
            // no prefetch for it.
            if (!entry.baseHash.isEmpty())
                patchedTargets.insert(entry.targetName);
        }
        for (const QString &key : lines.keys) {
            DownloadEntry download;
            ReplaceEntry replace;
            if (isSpecialGroup(group) ||
                !readFileLine(group, key, ini.value(key).toString(), &download, &replace))
                continue;
            // A renamed target is compared with its target hash, a plain line with its download
            // hash.
            const QString &hash = replace.hasTargetName() ? replace.targetHash : download.hash;
            if (!hash.isEmpty() ||
                (replace.hasTargetName() && patchedTargets.contains(replace.targetName)))
                paths << config.installDir + "/" + replace.resolvedTargetName();
        }
        ini.endGroup();
    }
    return paths;
}

bool MakeDownloadReplaceListFunc::run()
{
    lists->clear();
    const bool clientStep = config.isClientUpdate;
    // E.g. the client step reads "hv3_" plus the client type plus ".ini" from the temporary
    // folder; the updater step drops the prefix.
    const QString path = config.tempDir + "/" + (clientStep ? "hv3_" : "") +
                         Configuration::defaultClientType(clientStep) + ".ini";
    emit message(QString("Compiling download and replace list for ") +
                 (clientStep ? "client" : "updater"));
    qDebug() << "prodIni" << path;

    QSettings ini(path, QSettings::IniFormat);
    const int total = countProductIniKeys(ini);
    if (total == 0) {
        emit message("No files in product ini");
        return false;
    }

    // Hashing the installed files is most of the work: it runs ahead on every thread of
    // the pool, while the walk below keeps its order and meets the digests as they come.
    m_Digests.prefetch(installedFilesToCompare(ini));

    int count = 0;
    const QStringList groups = ini.childGroups();
    // Collected before the walk because a file group may come before the command groups, and
    // readFileGroup needs these programs when deciding what to copy.
    m_CommandPaths.clear();
    for (const char *group : {"preinstall", "postinstall"}) {
        ini.beginGroup(QLatin1String(group));
        for (const QString &key : ini.allKeys())
            m_CommandPaths.insert(key);
        ini.endGroup();
    }
    for (const QString &group : groups) {
        ini.beginGroup(group);
        const GroupKeys lines = readGroupKeys(ini);

        PatchMap patches;
        for (const QString &key : lines.patchKeys) {
            PatchEntry entry;
            // An invalid patch line ends the whole compilation, while an invalid ordinary line is
            // only warned about and skipped.
            if (!readPatchLine(group, key, ini.value(key).toString(), &entry)) {
                warnInvalidLine(group);
                return false;
            }
            qDebug() << "ADD PATCH" << entry.targetName << entry.key << entry.patchHash
                     << entry.patchSize << entry.baseHash << entry.baseSize;
            // Patches only apply within their own group, since the map is rebuilt for each group.
            patches.insert(entry.targetName, entry);
        }

        // Patch lines of the special groups are read and checked but not used.
        if (group == QLatin1String("delete"))
            readDeleteGroup(ini, group, lines.keys, count, total);
        else if (group == QLatin1String("preinstall") || group == QLatin1String("postinstall"))
            readInstallGroup(ini, group, lines.keys);
        else
            readFileGroup(ini, group, lines.keys, patches, count, total);
        ini.endGroup();
    }
    return true;
}

void MakeDownloadReplaceListFunc::readDeleteGroup(QSettings &ini, const QString &group,
                                                  const QStringList &keys, int &count, int total)
{
    for (const QString &key : keys) {
        ++count;
        emit progress(qreal(count) / total);
        if (!isConfinedPath(key)) {
            warnInvalidLine(group);
            continue;
        }
        // Only files present in the installation are listed for deletion.
        if (!QFileInfo::exists(config.installDir + "/" + key))
            continue;
        // Text that is not a number reads as 0. Traced: codes 0 and 12 are listed, 10, 11 and 13
        // are not; the flag is set only for 2.
        const int code = ini.value(key).toInt();
        if (code < 10 || code == 12)
            lists->deletes.append(DeleteEntry{key, code == 2});
    }
}

void MakeDownloadReplaceListFunc::readInstallGroup(QSettings &ini, const QString &group,
                                                   const QStringList &keys)
{
    QList<InstallCommand> &target =
        group == QLatin1String("preinstall") ? lists->preinstall : lists->postinstall;
    for (const QString &key : keys) {
        if (!isConfinedPath(key)) {
            warnInvalidLine(group);
            continue;
        }
        // QSettings splits a comma-separated value into items: platforms, then arguments, then an
        // optional "optional", each of the first two split on "::".
        const QStringList items = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << items;
        if (items.isEmpty())
            continue;
        const QStringList platforms = items[0].split("::");
        QStringList args = items.size() >= 2 ? items[1].split("::") : QStringList();
        const bool optional = items.size() >= 3 && items[2] == QLatin1String("optional");
        qDebug() << "--->" << key << "os list" << platforms << "args" << args << "required"
                 << !optional;
        // Every occurrence of the placeholder inside an argument becomes the installation folder,
        // e.g. "__HV3_DIR__/x" becomes the install folder plus "/x".
        args.replaceInStrings(dirPlaceholder, config.installDir);
        qDebug() << "replaced args: " << args;
        // One command is added for each matching platform name, so a name listed twice adds the
        // command twice.
        for (const QString &platform : platforms) {
            if (osCodeFromName(platform) == currentOsCode())
                target.append(InstallCommand{key, args, !optional});
        }
    }
}

void MakeDownloadReplaceListFunc::readFileGroup(QSettings &ini, const QString &group,
                                                const QStringList &keys, const PatchMap &patches,
                                                int &count, int total)
{
    for (const QString &key : keys) {
        ++count;
        emit progress(qreal(count) / total);
        DownloadEntry download;
        ReplaceEntry replace;
        if (!readFileLine(group, key, ini.value(key).toString(), &download, &replace)) {
            warnInvalidLine(group);
            continue;
        }

        const QString installed = config.installDir + "/" + replace.resolvedTargetName();
        const bool exists = QFileInfo::exists(installed);
        const bool hasPatches = replace.hasTargetName() && patches.contains(replace.targetName);
        qDebug() << "CHECK PATCH" << replace.targetName << exists << hasPatches;
        // A missing installed file is always replaced and needs the whole file.
        bool queue = !exists;
        if (exists && hasPatches) {
            const QList<PatchEntry> candidates = patches.values(replace.targetName);
            // Patches are tried latest-added first; the first whose base matches the installed
            // file wins.
            for (const PatchEntry &patch : candidates) {
                const bool match = checkFile(installed, patch.baseHash);
                qDebug() << "Check Sig" << installed << patch.baseHash << "=>" << match;
                if (match) {
                    qDebug() << "Found patch for" << patch.key << installed;
                    replace.patchName = patch.key;
                    // The download becomes the patch file, while replace keeps the target and
                    // records which patch builds it.
                    download.name = patch.key;
                    download.hash = patch.patchHash;
                    download.size = patch.patchSize;
                    queue = true;
                    break;
                }
            }
        }
        // Without a usable patch the installed file is compared with the full hash; a match means
        // it is already current.
        if (!queue) {
            const QString &hash = replace.hasTargetName() ? replace.targetHash : download.hash;
            if (checkFile(installed, hash)) {
                // In step one the temporary folder must end up holding a whole new updater. An
                // install command runs its program from there in either step, and one that is
                // installed already is not downloaded: without this copy it could never run
                // again, in a later update of the same release or of one that keeps it.
                if (!config.isClientUpdate ||
                    (!replace.hasTargetName() && m_CommandPaths.contains(replace.key))) {
                    const QString copy = config.tempDir + "/" + replace.resolvedTargetName();
                    // The copy's folders may not exist yet in the temporary folder.
                    QDir().mkpath(QFileInfo(copy).path());
                    const bool copied = QFile::copy(installed, copy);
                    qDebug() << "Copying updater files:" << installed << "to" << copy << copied;
                }
                continue;
            }
        }

        // The replace is kept even when the download below is skipped, since the file must still
        // be installed from the temporary folder.
        lists->replaces.append(replace);
        const QString downloaded = config.tempDir + "/" + download.name;
        // A file already downloaded that passes its check, e.g. from an interrupted run, is not
        // fetched again.
        if (QFileInfo::exists(downloaded) && checkFile(downloaded, download.hash))
            continue;
        qDebug() << "Queueing download:" << download.name;
        lists->downloads.append(download);
    }
}
