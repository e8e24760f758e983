#ifndef FILETASKSPECIFICATION_PATCH_H
#define FILETASKSPECIFICATION_PATCH_H

#include "slowfileopspecification.h"

#include <string>

// Builds dst from an old file (src) and an ensemble patch (src2).
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList *rollback, const QString &oldFile,
                                const QString &patchFile, const QString &dstFile, QObject *parent,
                                qreal weight);

    ASyncFunc *createFunc() override;

    // When set, the worker first makes the old file as a fresh copy of this file: a large
    // installed file is then copied on the thread pool, never on the main thread.
    QString oldFileOrigin;
};

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileFuncPatch(const QString &oldFile, const QString &patchFile, const QString &dstFile);

    bool run() override;
    bool patchFile(const QString &oldFile, const QString &patchFile, const QString &dstFile);

    QString oldFileOrigin;

private:
    void copyOldFile();
};

// File names reach the patch engine as 8-bit strings.
typedef char oschar;

// Applies an ensemble patch and logs what its status means to a reader of the run log.
bool ApplyEnsemblePatch(const std::basic_string<oschar> &oldFile,
                        const std::basic_string<oschar> &patchFile,
                        const std::basic_string<oschar> &newFile);

#endif // FILETASKSPECIFICATION_PATCH_H
