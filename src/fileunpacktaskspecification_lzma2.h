#ifndef FILEUNPACKTASKSPECIFICATION_LZMA2_H
#define FILEUNPACKTASKSPECIFICATION_LZMA2_H

#include "slowfileopspecification.h"

#include <string>

// Restores a packed download (name ending in "_lzma2_") into dst.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback, const QString &src,
                                      const QString &dst, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;

    // When above 0: a file that would unpack to more bytes is refused before anything of it is
    // reserved or written.
    quint32 maxUnpackedSize = 0;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString &src, const QString &dst);

    bool run() override;
    bool unpackFile(const QString &src, const QString &dst);

    quint32 maxUnpackedSize = 0;
};

// A path as the patch engine takes file names: its UTF-8 bytes.
std::string toUtf8StdString(const QString &text);

#endif // FILEUNPACKTASKSPECIFICATION_LZMA2_H
