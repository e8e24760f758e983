#include "updatelog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString logTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

bool UpdateLog::enabled = false;
UpdateLog *UpdateLog::instance = nullptr;

namespace {

// The log folder lies in the system temporary folder, where every user can plant
// files, folders and links. Only a real folder of this user's own is used, closed to
// everyone else (logs hold paths and addresses), and the log file is made afresh in it,
// readable by this user alone, never through a link and never over an existing file.
// Returns the open descriptor, or -1 (no run log then).
int createLogFile(const QString &folder, const QString &name)
{
    const QByteArray folderPath = QFile::encodeName(folder);
    if (::mkdir(folderPath.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int folderFd =
        ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
        return -1;
    int fd = -1;
    struct stat info;
    // A folder of another user's stays as it is and gets no log; one of this user's that
    // others may read (an earlier run's, or made by hand) is closed first.
    if (::fstat(folderFd, &info) == 0 && info.st_uid == ::geteuid() &&
        ((info.st_mode & 077) == 0 || ::fchmod(folderFd, 0700) == 0)) {
        const QByteArray fileName = QFile::encodeName(name);
        // A run started in the same second replaces the earlier run's log; removing a
        // name never touches what a link there points to.
        ::unlinkat(folderFd, fileName.constData(), 0);
        fd = ::openat(folderFd, fileName.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ::close(folderFd);
    return fd;
}

} // namespace

UpdateLog::UpdateLog() : file(nullptr)
{
    // Read once: a marker created while the updater runs starts no log.
    enabled = QFileInfo::exists(QDir::tempPath() + "/hv3_update_log");
}

void UpdateLog::open()
{
    if (!enabled)
        return;
    QString startTime = QDateTime::currentDateTime().toString(Qt::ISODate);
    startTime.replace(":", "_");
    startTime.replace("T", "__");
    const QString folder = QDir::toNativeSeparators(QDir::tempPath() + "/halvoric_update_log");
    file = new QFile();
    // A file that cannot be made only makes the later writes fail.
    const int fd = createLogFile(folder, "update__" + startTime + ".log");
    if (fd >= 0)
        file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle);
    stream.setDevice(file);
}

void UpdateLog::close()
{
    if (!file)
        return;
    QMutexLocker locker(&lineLock);
    stream.flush();
    file->close();
}

void UpdateLog::writeLine(const char *level, const QString &text)
{
    QMutexLocker locker(&lineLock);
    // Without an open file (it could not be created, or the run has ended) the line is
    // dropped: writing would make the device warn, and that warning would reach the
    // console instead of the log.
    if (!file || !file->isOpen())
        return;
    // The stream encodes in the local 8-bit encoding.
    stream << QDateTime::currentDateTime().toString(logTimeFormat) << "\t|\t" << level << "\t|\t"
           << text << "\n";
    stream.flush();
}

UpdateLog *UpdateLog::getInstance()
{
    if (!instance) {
        instance = new UpdateLog();
        instance->open();
    }
    return instance;
}

void updateMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (!UpdateLog::enabled)
        return;
    const char *level = "Debug";
    switch (type) {
    case QtDebugMsg:
        level = "Debug";
        break;
    case QtWarningMsg:
        level = "Warning";
        break;
    case QtCriticalMsg:
        level = "Critical";
        break;
    case QtFatalMsg:
        level = "Fatal";
        break;
    case QtInfoMsg:
        level = "Info";
        break;
    }
    UpdateLog::getInstance()->writeLine(level, message);
    if (type == QtFatalMsg)
        abort();
}
