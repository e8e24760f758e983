// The updater's start: housekeeping of its own folder, the single-instance guard,
// translations, configuration and window, then Qt's event loop.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "installationlock.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "translationcatalog.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatelog.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

namespace {

const int startDelayMs = 2000;

// Leftovers of earlier updates: renamed "_old_" files and the Qt 4 libraries.
void removeLeftovers(const QString &appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    for (const char *sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"}) {
        // Only the updater's own folders: one that is a link leads to files that are not its.
        const QString dir = appDir + QLatin1String(sub);
        if (!QFileInfo(dir).isSymLink())
            UpdateEngine::removeOldFiles(dir);
    }
    // rmdir leaves a folder that still holds anything.
    QDir(appDir).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";
}

// The installation this start would update: the updater's own folder in step one, the folder
// that the session record names in step two, which runs from the session folder.
QString installationOf(const QString &appDir, const QStringList &arguments)
{
    QString hv3dir;
    if (arguments.value(1) == QLatin1String("--clientupdate") &&
        UpdateIniData::get(nullptr, nullptr, nullptr, &hv3dir) && !hv3dir.isEmpty())
        return hv3dir;
    return appDir;
}

} // namespace

int main(int argc, char *argv[])
{
    keepOpenSslUntilExit();
    verifyProtobufVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    UpdateLog::getInstance();
    qInstallMessageHandler(updateMessageHandler);
    QApplication app(argc, argv);
    const QString appDir = appDirPath();
    qDebug() << "Halvoric updater started";

    // Before anything else is touched: while an update of this installation runs, from step
    // one's start to step two's end, a second start only brings its window to the front. Step
    // two runs from its session folder and listens under that executable's name.
    QString holder;
    if (InstallationLock::take(installationOf(appDir, app.arguments()), &holder) ==
        InstallationLock::HeldByThisUser) {
        SingleInstanceChecker::sendMessage(QStringLiteral("#"),
                                           SingleInstanceChecker::serverName(holder));
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    removeLeftovers(appDir);

    if (SingleInstanceChecker::sendMessage(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    // A missing or damaged translation leaves the texts as they are; the translator is
    // installed anyway.
    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    TranslationCatalog::load(updateTranslator,
                             appDir + QStringLiteral("/translations/update_") + locale);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    TranslationCatalog::load(qtTranslator, appDir + QStringLiteral("/translations/qt_") + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    MainWindow window(&config);
    // Two updaters started together both pass the check above before either listens; the one
    // whose window found the name taken has handed "#" to the other and ends the same way.
    const auto *checker = window.findChild<SingleInstanceChecker *>();
    if (checker && checker->otherInstanceRunning()) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }

    QTimer::singleShot(startDelayMs, &window, &MainWindow::onStartUpdate);
    window.updateVersionLabel();
    window.show();
    window.windowShownHook();
    window.delete_force_update_files();

    const int result = app.exec();
    UpdateLog::getInstance()->close();
    shutdownProtobuf();
    return result;
}
