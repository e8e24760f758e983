#include "updateengine.h"

#include "banner.h"
#include "boundedhttpreply.h"
#include "configuration.h"
#include "installationlock.h"
#include "maintaskspecification.h"
#include "rsakey.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const qint64 maxBannerSize = 270000;

// Files only the user running the updater can have made: not a link, owned by this user and,
// for a file, with no other name (a hard link planted there names a file of this user's that
// was never asked for), for a folder, not writable by others. Anything in the shared temporary
// folder may have been put there by someone else.
bool isOwnEntry(const QString &path, bool folder)
{
    struct stat info;
    if (::lstat(QFile::encodeName(QDir::cleanPath(path)).constData(), &info) != 0)
        return false;
    if (info.st_uid != ::geteuid())
        return false;
    return folder ? S_ISDIR(info.st_mode) && !(info.st_mode & S_IWOTH)
                  : S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Removes an emptied folder from its parent; nothing happens when the parent cannot be
// entered (*attempted false then).
bool removeFolder(const QString &dir, bool *attempted)
{
    QDir parent(dir);
    *attempted = parent.cdUp();
    return *attempted && parent.rmdir(QFileInfo(dir).fileName());
}

// Every path that a process uses, as /proc shows it, sorted: the programs and libraries it runs,
// the folder it works in and the files it holds open. A process that ends meanwhile uses
// nothing; one that cannot be looked into (another user's) shows nothing.
std::vector<QByteArray> pathsInUse()
{
    std::vector<QByteArray> used;
    const QDir::Filters all = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(all);
    for (const QString &pid : processes) {
        if (!pid.at(0).isDigit())
            continue;
        const QString process = QStringLiteral("/proc/") + pid + QLatin1Char('/');
        QStringList links{QStringLiteral("exe"), QStringLiteral("cwd")};
        for (const QString &fd : QDir(process + QStringLiteral("fd")).entryList(all))
            links << QStringLiteral("fd/") + fd;
        for (const QString &link : qAsConst(links)) {
            char target[PATH_MAX];
            const ssize_t size =
                ::readlink(QFile::encodeName(process + link).constData(), target, sizeof target);
            if (size > 0 && target[0] == '/')
                used.emplace_back(target, int(size));
        }
        // Mapped files: a library loaded from a folder needs no open descriptor. Files of /proc
        // tell no size: read until a line comes back empty.
        QFile maps(process + QStringLiteral("maps"));
        if (maps.open(QIODevice::ReadOnly)) {
            for (QByteArray line; !(line = maps.readLine(PATH_MAX + 256)).isEmpty();) {
                const int at = line.indexOf('/');
                if (at >= 0)
                    used.push_back(line.mid(at).trimmed());
            }
        }
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    return used;
}

// Without /proc no folder can be known to be idle.
bool processesReadable()
{
    return !QDir(QStringLiteral("/proc/self/fd"))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

// Whether a process uses `dir` (a canonical path): runs a program or a library from it, works
// in it or holds a file of it open (a file removed since keeps its path, with " (deleted)"
// after it). Step two runs from its session folder and works there, and so do the install
// commands it starts, which may change their folder while the shell that runs a script holds
// the script open. An install command, and whatever it leaves running, also holds the session
// folder's shared lock, which shows it where its process cannot be looked into.
bool inUse(const QString &dir, const std::vector<QByteArray> &used)
{
    const QByteArray folder = QFile::encodeName(dir);
    const int marker = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A file system without locks (some network shares) marks nothing.
    const bool marked =
        marker < 0 || (::flock(marker, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
    if (marker >= 0)
        ::close(marker);
    if (marked)
        return true;
    // The paths that start with the folder's follow it in the sorted list.
    for (auto it = std::lower_bound(used.begin(), used.end(), folder);
         it != used.end() && it->startsWith(folder); ++it) {
        const QByteArray rest = it->mid(folder.size());
        // "FOLDER (deleted)" is an earlier folder of the same name, removed under its user.
        if (rest.isEmpty() || rest.startsWith('/'))
            return true;
    }
    return false;
}

// Removes a session folder with its record last, and the record only once nothing else is
// left: a removal cut short (a kill, a link that stays) leaves a folder that the next start
// still knows as this installation's, and finishes. True when the folder is gone; *attempted, if
// asked for, is false when its parent cannot be entered.
bool removeSessionFolder(const QString &dir, bool *attempted = nullptr)
{
    const QString record = QStringLiteral("update.ini");
    UpdateEngine::removeDirectoryContents(dir, record);
    const QDir folder(dir);
    if (folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
        QStringList{record})
        QFile::remove(folder.filePath(record));
    bool entered = false;
    const bool removed = removeFolder(dir, &entered);
    if (attempted)
        *attempted = entered;
    return removed;
}

// Whether two paths name the same folder; for folders that are gone (the place a moved
// installation was), whether they were written alike.
bool samePath(const QString &a, const QString &b)
{
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    const QString canonicalB = QFileInfo(b).canonicalFilePath();
    if (!canonicalA.isEmpty() || !canonicalB.isEmpty())
        return canonicalA == canonicalB;
    return !a.isEmpty() && QDir::cleanPath(a) == QDir::cleanPath(b);
}

// Whether `dir` is a session folder of the installation `installDir`: this user's own folder,
// whose own record names it and that installation. Session folder names are used again once the
// temporary folder has been cleared, so the name in a record may have come to be another
// installation's folder since, which holds another record, or none yet while its step one
// downloads into it. Step one writes the record into the folder it makes before anything else.
bool isSessionOf(const QString &dir, const QString &installDir)
{
    const QString record = dir + QStringLiteral("/update.ini");
    if (!isOwnEntry(dir, true) || !isOwnEntry(record, false))
        return false;
    QSettings ini(record, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("current"));
    return samePath(ini.value(QStringLiteral("dir")).toString(), dir) &&
           samePath(ini.value(QStringLiteral("hv3dir")).toString(), installDir);
}

// Whether a session folder of this installation may go now: nothing uses it, as far as this
// process can see, and nothing but this update holds the installation (an update of it may run
// out of sight then).
bool mayRemoveSession(const QString &dir)
{
    return !InstallationLock::isHeldByOthers() && processesReadable() &&
           !inUse(QFileInfo(dir).canonicalFilePath(), pathsInUse());
}

void removeListed(const QString &dir, const QString &prefix, const char *const *names,
                  const char *logText)
{
    for (const char *const *name = names; *name; ++name) {
        const QString path = QDir(dir).absoluteFilePath(prefix + QLatin1String(*name));
        if (QFileInfo::exists(path))
            qDebug() << logText << path;
        QFile::remove(path);
    }
}

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent), m_State(PRE_INIT), config(config), mainTask(nullptr),
      progressTimer(new QTimer(this)), networkManager(nullptr), p_BannerReply(nullptr),
      bannerTimeoutMs(bannerFetchTimeoutMs)
{
    connect(config, &Configuration::message, this, &UpdateEngine::message);
    connect(progressTimer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    networkManager = new QNetworkAccessManager(this);
    config->readUpdateSettings();

    if (config->proxy.isEmpty()) {
        networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QUrl url(config->proxy, QUrl::TolerantMode);
    // Only host and port are used, so a URL without a host names no proxy either.
    if (url.isValid() && !url.host().isEmpty()) {
        networkManager->setProxy(QNetworkProxy(
            QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), quint16(url.port(3128))));
        return;
    }
    // Reported from the event loop, once the window has connected to the engine.
    const QString text = QString("'%1' is an invalid proxy specification").arg(config->proxy);
    QMetaObject::invokeMethod(
        this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

bool UpdateEngine::initialize()
{
    Q_ASSERT(m_State == PRE_INIT);
    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }

    int version = 0;
    QString dir;
    QString hv3dir;
    if (UpdateIniData::get(&version, nullptr, &dir, &hv3dir)) {
        qDebug() << "Current version =" << version << "/ new version =" << config->versionNumber;
        if (!isSessionOf(dir, hv3dir)) {
            // Neither continued (its files would be installed and run) nor emptied: someone
            // else's folder, or one that holds no record of this session.
            qDebug() << "Discarding session record, its folder is not this session's" << dir;
            dir.clear();
            hv3dir.clear();
        } else if (!config->isClientUpdate && !samePath(hv3dir, appDirPath())) {
            // Step one updates the installation it runs from. A record that names another one
            // came along when this one was copied or moved: continued, it would update that one,
            // and its folder may be that one's running session, so it is not emptied either.
            qDebug() << "Discarding session record of another installation" << hv3dir;
            // A record of a folder that is gone came along with this installation when it was
            // moved: its session is nobody's now, and nothing else would ever remove it.
            if (!QFileInfo::exists(hv3dir) && mayRemoveSession(dir)) {
                qDebug() << "Removing the moved installation's session folder" << dir;
                removeSessionFolder(dir);
            }
            dir.clear();
            hv3dir.clear();
        } else if (version == config->versionNumber) {
            qDebug() << "Continuing previous session";
            emit message(QString("Previous update session for v. %1 found").arg(version));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(QString("Cleanup previous session (v. %1, %2) files...")
                             .arg(QString::number(version), dir));
            // A folder still in use stays whole; once idle, a later start removes it with the
            // abandoned ones.
            bool attempted = true;
            const bool removed = mayRemoveSession(dir) && removeSessionFolder(dir, &attempted);
            if (attempted)
                emit message(removed ? "Ok" : "Failed to remove directory");
            dir.clear();
            hv3dir.clear();
            QFile::remove(UpdateIniData::updateIniPath());
        }
    }

    // Before a new session folder is made, so that the name of one left behind is free again.
    // Not while an update of this installation may run out of this updater's sight: the folder
    // it works in would look idle.
    if (!InstallationLock::isHeldByOthers())
        removeAbandonedSessions(hv3dir.isEmpty() ? appDirPath() : hv3dir, dir);
    if (!config->initalizeStart(dir, hv3dir))
        return false;
    qDebug() << "initialize"
             << "modifying update.ini" << config->isClientUpdate;
    // Step one marks its session folder as this installation's before anything goes into it,
    // and before the installation's record names it: a start that finds the installation's
    // record then finds the folder's too, and a folder left without the installation's record
    // is an abandoned one that a later start removes.
    if ((!config->isClientUpdate &&
         !UpdateIniData::writeTempIni(config->tempDir, config->versionNumber, config->tempDir,
                                      config->installDir)) ||
        !UpdateIniData::modify(config->versionNumber, config->tempDir, config->installDir,
                               config->clientType)) {
        qDebug() << "Failed to write to update.ini";
        emit error("Failed to write update.ini. The updater does not seem to have the required "
                   "write permissions.");
        return false;
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT(m_State == POST_INIT);
    qDebug() << "Starting update";
    mainTask = new MainTaskSpecification(networkManager, config, this, 1.0);
    connect(mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    progressTimer->start(1000);
    mainTask->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING)
        mainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING)
        return;
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    mainTask->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    progressTimer->stop();
    cleanup();
    m_State = FINISHED;
    emit message("Update successfully finished");
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    progressTimer->stop();
    m_State = CANCELED;
    if (mainTask->state == TASK_CANCELED)
        emit message("User aborted update");
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::releaseMainTask()
{
    if (!mainTask)
        return;
    disconnect(mainTask, nullptr, this, nullptr);
    mainTask->deleteLater();
    mainTask = nullptr;
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT(m_State == CANCELED);
    m_State = PRE_INIT;
    releaseMainTask();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    const QString iniPath = UpdateIniData::updateIniPath();
    if (!config->isClientUpdate) {
        // The temporary folder stays: the new updater is started from there.
        QFile::remove(iniPath);
        qDebug() << "Deleted local update.ini" << iniPath;
        emit message("Removed temporary update.ini");
        return;
    }
    qDebug() << "Removing temporary files";
    emit message("Remove temporary files...");
    int version = 0;
    QString dir;
    if (UpdateIniData::get(&version, nullptr, &dir, nullptr)) {
        // Step two runs from the session folder: its update.ini is the session's record, which
        // goes with the folder.
        const bool ownRecord = QFileInfo(iniPath) == QFileInfo(dir + QStringLiteral("/update.ini"));
        removeSessionFolder(dir);
        if (!ownRecord)
            QFile::remove(iniPath);
    }
    emit message("Temporary files removed.");
}

void UpdateEngine::removeDirectoryContents(const QString &dir, const QString &kept)
{
    // Links are neither followed nor removed: what they point to is not ours.
    const QDir::Filters filters =
        QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    const QDir folder(dir);
    const QFileInfoList files = folder.entryInfoList(QDir::Files | filters);
    for (const QFileInfo &file : files) {
        if (file.fileName() != kept)
            QFile::remove(file.absoluteFilePath());
    }
    const QFileInfoList folders = folder.entryInfoList(QDir::Dirs | filters);
    for (const QFileInfo &sub : folders) {
        removeDirectoryContents(sub.absoluteFilePath());
        QDir().rmdir(sub.absoluteFilePath());
    }
}

void UpdateEngine::removeAbandonedSessions(const QString &installDir, const QString &currentDir)
{
    // A step two that failed or was killed leaves its session folder, whose record only that
    // folder holds: step one removed its own when it started step two. Nothing would ever
    // continue it, and each later step one would start another beside it until the names ran
    // out. Only this user's own folders whose record names this installation and the folder
    // itself go, and only while nothing uses them; the installation lock keeps any other updater
    // of this installation from running meanwhile.
    const QString installation = QFileInfo(installDir).canonicalFilePath();
    const QString current = QFileInfo(currentDir).canonicalFilePath();
    if (installation.isEmpty())
        return;
    if (!processesReadable()) {
        qDebug() << "Process information unreadable, no session folder removed";
        return;
    }
    const QDir temp(QDir::tempPath());
    const QStringList names =
        temp.entryList({QStringLiteral("halvoric_temp_*")}, QDir::Dirs | QDir::NoSymLinks);
    // Looked up once, when the first folder could go.
    std::vector<QByteArray> used;
    bool scanned = false;
    for (const QString &name : names) {
        const QString dir = temp.absoluteFilePath(name);
        const QString folder = QFileInfo(dir).canonicalFilePath();
        if (folder == current || !isSessionOf(dir, installation))
            continue;
        if (!scanned)
            used = pathsInUse();
        scanned = true;
        if (inUse(folder, used))
            continue;
        qDebug() << "Removing abandoned session folder" << dir;
        removeSessionFolder(dir);
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    static const char *const names[] = {"update",         "libQtCore.so.4",
                                        "libQtGui.so.4",  "libQtNetwork.so.4",
                                        "libQtSql.so.4",  "libQt5Core.so.5",
                                        "libQt5Gui.so.5", "libQt5Network.so.5",
                                        "libQt5Sql.so.5", "libqgif.so",
                                        "libqjpeg.so",    "libqtaccessiblewidgets.so",
                                        "libsqlite.so",   nullptr};
    removeListed(dir, QStringLiteral("_old_"), names, "Remove old file:");
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    static const char *const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4",
                                        "libQtSql.so.4", nullptr};
    removeListed(dir, QString(), names, "Remove Qt4 file:");
}

void UpdateEngine::getBanner()
{
    // A cache that someone else put into the shared temporary folder is not shown.
    const QString imagePath = QDir::tempPath() + "/halvoric_banner.jpg";
    const QString clickPath = QDir::tempPath() + "/halvoric_banner.txt";
    QByteArray image;
    QFile imageFile(imagePath);
    if (isOwnEntry(imagePath, false) && imageFile.open(QIODevice::ReadOnly))
        image = imageFile.readAll();
    QString click;
    QFile clickFile(clickPath);
    if (isOwnEntry(clickPath, false) && clickFile.open(QIODevice::ReadOnly))
        click = QString::fromUtf8(QByteArray::fromPercentEncoding(clickFile.readAll()).constData());
    if (!image.isEmpty() && !click.isEmpty()) {
        qDebug() << "Found temp banner" << click;
        emit bannerFound(image, click);
        return;
    }
    if (p_BannerReply)
        return;
    auto *banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    const QUrl url(bannerUrl, QUrl::TolerantMode);
    // The picture comes over HTTP; the network manager would also read local files.
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    // A late second answer must not replace the transfer that is running.
    if (p_BannerReply)
        return;
    qDebug() << "Requesting banner from" << url;
    bannerClickUrl = clickUrl;
    // A transfer on a connection of its own, with the update's proxy: a banner host cannot take
    // one of the connections per host the update's downloads share, and a header that never
    // ends is refused.
    p_BannerReply = new BoundedHttpReply(url, networkManager->proxy(), this);
    // A host that never finishes its answer, even its header, is given up; the timer goes with
    // its transfer.
    QNetworkReply *const reply = p_BannerReply;
    auto *timeout = new QTimer(reply);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, this, [this, reply] {
        if (p_BannerReply != reply)
            return;
        qDebug() << "Banner download timed out";
        dropBannerReply();
    });
    timeout->start(bannerTimeoutMs);
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this,
            &UpdateEngine::onBannermetaDataChanged);
    // A response without a length is held to the same limit as it arrives.
    connect(p_BannerReply, &QNetworkReply::downloadProgress, this, [this](qint64 received) {
        if (received > maxBannerSize) {
            qDebug() << "Banner size too large: " << received;
            dropBannerReply();
        }
    });
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (!p_BannerReply)
        return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBannerSize) {
        qDebug() << "Banner size too large: " << length.toLongLong();
        dropBannerReply();
    }
}

void UpdateEngine::dropBannerReply()
{
    disconnect(p_BannerReply, nullptr, this, nullptr);
    // Closes the connection now, not only when the transfer is deleted.
    p_BannerReply->abort();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
}

void UpdateEngine::onBannerDownloadFinished()
{
    if (!p_BannerReply)
        return;
    qDebug() << "Banner download finished";
    const QByteArray image = p_BannerReply->readAll();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    emit bannerFound(image, bannerClickUrl);
}
