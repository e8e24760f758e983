#include "installationlock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor of the installation folder that holds the lock; -1 while none is held.
int held = -1;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
}

// The descriptor of the installation folder that this process was started with and through
// which it holds the lock: step one's hold, handed over. It is not passed on to anything this
// process starts.
int inheritedHold(const struct stat &folder)
{
    for (const QString &entry : entries(QStringLiteral("/proc/self/fd"))) {
        bool number = false;
        const int fd = entry.toInt(&number);
        struct stat info;
        if (!number || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || !sameFile(info, folder))
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
            return fd;
    }
    return -1;
}

// The link's target, or nothing.
QByteArray linkTarget(const QString &link)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(QFile::encodeName(link).constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, int(size)) : QByteArray();
}

// Whether a process of this user's holds the lock on the folder at `path` (its canonical
// path), and the holder's executable: the kernel lists the locks held through each open file in
// the file's fdinfo. A process of another user's that holds it is no update of this user's and
// does not stop one.
bool heldByThisUser(const QByteArray &path, QString *holder)
{
    const QString self = QString::number(::getpid());
    for (const QString &pid : entries(QStringLiteral("/proc"))) {
        struct stat owner;
        const QString process = QStringLiteral("/proc/") + pid;
        if (!pid.at(0).isDigit() || pid == self ||
            ::stat(QFile::encodeName(process).constData(), &owner) != 0 ||
            owner.st_uid != ::geteuid())
            continue;
        for (const QString &fd : entries(process + QStringLiteral("/fd"))) {
            if (linkTarget(process + QStringLiteral("/fd/") + fd) != path)
                continue;
            QFile info(process + QStringLiteral("/fdinfo/") + fd);
            if (!info.open(QIODevice::ReadOnly))
                continue;
            // A few lines, and one per lock on the file.
            const QList<QByteArray> lines = info.read(64 * 1024).split('\n');
            for (const QByteArray &line : lines) {
                if (line.startsWith("lock:") && line.contains(" FLOCK ")) {
                    // An executable replaced since it started keeps its path with a note.
                    QByteArray exe = linkTarget(process + QStringLiteral("/exe"));
                    if (exe.endsWith(" (deleted)"))
                        exe.chop(10);
                    *holder = QFile::decodeName(exe);
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

InstallationLock::Outcome InstallationLock::take(const QString &installDir, QString *holder)
{
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    const QByteArray path = QFile::encodeName(canonical);
    struct stat folder;
    if (canonical.isEmpty() || ::stat(path.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return Unavailable;
    held = inheritedHold(folder);
    if (held >= 0)
        return Taken;
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Unavailable;
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && sameFile(opened, folder)) {
        // The holder that was found busy may end before it is looked for; a few tries tell
        // that from a holder that is no updater of this user's.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held = fd;
                return Taken;
            }
            if (errno != EWOULDBLOCK)
                break;
            QString holderPath;
            if (heldByThisUser(path, &holderPath)) {
                if (holder)
                    *holder = holderPath;
                ::close(fd);
                return HeldByThisUser;
            }
            QThread::msleep(20);
        }
    }
    ::close(fd);
    return Unavailable;
}

void InstallationLock::handOver(const std::function<void()> &start)
{
    // A copy without close-on-exec, for this one start alone: nothing else the updater starts,
    // the client and the install commands above all, may keep the installation held.
    const int inheritable = held >= 0 ? ::fcntl(held, F_DUPFD, 3) : -1;
    start();
    if (inheritable >= 0)
        ::close(inheritable);
}

void InstallationLock::release()
{
    if (held >= 0)
        ::close(held);
    held = -1;
}
