#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "asynctaskspecification.h"
#include "rollback.h"

#include <QRegularExpression>
#include <QSet>

class QFile;

// A file operation that writes dst on the thread pool.
//
// Workers never write dst itself: they write stagingPath(dst), a file in dst's own folder, and
// the task moves it into place in one rename once the worker has succeeded. A crash therefore
// leaves dst either as it was or complete, and a failed worker leaves it untouched. With a
// rollback list the worker also keeps the earlier file beside it until the step has succeeded.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollbackList,
                            const QString &src, const QString &dst, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollbackList,
                            const QString &src, const QString &src2, const QString &dst,
                            QObject *parent, qreal weight);

    void connectFunc(ASyncFunc *func) override;
    void runDone(bool result) override;

    // Removes what interrupted runs left in folder beside the files named: staged new content
    // and kept earlier files.
    static void removeLeftovers(const QString &folder, const QSet<QString> &fileNames);

    RollbackDataList *rollbackList;
    QString src;
    QString src2;
    QString dst;
    QString errorText;

private:
    bool installStagedFile(QString *backupPath);

    // Where the running job keeps the earlier file; empty without a rollback list.
    QString m_BackupPath;
};

class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString &src, const QString &dst);
    SlowFileOpFunc(const QString &src, const QString &src2, const QString &dst);

    // Where a worker writes the content meant for dst.
    static QString stagingPath(const QString &dst);
    // The names a kept earlier file of dst may have: the plain one, then numbered ones.
    static QString backupPath(const QString &dst, int n);
    // Matches the file names of both; the first group is the name of the file they belong to.
    static const QRegularExpression &leftoverPattern();
    // Copies what is left to read of in to out; false on a read or write error.
    static bool copyContents(QFile &in, QFile &out);

    QString src;
    QString src2;
    QString dst;
    // Set by the task: where the earlier file is kept; empty when it need not be.
    QString keepPath;

protected:
    // Starts a worker's run: an empty file of the worker's own at stagingPath(dst).
    bool beginStaging();
    // Ends a worker's run once the staged file is written (or not): makes it durable and keeps
    // the earlier file; on failure removes what the worker staged.
    bool finishStaging(bool written);
};

#endif // SLOWFILEOPSPECIFICATION_H
