// Removes the abandoned session folders of an installation as the updater's start does, in a
// process of its own, so that the tests can run it as another user or without /proc:
//   sweep_probe INSTALL_DIR CURRENT_SESSION_DIR
#include "updateengine.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    UpdateEngine::removeAbandonedSessions(app.arguments().at(1), app.arguments().at(2));
    // The sanitizer build's leak check at exit needs /proc, and so does reading its options:
    // where /proc is hidden, the probe ends without it.
    if (!QFileInfo::exists("/proc/self"))
        ::_exit(0);
    return 0;
}
