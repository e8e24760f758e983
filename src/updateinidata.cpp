/*
 * Reads and writes the session record, the keys version, dir, hv3dir and type in group current of
 * the update.ini that updateIniPath places in the folder appDirPath() names. get checks the record
 * before handing out any field. modify and writeTempIni both go through writeRecord, which judges
 * success by the QSettings status after a sync. modifyTempIni chains get and then writeTempIni, so
 * it writes nothing when the main record does not pass get's checks.
 */
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "configuration.h"

namespace {
const QString currentGroup = QStringLiteral("current");
const QString versionKey = QStringLiteral("version");
const QString dirKey = QStringLiteral("dir");
const QString hv3dirKey = QStringLiteral("hv3dir");
const QString typeKey = QStringLiteral("type");

// Writes the record into `path`, keeping every other group; true when the file was written.
bool writeRecord(const QString &path, int version, const QString &dir, const QString &hv3dir,
                 const QString &type, const char *logLabel)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(currentGroup);
    ini.setValue(versionKey, version);
    ini.setValue(dirKey, dir);
    ini.setValue(hv3dirKey, hv3dir);
    ini.setValue(typeKey, type);
    ini.endGroup();
    // sync is needed before status, because write errors such as an unwritable file only show up
    // in the status once the settings have been flushed to disk.
    ini.sync();
    const QSettings::Status status = ini.status();
    qDebug() << logLabel << int(status);
    return status == QSettings::NoError;
}
} // namespace

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *hv3dir)
{
    const QString path = updateIniPath();
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(currentGroup);
    bool versionOk = false;
    const int readVersion = ini.value(versionKey).toInt(&versionOk);
    const QString readDir = ini.value(dirKey).toString();
    const QString readHv3dir = ini.value(hv3dirKey).toString();
    const QString readType = ini.value(typeKey).toString();
    ini.endGroup();
    qDebug() << "get" << path << readVersion << readDir << readHv3dir << readType;

    // A record missing any of these counts as absent, and so does one whose dir no longer exists
    // on disk; hv3dir alone may be empty. For example, a version of "abc" fails toInt, so get
    // returns false.
    if (!versionOk || readType.isEmpty() || readDir.isEmpty() || !QFileInfo::exists(readDir))
        return false;
    // Outputs are filled only after every check has passed, so on false the caller's values stay
    // as they were; a null pointer just skips that field.
    if (version)
        *version = readVersion;
    if (dir)
        *dir = readDir;
    if (hv3dir)
        *hv3dir = readHv3dir;
    if (type)
        *type = readType;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &hv3dir,
                           const QString &type)
{
    const QString path = updateIniPath();
    qDebug() << "modify" << path << version << dir << hv3dir << type;
    return writeRecord(path, version, dir, hv3dir, type, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    const QString path = tempDir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString dir;
    QString hv3dir;
    // Type is not read, because writeTempIni replaces it with
    // Configuration::defaultClientType(true).
    if (!get(&version, nullptr, &dir, &hv3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    return writeTempIni(tempDir, version, dir, hv3dir);
}

bool UpdateIniData::writeTempIni(const QString &tempDir, int version, const QString &dir,
                                 const QString &hv3dir)
{
    return writeRecord(tempDir + QStringLiteral("/update.ini"), version, dir, hv3dir,
                       Configuration::defaultClientType(true),
                       "UpdateiniData::modifyTempIni write result");
}

QString UpdateIniData::updateIniPath()
{
    return QDir(appDirPath()).absoluteFilePath(QStringLiteral("update.ini"));
}
