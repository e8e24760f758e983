/*
 * Settles the updater's settings. parseCommandLineOptions first reads the channel from update.ini,
 * then takes the client type and version from the arguments. When no version number is known, it
 * starts an UpdateChecker whose answer arrives later in on_updateAvailable, which sets the
 * version, marks the configuration ready and emits ready. initalizeStart then fixes the temp and
 * install folders, and readUpdateSettings reads the proxy and stream count. Failures go out
 * through fatalError.
 */
#include "configuration.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QWidget>

#include "settings.h"

#include <sys/stat.h>

// Set by getUpdateChannel: the alpha URL with a trailing slash, else the stable server's.
QString imageBaseUrl;

namespace {
// Empty unless a test sets it; when set, appDirPath returns it instead of the executable's folder.
QString appDirOverride;
}

QString appDirPath()
{
    return appDirOverride.isEmpty() ? QCoreApplication::applicationDirPath() : appDirOverride;
}

void setAppDirPathForTests(const QString &dir)
{
    appDirOverride = dir;
}

QString clientStartScriptName()
{
    return QStringLiteral("hv3client_runscript.sh");
}

Configuration::Configuration() : QObject(nullptr) {}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &args)
{
    qDebug() << "parseCommandLineOptions" << args;
    // args[0] is the program itself.
    const int count = args.size() - 1;
    // Forms: "--clientupdate" or "--nouser", then optionally the type at 2, the version at 3 and
    // the version string at 4 ("#" skips it); or exactly "type version". E.g. "--clientupdate
    // client_x 42 1.2" gives type client_x, string 1.2 and version 42, unless update.ini already
    // set an alpha revision.
    const QString first = count >= 1 ? args.at(1) : QString();
    isClientUpdate = first == QLatin1String("--clientupdate");

    // Runs before any argument is taken, so that an alpha revision number wins.
    getUpdateChannel();

    bool pairForm = false;
    if (isClientUpdate || first == QLatin1String("--nouser")) {
        qDebug() << "CLIENTUPDATE" << isClientUpdate;
        if (count >= 3 && !parseClientArgs(args, 2))
            return false;
        if (count >= 4 && args.at(4) != QLatin1String("#"))
            versionString = args.at(4);
        getDefaultParameters();
    } else if (count == 2) {
        pairForm = true;
        if (!parseClientArgs(args, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }
    // Otherwise the version server's answer sets the flag.
    if (pairForm || versionNumber != 0)
        readyFlag = true;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // getConfigDir always ends in a separator, so the name is appended directly; the config folder
    // is searched before the install folder.
    QString path = getConfigDir() + QStringLiteral("update.ini");
    bool found = QFileInfo::exists(path);
    qDebug() << "Update ini check #1 in CONFIG" << found;
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        path = appDirPath() + QStringLiteral("/update.ini");
        found = QFileInfo::exists(path);
        qDebug() << "Update ini check #2 in INSTALL" << found;
        if (found)
            qDebug() << "Found INSTALL/update.ini";
    }
    if (!found) {
        channel = CHANNEL_STABLE;
        versionNumber = 0;
        imageBaseUrl = Settings::updateBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << imageBaseUrl;
        return;
    }

    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Channel"));
    const QString alpha = ini.value(QStringLiteral("alpha")).toString();
    // Both spellings of the beta key are accepted.
    bool beta = ini.value(QStringLiteral("beta")).toBool();
    if (!beta)
        beta = ini.value(QStringLiteral("Beta")).toBool();

    if (!alpha.isEmpty()) {
        channel = CHANNEL_ALPHA;
        // A missing or non-numeric alphaRevno gives 0, which leaves the version to the arguments
        // or the server.
        versionNumber = ini.value(QStringLiteral("alphaRevno")).toInt();
        imageBaseUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
        qDebug() << "Alpha channel detected, URL =" << imageBaseUrl;
    } else {
        channel = beta ? CHANNEL_BETA : CHANNEL_STABLE;
        versionNumber = 0;
        imageBaseUrl = Settings::updateBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << imageBaseUrl;
    }
}

bool Configuration::parseClientArgs(const QStringList &args, int first)
{
    if (first >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    clientType = args.at(first);
    if (first + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    // The version text is parsed only when no version was already set.
    return setVersion(args.at(first + 1), QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << clientType;
    if (clientType.isEmpty()) {
        clientType = defaultClientType(isClientUpdate);
        qDebug() << "clientType" << clientType;
    }
    // A known version needs no query. Otherwise the checker, a child of this object, answers later
    // through on_updateAvailable, so true here does not mean the version is set.
    if (versionNumber != 0)
        return true;
    auto *checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    checker->check();
    return true;
}

bool Configuration::setVersion(const QString &text, const QString &errorFormat)
{
    // A version already set, such as an alpha revision from update.ini, is kept and the text is
    // not checked.
    if (versionNumber != 0)
        return true;
    bool ok = false;
    // A failed parse leaves versionNumber at 0; the text "abc" gives the error "Invalid version nr
    // (abc)".
    versionNumber = text.toInt(&ok, 10);
    if (ok)
        return true;
    emit fatalError(errorFormat.arg(text));
    return false;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty list is taken as a failed query: a modal error box appears, parented to the window
    // named MainWindow when there is one, and then the event loop exits with code 0.
    if (versions.isEmpty()) {
        QWidget *parent = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("MainWindow")) {
                parent = widget;
                break;
            }
        }
        QMessageBox::critical(
            parent, QObject::tr("Error"),
            QObject::tr("Failed to query latest client\nversion from update server."),
            QMessageBox::Abort);
        QCoreApplication::exit(0);
        return;
    }
    // versionForChannel gives the channel's version number (first) and display string (second).
    const QPair<QString, QString> version = versionForChannel(versions, channel);
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (!setVersion(version.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    versionString = version.second;
    readyFlag = true;
    emit ready();
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given temp folder is used as it is; only an empty argument makes a new private folder.
    if (!tempDir.isEmpty())
        this->tempDir = tempDir;
    else if (!createTempDir())
        return false;
    this->installDir = installDir.isEmpty() ? appDirPath() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QDir().mkpath(base);
    base += QStringLiteral("halvoric_temp_");
    // At most 1000 names, halvoric_temp_0 to halvoric_temp_999, are tried before giving up.
    for (int n = 0; n <= 999; ++n) {
        const QString candidate = base + QString::number(n);
        // An existing folder may belong to another session or another user: never reuse it.
        // The plain mkdir fails on a folder (or link) made after this check as well, and the
        // new folder is private to this user.
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink())
            continue;
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            tempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdateSettings()
{
    // Only the install folder's update.ini is read here, whereas getUpdateChannel looks in the
    // config folder first.
    QSettings ini(appDirPath() + QStringLiteral("/update.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("update"));
    proxy = ini.value(QStringLiteral("proxy")).toString();
    streams = ini.value(QStringLiteral("streams"), 6).toInt();
    // A non-numeric, zero or negative value gives 6.
    if (streams < 1)
        streams = 6;
}

QString Configuration::getConfigDir()
{
    QString dir = qEnvironmentVariable("HV3_CONFIG_DIR");
    // Without HV3_CONFIG_DIR the folder is .hv3client under the home folder; both forms end in a
    // separator.
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.hv3client/");
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

QString Configuration::defaultClientType(bool clientStep)
{
    return clientStep ? QStringLiteral("client_linux_x86") : QStringLiteral("update_linux_x86");
}
