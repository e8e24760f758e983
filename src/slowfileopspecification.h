#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "asynctaskspecification.h"
#include "rollback.h"

// A file operation that writes dst on the thread pool.
//
// Workers never write dst itself: they write stagingPath(dst), a file in dst's own folder, and
// the task moves it into place in one rename once the worker has succeeded. A crash therefore
// leaves dst either as it was or complete, and a failed worker leaves it untouched. With a
// rollback list the earlier file is kept beside it until the step has succeeded.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollbackList,
                            const QString &src, const QString &dst, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollbackList,
                            const QString &src, const QString &src2, const QString &dst,
                            QObject *parent, qreal weight);

    void runDone(bool result) override;

    RollbackDataList *rollbackList;
    QString src;
    QString src2;
    QString dst;
    QString errorText;

private:
    bool installStagedFile(QString *backupPath);
};

class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString &src, const QString &dst);
    SlowFileOpFunc(const QString &src, const QString &src2, const QString &dst);

    // Where a worker writes the content meant for dst.
    static QString stagingPath(const QString &dst);

    QString src;
    QString src2;
    QString dst;
};

#endif // SLOWFILEOPSPECIFICATION_H
