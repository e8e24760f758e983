// A process of another user's (nobody) that holds the whole-file lock of a folder, as anyone who
// can read the folder can: it stands for a neighbour on a shared machine.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class ForeignLock
{
public:
    // Holds the lock on `folder` once started; only root can act as another user.
    explicit ForeignLock(const QString &folder)
    {
        int ready[2];
        if (::geteuid() != 0 || ::pipe(ready) != 0)
            return;
        const QByteArray path = QFile::encodeName(folder);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only plain system calls in the forked copy of a threaded process.
            const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0 || ::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        m_holding = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignLock()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ForeignLock(const ForeignLock &) = delete;
    ForeignLock &operator=(const ForeignLock &) = delete;

    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};
