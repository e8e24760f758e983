#ifndef ROLLBACK_H
#define ROLLBACK_H

#include <QList>
#include <QString>

class QObject;

enum RollbackOp
{
    FILE_RENAME = 0,
    FILE_CREATE = 1,
    DIR_CREATE = 2
};

// One change of the installation that a failed step takes back.
class RollbackData
{
public:
    RollbackData(int op, const QString &oldPath, const QString &newPath); // FILE_RENAME
    RollbackData(int op, const QString &path);                            // FILE_CREATE, DIR_CREATE

    bool rollback(QObject *reporter) const;
    static void message(QObject *reporter, const QString &text);

    QString path;
    QString path2;
    int op;
    // FILE_CREATE over an existing file: the earlier file, kept under this name in the same
    // folder until the step has succeeded. Empty when the written file is new.
    QString backupPath;
};

// Records in the order the changes were made; undone last first.
class RollbackDataList : public QList<RollbackData>
{
public:
    bool rollback(QObject *reporter);
    // Once the step has succeeded the kept earlier files are no longer needed; returns false
    // when one of them could not be removed.
    bool discardBackups();
};

#endif // ROLLBACK_H
