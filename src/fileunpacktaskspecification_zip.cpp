/*
 * Gunzips a download on a worker: the task creates FileUnpackFunc_Zip, whose run stages dst and
 * streams src through zlib's gz calls into the staging path in 16 KiB chunks. unzipFile takes its
 * destination first and its source second.
 */
#include "fileunpacktaskspecification_zip.h"

#include <QFile>

#include <zlib.h>

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollback,
                                                                 const QString &src,
                                                                 const QString &dst,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unzip '%1' to '%2'").arg(src, dst), rollback, src,
                              dst, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(src, dst);
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_Zip::run()
{
    // A failure removes whatever was staged, whatever the cause.
    return finishStaging(beginStaging() && unzipFile(stagingPath(dst), src));
}

bool FileUnpackFunc_Zip::unzipFile(const QString &dst, const QString &src)
{
    QFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    gzFile in = gzopen(src.toUtf8().constData(), "rb");
    // Returns with out still open; its destructor closes it, and the staged file is left for
    // finishStaging.
    if (!in)
        return false;
    gzrewind(in);
    QByteArray buffer(16384, Qt::Uninitialized);
    for (;;) {
        // gzread gives the bytes it produced, up to 16384; 0 ends the stream and a negative count
        // is an error.
        const int n = gzread(in, buffer.data(), unsigned(buffer.size()));
        if (n == 0) {
            out.close();
            // zlib ends a stream cut short like a complete one and reports it only here.
            if (gzclose(in) != Z_OK || out.error() != QFileDevice::NoError) {
                out.remove();
                return false;
            }
            return true;
        }
        // A read error or short write closes the input and removes the partial output before
        // failing.
        if (n < 0 || out.write(buffer.constData(), n) != qint64(n)) {
            gzclose(in);
            out.remove();
            return false;
        }
    }
}
