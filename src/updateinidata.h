// The session record: group `current` of update.ini in the updater's own folder.
#pragma once

#include <QString>

class UpdateIniData
{
public:
    UpdateIniData() = delete;

    static bool get(int *version, QString *type, QString *dir, QString *hv3dir);
    static bool modify(int version, const QString &dir, const QString &hv3dir, const QString &type);
    static bool modifyTempIni(const QString &tempDir);
    // The record in the session folder `tempDir` itself, for the updater of step two.
    static bool writeTempIni(const QString &tempDir, int version, const QString &dir,
                             const QString &hv3dir);
    static QString updateIniPath();
};
