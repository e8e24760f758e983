/*
 * Builds a file from an old copy and an ensemble patch on a worker. The task only creates
 * FileFuncPatch, passing oldFileOrigin along; the worker optionally refreshes the old copy, writes
 * the patched result to dst's staging path and lets finishStaging settle it. ApplyEnsemblePatch
 * turns the patch engine's status into true or false, logging known failures.
 */
#include "filetaskspecification_patch.h"

#include "fileunpacktaskspecification_lzma2.h"
#include "patchengine/ensemblepatch.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollback,
                                                         const QString &oldFile,
                                                         const QString &patchFile,
                                                         const QString &dstFile, QObject *parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QString("Could not patch '%1' to '%2'").arg(oldFile, dstFile),
                              rollback, oldFile, patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << oldFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    auto *func = new FileFuncPatch(src, src2, dst);
    // Copied when the worker is made, so oldFileOrigin must be set on the task before that, as
    // callers do right after construction.
    func->oldFileOrigin = oldFileOrigin;
    return func;
}

FileFuncPatch::FileFuncPatch(const QString &oldFile, const QString &patchFile,
                             const QString &dstFile)
    : SlowFileOpFunc(oldFile, patchFile, dstFile)
{
}

bool FileFuncPatch::run()
{
    if (!oldFileOrigin.isEmpty())
        copyOldFile();
    // With && the patch is not attempted when staging could not begin, and finishStaging gets
    // false for either failure.
    return finishStaging(beginStaging() && patchFile(src, src2, stagingPath(dst)));
}

// The results are only logged: a missing or wrong old file shows up as a failure of the patch.
void FileFuncPatch::copyOldFile()
{
    // The stale copy is removed first because QFile::copy does not overwrite an existing file.
    qDebug() << "Remove" << src << QFile::remove(src);
    const QString oldFolder = QFileInfo(src).absolutePath();
    qDebug() << "tempOldAbsPath" << oldFolder << QFileInfo::exists(oldFolder);
    if (!QFileInfo::exists(oldFolder))
        qDebug() << "Created" << oldFolder << QDir().mkpath(oldFolder);
    qDebug() << "Copy" << oldFileOrigin << "->" << src << QFile::copy(oldFileOrigin, src);
}

bool FileFuncPatch::patchFile(const QString &oldFile, const QString &patchFile,
                              const QString &dstFile)
{
    // Paths reach the engine as UTF-8 bytes.
    const bool result = ApplyEnsemblePatch(toUtf8StdString(oldFile), toUtf8StdString(patchFile),
                                           toUtf8StdString(dstFile));
    qDebug() << "Patch result" << result;
    return result;
}

bool ApplyEnsemblePatch(const std::basic_string<oschar> &oldFile,
                        const std::basic_string<oschar> &patchFile,
                        const std::basic_string<oschar> &newFile)
{
    // The engine may use as many threads as the machine's ideal count.
    const int status = patchengine::ApplyEnsemblePatchFiles(
        oldFile, patchFile, newFile, patchengine::ApplyOptions{QThread::idealThreadCount()});
    qDebug() << "ApplyEnsemblePatch status =" << status << oldFile.c_str() << patchFile.c_str()
             << newFile.c_str();
    // Only PATCH_OK gives true; any other status, known or not, gives false, and the default case
    // adds no log line of its own.
    switch (status) {
    case patchengine::PATCH_OK:
        return true;
    case patchengine::PATCH_BAD_MAGIC:
        qDebug() << "Not an ensemble patch";
        break;
    case patchengine::PATCH_BAD_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case patchengine::PATCH_BAD_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case patchengine::PATCH_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case patchengine::PATCH_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}
