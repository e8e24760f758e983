#ifndef FILEUNPACKTASKSPECIFICATION_ZIP_H
#define FILEUNPACKTASKSPECIFICATION_ZIP_H

#include "slowfileopspecification.h"

// Decompresses a gzip download into dst (no zip archives, despite the name). A source that is
// not gzip data is copied through unchanged.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_zip(RollbackDataList *rollback, const QString &src,
                                    const QString &dst, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString &src, const QString &dst);

    bool run() override;
    bool unzipFile(const QString &dst, const QString &src);
};

#endif // FILEUNPACKTASKSPECIFICATION_ZIP_H
