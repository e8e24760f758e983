// The settings of one updater run, settled at start from the command line, update.ini
// and, when nothing else names the version, the version server.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "updatechecker.h"

enum UpdateChannel
{
    CHANNEL_STABLE = 0,
    CHANNEL_BETA = 1,
    CHANNEL_ALPHA = 2
};

// Base URL of the selected channel's update file server; always ends in "/".
extern QString imageBaseUrl;

// The folder of the running updater executable.
QString appDirPath();
// Tests run from the build tree; they point the updater's own folder elsewhere.
void setAppDirPathForTests(const QString &dir);

QString clientStartScriptName();

class Configuration : public QObject
{
    Q_OBJECT
public:
    Configuration();

    bool parseCommandLineOptions();
    bool parseCommandLineOptions(const QStringList &args);
    void getUpdateChannel();
    bool parseClientArgs(const QStringList &args, int first);
    bool getDefaultParameters();
    bool setVersion(const QString &text, const QString &errorFormat);
    bool initalizeStart(const QString &tempDir, const QString &installDir);
    bool createTempDir();
    void readUpdateSettings();

    static QString getConfigDir();
    static QString defaultClientType(bool clientStep);

    bool readyFlag = false;
    bool isClientUpdate = false;
    int channel = CHANNEL_STABLE;
    QString clientType;
    int versionNumber = 0;
    QString versionString;
    QString tempDir;
    QString installDir;
    QString proxy;
    int streams = 6;

signals:
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);

public slots:
    void on_updateAvailable(UpdateVersions versions);
};
