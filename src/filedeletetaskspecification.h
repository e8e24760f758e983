/*
 * Declares the delete task for a single path, built on the fast file operation with no rollback
 * list.
 */
#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Deletes a file or a folder; never recorded.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                QObject *parent, qreal weight);

    bool doOp() override;

    // When false, a delete that fails still lets the task finish.
    bool mustSucceed;
    // Applies only to real folders: true removes their contents, false removes only an empty
    // folder.
    bool recursive;
};

#endif // FILEDELETETASKSPECIFICATION_H
