// Preloaded into the copy child: a file system without hard links and without unnamed
// temporary files (as FAT and exFAT are), whose writes are slow enough for a test to end the
// child in the middle of copying some megabytes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

typedef int (*OpenFunc)(const char *, int, ...);
typedef int (*OpenAtFunc)(int, const char *, int, ...);

int link(const char *from, const char *to)
{
    (void)from;
    (void)to;
    errno = EPERM;
    return -1;
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    (void)fromDir;
    (void)from;
    (void)toDir;
    (void)to;
    (void)flags;
    errno = EPERM;
    return -1;
}

static int refused(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE)
        return 0;
    errno = EOPNOTSUPP;
    return 1;
}

// The mode is there only when the file may be created.
static int modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) ? va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
    static OpenFunc real;
    if (!real)
        real = (OpenFunc)dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return refused(flags) ? -1 : real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static OpenFunc real;
    if (!real)
        real = (OpenFunc)dlsym(RTLD_NEXT, "open64");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return refused(flags) ? -1 : real(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    static OpenAtFunc real;
    if (!real)
        real = (OpenAtFunc)dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return refused(flags) ? -1 : real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    static OpenAtFunc real;
    if (!real)
        real = (OpenAtFunc)dlsym(RTLD_NEXT, "openat64");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return refused(flags) ? -1 : real(dir, path, flags, mode);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (size >= 4096)
        usleep(4000);
    return real(fd, data, size);
}
