#ifndef EVENTWAIT_H
#define EVENTWAIT_H

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

#include <functional>

// Runs the event loop, deferred deletions included, until the condition holds;
// false when it never does within the bound. The bound only keeps a broken
// test from hanging; it is not a timing check.
inline bool waitUntil(const std::function<bool()> &condition, int boundMs = 30000)
{
    QDeadlineTimer deadline(boundMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

#endif
