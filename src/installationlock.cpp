#include "installationlock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The descriptor of the installation folder that holds the lock; -1 while none is held.
int held = -1;
// The last take found the lock held by something other than an updater of this user's.
bool heldByOthers = false;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
}

// Names the descriptor that step one hands over in step two's environment.
const char handOverVariable[] = "HV3_INSTALLATION_LOCK_FD";

// The whole-file lock held through the open file behind a descriptor: the kernel lists the locks
// held through an open file in the descriptor's fdinfo, in every process that shares it.
struct LockThrough
{
    bool held = false;
    bool exclusive = false;   // not shared with other open files
    bool closeOnExec = false; // the descriptor is its process's own hold, not one to pass on
};

LockThrough lockThrough(const QString &process, const QString &fd)
{
    LockThrough lock;
    QFile info(process + QStringLiteral("/fdinfo/") + fd);
    if (!info.open(QIODevice::ReadOnly))
        return lock;
    // A few lines, and one per lock on the file.
    const QList<QByteArray> lines = info.read(64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("flags:")) {
            bool octal = false;
            const uint flags = line.mid(6).trimmed().toUInt(&octal, 8);
            lock.closeOnExec = octal && (flags & O_CLOEXEC);
        } else if (line.startsWith("lock:") && line.contains(" FLOCK ")) {
            lock.held = true;
            lock.exclusive = line.contains(" WRITE ");
        }
    }
    return lock;
}

// The descriptor that step one handed over, which the environment names. Whatever becomes of
// it, it is not passed on to anything this process starts, and neither is the variable.
int handedOverHold()
{
    bool number = false;
    const int fd = qEnvironmentVariable(handOverVariable).toInt(&number);
    qunsetenv(handOverVariable);
    struct stat info;
    if (!number || fd < 3 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The link's target, or nothing.
QByteArray linkTarget(const QString &link)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(QFile::encodeName(link).constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, int(size)) : QByteArray();
}

// Whether `path` (a descriptor in /proc, say) leads to `folder`, whatever path it was opened by.
// The attributes the kernel has at hand do: a file on a network share whose server no longer
// answers is not asked.
bool leadsTo(const QString &path, const struct stat &folder)
{
    struct statx info;
    return ::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_STATX_DONT_SYNC, STATX_INO,
                   &info) == 0 &&
           makedev(info.stx_dev_major, info.stx_dev_minor) == folder.st_dev &&
           info.stx_ino == folder.st_ino;
}

struct Holder
{
    pid_t pid;
    QString process; // its folder in /proc
    QString executable;
    bool ownHold; // it holds the lock through a descriptor of its own, not only one to pass on
};

// The processes of this user's, this one excepted, that hold the lock on `folder`. A process of
// another user's may hold it too, out of sight.
QList<Holder> holdersOf(const struct stat &folder)
{
    QList<Holder> holders;
    const QString self = QString::number(::getpid());
    for (const QString &pid : entries(QStringLiteral("/proc"))) {
        struct stat owner;
        const QString process = QStringLiteral("/proc/") + pid;
        if (!pid.at(0).isDigit() || pid == self ||
            ::stat(QFile::encodeName(process).constData(), &owner) != 0 ||
            owner.st_uid != ::geteuid())
            continue;
        bool holds = false;
        bool ownHold = false;
        for (const QString &fd : entries(process + QStringLiteral("/fd"))) {
            if (!leadsTo(process + QStringLiteral("/fd/") + fd, folder))
                continue;
            const LockThrough lock = lockThrough(process, fd);
            holds = holds || lock.held;
            ownHold = ownHold || (lock.held && lock.closeOnExec);
        }
        if (!holds)
            continue;
        // An executable replaced since it started keeps its path with a note.
        QByteArray exe = linkTarget(process + QStringLiteral("/exe"));
        if (exe.endsWith(" (deleted)"))
            exe.chop(10);
        holders.append({pid_t(pid.toInt()), process, QFile::decodeName(exe), ownHold});
    }
    return holders;
}

// Whether a holder of the installation `folder` is an updater of it: the updater's own program,
// in that installation (step one) or in a session folder whose record names it (step two). What
// else holds it (a wrapper, the client, a service) runs no update. Paths are looked up through
// the holder's own root, which follows its mounts, and then through this process's.
bool isUpdater(const Holder &holder, const struct stat &folder)
{
    const QFileInfo program(holder.executable);
    if (program.fileName() != QLatin1String("update"))
        return false;
    const QString root = holder.process + QStringLiteral("/root");
    const QString dir = program.path();
    const auto leadsToFolder = [&](const QString &path) {
        return leadsTo(root + path, folder) || leadsTo(path, folder);
    };
    if (leadsToFolder(dir))
        return true;
    static const QRegularExpression sessionFolder(QStringLiteral("^halvoric_temp_[0-9]+$"));
    if (!sessionFolder.match(QFileInfo(dir).fileName()).hasMatch())
        return false;
    // A step two of another installation holds this one only through a program that started
    // it holding it. Once a step two has removed its folder at its end, no record is left to
    // ask: it counts.
    const QFileInfo record(root + dir + QStringLiteral("/update.ini"));
    if (!record.exists() || record.size() > 64 * 1024)
        return true;
    QSettings ini(record.filePath(), QSettings::IniFormat);
    return leadsToFolder(ini.value(QStringLiteral("current/hv3dir")).toString());
}

// The descriptor through which this process holds the lock on `folder` because whoever started
// it holds it so and handed it down (`flock FOLDER update` does), or -1. With `adopt`, it becomes
// this process's hold, passed on to nothing it starts: the next step gets it handed over alone.
// A shared lock handed down is not the updater's: its descriptor is closed then, so that neither
// this process nor what it starts counts as its holder (the lock stays with its starter).
int inheritedHold(const struct stat &folder, bool adopt)
{
    const QString self = QStringLiteral("/proc/self");
    int hold = -1;
    for (const QString &name : entries(self + QStringLiteral("/fd"))) {
        bool number = false;
        const int fd = name.toInt(&number);
        if (!number || !leadsTo(self + QStringLiteral("/fd/") + name, folder))
            continue;
        const LockThrough lock = lockThrough(self, name);
        if (!lock.held)
            continue;
        if (!lock.exclusive) {
            if (adopt)
                ::close(fd);
            continue;
        }
        if (adopt)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (hold < 0)
            hold = fd;
    }
    return hold;
}

// What holds the installation besides updaters, for the run log.
QStringList describe(const QList<Holder> &holders)
{
    QStringList described;
    for (const Holder &holder : holders)
        described << QString::number(holder.pid) + QLatin1Char(' ') + holder.executable;
    return described;
}

} // namespace

InstallationLock::Outcome InstallationLock::take(const QString &installDir, QString *holder)
{
    const int handedOver = handedOverHold();
    heldByOthers = false;
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    const QByteArray path = QFile::encodeName(canonical);
    struct stat folder;
    if (canonical.isEmpty() || ::stat(path.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return Unavailable;
    // Step two goes on with step one's hold: the open file is shared, and so is its lock. A hold
    // of another folder (a step two whose record names another installation) is let go.
    struct stat info;
    if (handedOver >= 0 && ::fstat(handedOver, &info) == 0 && sameFile(info, folder) &&
        ::flock(handedOver, LOCK_EX | LOCK_NB) == 0) {
        held = handedOver;
        return Taken;
    }
    if (handedOver >= 0)
        ::close(handedOver);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Unavailable;
    struct stat opened;
    Outcome outcome = Unavailable;
    QList<Holder> holders;
    if (::fstat(fd, &opened) == 0 && sameFile(opened, folder)) {
        // The holder that was found busy may end before it is looked for; a few tries tell
        // that from a holder out of sight.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                outcome = Taken;
                break;
            }
            if (errno != EWOULDBLOCK)
                break;
            holders = holdersOf(folder);
            // A hold handed down is shared with whatever else its holder started. An updater
            // among those counts once it has made the hold its own; two that start at once
            // count the one with the lower process id, so that exactly one goes on.
            const bool sharing = inheritedHold(folder, false) >= 0;
            const auto updater =
                std::find_if(holders.cbegin(), holders.cend(), [&](const Holder &h) {
                    return isUpdater(h, folder) && (!sharing || h.ownHold || h.pid < ::getpid());
                });
            if (updater != holders.cend()) {
                if (holder)
                    *holder = updater->executable;
                outcome = HeldByThisUser;
                break;
            }
            // Looked for after the updaters: what started this one may have started another.
            const int inherited = inheritedHold(folder, true);
            if (inherited >= 0) {
                ::close(fd);
                held = inherited;
                heldByOthers = true;
                qDebug() << "Installation held along with" << describe(holders);
                return Taken;
            }
            outcome = HeldByOther;
            // A holder in sight that runs no update tells all there is to know.
            if (!holders.isEmpty())
                break;
            QThread::msleep(20);
        }
    }
    if (outcome == Taken)
        held = fd;
    else
        ::close(fd);
    heldByOthers = outcome == HeldByOther;
    if (heldByOthers)
        qDebug() << "Installation held by"
                 << (holders.isEmpty() ? QStringList{QStringLiteral("a process out of sight")}
                                       : describe(holders));
    return outcome;
}

bool InstallationLock::isHeldByOthers()
{
    return heldByOthers;
}

bool InstallationLock::handOver(QProcess &process)
{
    // A copy without close-on-exec, for this one start alone: nothing else the updater starts,
    // the client and the install commands above all, may keep the installation held.
    const int inheritable = held >= 0 ? ::fcntl(held, F_DUPFD, 3) : -1;
    QProcessEnvironment environment = process.processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    if (inheritable >= 0)
        environment.insert(handOverVariable, QString::number(inheritable));
    process.setProcessEnvironment(environment);
    const bool started = process.startDetached();
    if (inheritable >= 0)
        ::close(inheritable);
    return started;
}

void InstallationLock::release()
{
    if (held >= 0)
        ::close(held);
    held = -1;
    heldByOthers = false;
}
