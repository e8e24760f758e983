// Preloaded into the removal of abandoned session folders: a file system without whole-file
// locks, as some network shares are.
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation)
{
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
