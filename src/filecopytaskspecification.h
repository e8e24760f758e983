/*
 * Declares the copy task and the function it hands to the slow file-operation machinery;
 * createFunc builds a new FileCopyFunc from the task's source and destination.
 */
#ifndef FILECOPYTASKSPECIFICATION_H
#define FILECOPYTASKSPECIFICATION_H

#include "slowfileopspecification.h"

class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &src,
                              const QString &dst, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString &src, const QString &dst);

    bool run() override;
};

#endif // FILECOPYTASKSPECIFICATION_H
