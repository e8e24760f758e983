// One update of an installation at a time. The updater holds the kernel's lock on the
// installation folder itself from its first moment to its exit, and step one hands its hold on
// to the step two it starts, so that a start of the updater at any moment of an update, for any
// path to that folder, finds it held. The lock needs no file of its own anywhere, so nothing can
// be planted in its place, and it goes with the processes that hold it, however they end; the
// programs the updater starts do not inherit it. Anyone may lock the folder (a wrapper that keeps
// the updater single, the client, a tool of the user's): only an updater's hold stops a start.
#pragma once

#include <QString>

class QProcess;

class InstallationLock
{
public:
    InstallationLock() = delete;

    enum Outcome
    {
        Taken,          // this process holds the installation now
        HeldByThisUser, // an updater of this user's holds it: another update runs
        HeldByOther,    // something that is no updater of this user's holds it (a program of
                        // the user's, another user, who must not keep this user from updating),
                        // or a holder outside this process's view (a sandbox's own process list)
        Unavailable,    // the folder cannot be opened or locked (a file system without locks)
    };

    // Takes the lock of the installation folder `installDir` for the rest of the process, or
    // keeps the hold that the step before handed over, or the one that whoever started this
    // process holds it with and handed down (`flock FOLDER update`). When an updater of this
    // user's holds it, `holder` receives that updater's executable path.
    static Outcome take(const QString &installDir, QString *holder = nullptr);
    // Whether the last take found the installation held by something else, alone or along with
    // this process: an update of it may run that this process cannot tell from the rest.
    static bool isHeldByOthers();
    // Starts the next step, `process` detached, with the hold open across its exec: the next
    // step holds the installation from its first moment. True when it started.
    static bool handOver(QProcess &process);
    // Lets go of the installation (tests).
    static void release();
};
