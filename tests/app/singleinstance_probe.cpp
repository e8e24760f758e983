// Starts like the updater does as far as the single-instance guard goes:
// hands "#" to a running copy and ends, or listens and prints what it receives.
//   prints "delivered"          - a running copy took the message; exit code 0
//   prints "listening"          - this copy now waits for messages
//   prints "received MESSAGE"   - a message arrived; the copy then ends
#include "singleinstancechecker.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (SingleInstanceChecker::sendMessage(QStringLiteral("#"))) {
        std::puts("delivered");
        return 0;
    }
    SingleInstanceChecker checker(nullptr);
    QObject::connect(&checker, &SingleInstanceChecker::otherInstanceActivate,
                     [&app](const QString &message) {
                         std::printf("received %s\n", message.toLatin1().constData());
                         std::fflush(stdout);
                         app.quit();
                     });
    std::puts("listening");
    std::fflush(stdout);
    return app.exec();
}
