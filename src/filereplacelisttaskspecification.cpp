/*
 * Runs two install steps as composed tasks. The installation step refuses a list whose targets
 * collide, then queues one folder-creation subtask per missing target folder and one
 * FileReplaceTaskSpecification per entry, all recording into its rollbackList. When they finish it
 * either rolls that list back, or discards the kept backups and sweeps leftovers beside every file
 * the product ini names. The updater step builds the new updater inside tempDir from patches and
 * packed files, then makes it executable, rewrites the temporary update.ini and copies
 * translations, in that order.
 */
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "inidownloadtaskspecification.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   QList<DeleteEntry> *deletes,
                                                                   Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent), replaces(replaces), deletes(deletes),
      config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message("Starting file updates");
    // The check runs before any subtask exists, so a refused list leaves the disk untouched and
    // nothing needs rolling back.
    const QString refusal = collision();
    if (!refusal.isEmpty()) {
        emit message(refusal);
        setFailed();
        return;
    }
    // The count decides the progress split: with folders to make they share 0.1 of the weight and
    // the files 0.9, otherwise the files take all of it.
    const int folders = makeDirCreateTasks();
    makeFileReplaceTasks(folders > 0);
    state = TASK_RUNNING;
    startSubTasks();
}

// Lists each distinct folder that will hold a target and does not exist yet, using paths relative
// to installDir; only a file's immediate folder is considered. Entries "a/x" and "a/y" add
// installDir/a once, and four missing folders get 0.1 / 4 = 0.025 each.
int FileReplaceListTaskSpecification::makeDirCreateTasks()
{
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : qAsConst(*replaces)) {
        const QString folder =
            QFileInfo(config->installDir + "/" + entry.prefixedTargetName(QString())).path();
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        if (!QFileInfo::exists(folder))
            missing << folder;
    }
    // Parents sort before their children, so a listed parent is created by its own task.
    std::sort(missing.begin(), missing.end());
    for (const QString &folder : qAsConst(missing))
        addSubTask(
            new DirCreateTaskSpecification(folder, &rollbackList, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeFileReplaceTasks(bool foldersCreated)
{
    // Example: three entries with folders to create get 0.9 / 3 = 0.3 each. An empty list makes no
    // tasks, so a weight computed from its zero size is never used.
    const qreal weight = (foldersCreated ? 0.9 : 1.0) / replaces->size();
    for (const ReplaceEntry &entry : qAsConst(*replaces))
        addSubTask(
            new FileReplaceTaskSpecification(entry, deletes, &rollbackList, config, this, weight));
}

// Only records of file tasks that succeeded reach rollbackList, since a failing one undoes its
// own; rolling back here undoes those together with the created folders.
void FileReplaceListTaskSpecification::subtasksDone()
{
    if (subTaskResultState() != TASK_FINISHED) {
        emit message("rolling back file updates");
        rollbackList.rollback(this);
    } else {
        // The step holds: what was kept for its undo, and what interrupted runs left, goes.
        rollbackList.discardBackups();
        removeLeftovers();
    }
    ComposedTaskSpecification::subtasksDone();
}

// Returns at the first collision found. Names are compared after QDir::cleanPath, so "a/./b" and
// "a/b" count as one file.
QString FileReplaceListTaskSpecification::collision() const
{
    // Two replacements of one file would write its staged and kept copies at once.
    QSet<QString> installed;
    for (const ReplaceEntry &entry : qAsConst(*replaces)) {
        const QString name = QDir::cleanPath(entry.resolvedTargetName());
        if (installed.contains(name))
            return QString("The product ini installs '%1' more than once").arg(name);
        installed.insert(name);
    }
    // A file named like the staged or kept copy of another would be overwritten by its
    // replacement and swept as a leftover of it.
    const QHash<QString, QSet<QString>> named = productIniNames();
    for (auto it = named.cbegin(); it != named.cend(); ++it) {
        for (const QString &name : it.value()) {
            // Only names in one folder are compared: a name the leftover pattern matches collides
            // when its first capture is itself a name the ini installs in that folder. The message
            // gives the path relative to installDir.
            const QRegularExpressionMatch match = SlowFileOpFunc::leftoverPattern().match(name);
            if (match.hasMatch() && it.value().contains(match.captured(1)))
                return QString("The product ini installs '%1', a name the updater keeps for its "
                               "own files")
                    .arg(QDir(config->installDir).relativeFilePath(it.key() + "/" + name));
        }
    }
    return QString();
}

// Reads the product ini in tempDir, chosen by isClientUpdate, skipping the delete, preinstall and
// postinstall groups. A value of exactly five "::" fields names the target in its fifth; any other
// count uses the key. Example: key "bin/a.dll" with a three-field value gives folder installDir +
// "/bin" holding "a.dll".
QHash<QString, QSet<QString>> FileReplaceListTaskSpecification::productIniNames() const
{
    // Every installed file the product ini names: a plain file's key, else the target name.
    QSettings ini(config->tempDir + "/" +
                      IniDownloadTaskSpecification::productIniName(config->isClientUpdate),
                  QSettings::IniFormat);
    QHash<QString, QSet<QString>> namesByFolder;
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        if (group == QLatin1String("delete") || group == QLatin1String("preinstall") ||
            group == QLatin1String("postinstall"))
            continue;
        ini.beginGroup(group);
        const QStringList keys = ini.allKeys();
        for (const QString &key : keys) {
            const QStringList fields = ini.value(key).toString().split("::");
            // cleanPath folds inner ".." first, so "x/../../y" becomes "../y" and is caught by the
            // check below.
            const QString name = QDir::cleanPath(fields.size() == 5 ? fields[4] : key);
            // Nothing outside the installation is touched.
            if (QDir::isAbsolutePath(name) || name == QLatin1String("..") ||
                name.startsWith(QLatin1String("../")))
                continue;
            const QFileInfo installed(config->installDir + "/" + name);
            namesByFolder[installed.path()].insert(installed.fileName());
        }
        ini.endGroup();
    }
    return namesByFolder;
}

// The ini is read again here rather than kept from collision(); each folder is swept with the
// names that belong there.
void FileReplaceListTaskSpecification::removeLeftovers()
{
    const QHash<QString, QSet<QString>> namesByFolder = productIniNames();
    for (auto it = namesByFolder.cbegin(); it != namesByFolder.cend(); ++it)
        SlowFileOpSpecification::removeLeftovers(it.key(), it.value());
}

void FileReplaceListTaskSpecification::reset()
{
    // Subtasks go first, then the step's recorded changes are undone, then the base state resets;
    // a later execute builds every subtask anew.
    deleteSubTasks();
    rollbackList.rollback(this);
    TaskSpecification::reset();
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent), replaces(replaces), config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

// Only entries with a target name get a subtask, each of weight 1.0 and with no rollback list, as
// all output stays inside tempDir; mkpath makes every missing parent.
void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = config->tempDir;
    for (const ReplaceEntry &entry : qAsConst(*replaces)) {
        // A plain file's download already lies at its place in the new updater.
        if (!entry.hasTargetName())
            continue;
        const QString name = entry.prefixedTargetName(QString());
        qDebug() << "Extracting updater file" << entry.key << name << entry.hasPatch();
        const QString target = tempDir + "/" + name;
        const QString folder = QFileInfo(target).absolutePath();
        if (!QFileInfo::exists(folder))
            QDir().mkpath(folder);
        if (entry.hasPatch()) {
            emit message(QString("Patching %1").arg(name));
            // The patch worker copies the installed file aside first, off the main thread.
            auto *patch =
                new FileTaskSpecification_patch(nullptr, tempDir + "/" + name + "_old",
                                                tempDir + "/" + entry.patchName, target, this, 1.0);
            // The old file comes from the current installation, while its copy and the result stay
            // in tempDir.
            patch->oldFileOrigin = config->installDir + "/" + name;
            addSubTask(patch);
        } else if (QFileInfo(entry.key).suffix() == QLatin1String("_lzma2_")) {
            addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, tempDir + "/" + entry.key,
                                                             target, this, 1.0));
        } else {
            addSubTask(new FileUnpackTaskSpecification_zip(nullptr, tempDir + "/" + entry.key,
                                                           target, this, 1.0));
        }
    }
    state = TASK_RUNNING;
    startSubTasks();
}

// Runs whatever the subtasks' result: makes tempDir/update executable when it exists, then writes
// the temporary update.ini.
void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = config->tempDir;
    const QString updater = tempDir + "/update";
    const bool exists = QFileInfo::exists(updater);
    qDebug() << "chmod +x" << updater << exists;
    if (exists)
        QFile::setPermissions(updater, FileReplaceTaskSpecification::executablePermissions);

    // A failed write marks the task failed and returns before the translations are copied and
    // before the base class is told.
    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error("Failed to write temp update.ini. The updater does not seem to have the "
                   "required write permissions.");
        setFailed();
        return;
    }

    // The new updater speaks the user's language too; files already there are kept.
    const QString sourceFolder = appDirPath() + "/translations";
    const QString targetFolder = tempDir + "/translations";
    const QStringList names =
        QDir(sourceFolder).entryList({"update_*.qm"}, QDir::Files, QDir::NoSort);
    if (!QFileInfo::exists(targetFolder))
        QDir().mkdir(targetFolder);
    for (const QString &name : names) {
        const QString from = sourceFolder + "/" + name;
        const QString to = targetFolder + "/" + name;
        qDebug() << "Copying qm file" << from << to;
        if (!QFileInfo::exists(to))
            QFile::copy(from, to);
    }
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // Nothing here records changes, so reset only drops subtasks before resetting the base.
    deleteSubTasks();
    TaskSpecification::reset();
}
