/*
 * Unpacks an "_lzma2_" download on a worker: the task passes maxUnpackedSize to
 * FileUnpackFunc_lzma2, which decompresses into dst's staging path with the patch engine on all
 * ideal threads and lets finishStaging settle the result. toUtf8StdString gives the engine its
 * file names.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "patchengine/packedfile.h"

#include <QDebug>
#include <QThread>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback,
                                                                     const QString &src,
                                                                     const QString &dst,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unpack '%1' to '%2'").arg(src, dst), rollback, src,
                              dst, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    auto *func = new FileUnpackFunc_lzma2(src, dst);
    func->maxUnpackedSize = maxUnpackedSize;
    return func;
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return finishStaging(beginStaging() && unpackFile(src, stagingPath(dst)));
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &src, const QString &dst)
{
    const std::string packed = toUtf8StdString(src);
    const std::string target = toUtf8StdString(dst);
    bool tooLarge = false;
    const patchengine::ApplyOptions allCores{QThread::idealThreadCount()};
    // Zero selects the unbounded call; any other value caps the output and sets tooLarge when the
    // file would exceed it.
    const bool result = maxUnpackedSize
                            ? patchengine::DecompressPackedFile(packed, target, maxUnpackedSize,
                                                                &tooLarge, allCores)
                            : patchengine::DecompressPackedFile(packed, target, allCores);
    // Example: a cap of 104857600 bytes is shown as 100 MiB after dividing by 1048576.
    if (tooLarge)
        emit message(QString("'%1' would unpack to more than %2 MiB; refused")
                         .arg(src, QString::number(maxUnpackedSize / 1048576.0)));
    qDebug() << "unpackFile" << src << dst << result;
    return result;
}

std::string toUtf8StdString(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Passing the size keeps every byte, even a NUL inside the text.
    return std::string(bytes.constData(), size_t(bytes.size()));
}
