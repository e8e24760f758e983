// Starts the program that follows the updater once a run has finished.
#pragma once

#include <QString>
#include <QStringList>

class ProcessTools
{
public:
    ProcessTools() = delete;

    // The client's start script in `dir` (step two).
    static void startHv3Client(const QString &dir);
    // The updater "update" in `dir` with `args` (step one's new updater).
    static void startClientUpdater(const QString &dir, const QStringList &args);
};
