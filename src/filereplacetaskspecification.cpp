/*
 * Installs one client file into installDir from its download in tempDir. An entry without a target
 * name is copied as it is; otherwise a patch, an lzma2 unpack or a gunzip rebuilds the file
 * (weight 0.8) and a signature check of the result follows (0.2). Subtasks record into
 * ownRollbackList, which goes to the step's list on success and is rolled back at once on failure.
 */
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

const QStringList FileReplaceTaskSpecification::executableFileNames = {
    "hv3client_linux_x86", "hv3client_linux_amd64", "hv3client_runscript.sh", "update",
    "fault_upload",        "addon_setup",           "QtWebEngineProcess"};
// Compared with completeSuffix, the text after the first dot: "libx.so.5" gives "so.5" and
// matches, while "libx.so.5.1" gives "so.5.1" and "libqt.core.so" gives "core.so", and neither
// matches.
const QStringList FileReplaceTaskSpecification::executableSuffixes = {"so", "so.0", "so.1", "so.4",
                                                                      "so.5"};

const QFile::Permissions FileReplaceTaskSpecification::executablePermissions =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
    QFile::ReadOther | QFile::ExeOther;

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           QList<DeleteEntry> *deletes,
                                                           RollbackDataList *stepRollbackList,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, weight, parent), entry(entry), deletes(deletes),
      stepRollbackList(stepRollbackList), config(config)
{
}

QString FileReplaceTaskSpecification::destination() const
{
    return config->installDir + "/" + entry.prefixedTargetName(QString());
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(entry.key));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString source = config->tempDir + "/" + entry.key;
    const QString dst = destination();
    const QString patchFile = config->tempDir + "/" + entry.patchName;
    qDebug() << "FileReplaceTaskSpecification: spec:" << entry.key << " src:" << source
             << " dstFile:" << dst << " hasPatch:" << entry.hasPatch()
             << " patchFile:" << entry.patchName;

    if (!entry.hasTargetName()) {
        // A plain entry is copied as downloaded and gets no signature check.
        addSubTask(new FileCopyTaskSpecification(&ownRollbackList, source, dst, this, 1.0));
    } else {
        if (entry.hasPatch()) {
            qDebug() << "HAS PATCH" << entry.patchName;
            const QString name = entry.prefixedTargetName(QString());
            emit message(QString("Patching %1").arg(name));
            // The patch worker copies the installed file aside first, off the main thread.
            auto *patch = new FileTaskSpecification_patch(
                &ownRollbackList, config->tempDir + "/" + name + "_old", patchFile, dst, this, 0.8);
            patch->oldFileOrigin = dst;
            addSubTask(patch);
        } else if (QFileInfo(source).suffix() == QLatin1String("_lzma2_")) {
            addSubTask(
                new FileUnpackTaskSpecification_lzma2(&ownRollbackList, source, dst, this, 0.8));
        } else {
            addSubTask(
                new FileUnpackTaskSpecification_zip(&ownRollbackList, source, dst, this, 0.8));
        }
        // The installed result must be exactly what the release describes.
        addSubTask(new CheckSignatureTaskSpecification(dst, entry.targetHash, true, this, 0.2));
    }
    state = TASK_RUNNING;
    startSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subTaskResultState() == TASK_FINISHED) {
        *stepRollbackList += ownRollbackList;
        // Permissions are set after the check, on the installed file; a name outside both lists
        // keeps the mode the subtasks left.
        makeSingleFileExecutable(destination());
    } else {
        ownRollbackList.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    deleteSubTasks();
    // Undoes this file's own records only; those already moved to the step's list are left to the
    // step.
    ownRollbackList.rollback(this);
    TaskSpecification::reset();
}

// Sets executablePermissions when the file name is listed or the complete suffix matches; the
// setPermissions result is not checked.
void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (!executableFileNames.contains(info.fileName()) &&
        !executableSuffixes.contains(info.completeSuffix()))
        return;
    QFile::setPermissions(path, executablePermissions);
    qDebug() << "Set executable flag on" << path;
}
