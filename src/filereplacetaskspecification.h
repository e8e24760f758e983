#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

#include <QFile>
#include <QStringList>

class Configuration;

// Installs one file of the client from the temporary folder: a copy, an unpack or a patch, the
// last two followed by a check of the installed result. Its records go to the step's list when
// it succeeds and are undone at once when it fails.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, QList<DeleteEntry> *deletes,
                                 RollbackDataList *stepRollbackList, Configuration *config,
                                 QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    static void makeSingleFileExecutable(const QString &path);

    static const QStringList executableFileNames;
    static const QStringList executableSuffixes;
    // rwxr-xr-x
    static const QFile::Permissions executablePermissions;

    ReplaceEntry entry;
    QList<DeleteEntry> *deletes;
    RollbackDataList *stepRollbackList;
    RollbackDataList ownRollbackList;
    Configuration *config;

private:
    QString destination() const;
};

#endif // FILEREPLACETASKSPECIFICATION_H
