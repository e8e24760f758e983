/*
 * Records changes made to the installation and undoes them. Each RollbackData holds one change,
 * and its op decides how that change is reversed. RollbackDataList undoes its records newest first
 * and keeps going after a failure. Failures are reported by calling a "message(QString)" signal by
 * name on any reporter object.
 */
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <cstdio>

// For a rename, path holds the new name and path2 the old one; rollback renames path back to
// path2.
RollbackData::RollbackData(int op, const QString &oldPath, const QString &newPath)
    : path(newPath), path2(oldPath), op(op)
{
    Q_ASSERT_X(op == FILE_RENAME, "RollbackData", "op==FILE_RENAME");
}

RollbackData::RollbackData(int op, const QString &path) : path(path), op(op)
{
    Q_ASSERT_X(op != FILE_RENAME, "RollbackData", "op!=FILE_RENAME");
}

void RollbackData::message(QObject *reporter, const QString &text)
{
    if (!reporter)
        return;
    // The signal is looked up by name, so any QObject with that signature can report.
    // AutoConnection queues the call when the reporter lives on another thread.
    if (reporter->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    QMetaObject::invokeMethod(reporter, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

// Puts the kept earlier file back in one step, replacing whatever the step wrote.
static bool restoreBackup(const QString &backupPath, const QString &path)
{
    return std::rename(QFile::encodeName(backupPath).constData(),
                       QFile::encodeName(path).constData()) == 0;
}

bool RollbackData::rollback(QObject *reporter) const
{
    switch (op) {
    case DIR_CREATE: {
        const QFileInfo info(path);
        // rmdir removes only an empty folder. Because undoing runs newest first, files created
        // inside the folder are undone before it, for example the records [dir D, file D/f] undo
        // D/f first and then D.
        if (!info.dir().rmdir(info.fileName())) {
            message(reporter, QString("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_CREATE: {
        // With a kept earlier file, the rename puts it back over the written file. Otherwise the
        // written file was new and is removed.
        const bool ok =
            backupPath.isEmpty() ? QFile::remove(path) : restoreBackup(backupPath, path);
        if (!ok) {
            message(reporter, QString("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_RENAME:
        if (!QFile::rename(path, path2)) {
            message(reporter, QString("warning: rollback rename %1 to %2 failed").arg(path2, path));
            return false;
        }
        return true;
    default:
        // qFatal ends the process for an op outside the three known values.
        qFatal("Should not reach here");
    }
    return false;
}

bool RollbackDataList::rollback(QObject *reporter)
{
    bool result = true;
    while (!isEmpty()) {
        const RollbackData record = takeLast();
        // The record is undone before result is read, so every record is tried even after one
        // fails. takeLast leaves the list empty at the end.
        result = record.rollback(reporter) && result;
    }
    return result;
}

bool RollbackDataList::discardBackups()
{
    // The records keep the names: undoing one later finds no earlier file and leaves the
    // installed file as it is rather than removing it.
    bool result = true;
    for (const RollbackData &record : qAsConst(*this)) {
        // Records without a kept file, or whose kept file is already gone, are skipped. A failed
        // removal makes the result false but does not stop the loop.
        if (!record.backupPath.isEmpty() && QFile::exists(record.backupPath))
            result = QFile::remove(record.backupPath) && result;
    }
    return result;
}
