/*
 * HelperStart reads the processors its creator may use and, when there are at least two, keeps
 * that set without the current one; StartHelperThread gives it to the new thread as its starting
 * affinity, and TakeBackProcessors widens the helper back to the full set.
 */
#include "patchengine/helpers.h"

namespace patchengine {

HelperStart::HelperStart()
{
    const int current = ::sched_getcpu();
    // Any failed call, or a single usable processor, leaves m_away false, and the helper then
    // starts anywhere its creator may run.
    if (current < 0 || current >= CPU_SETSIZE ||
        ::sched_getaffinity(0, sizeof m_creators, &m_creators) != 0 ||
        !CPU_ISSET(current, &m_creators) || CPU_COUNT(&m_creators) < 2)
        return;
    m_beginning = m_creators;
    CPU_CLR(current, &m_beginning);
    m_away = true;
}

void HelperStart::TakeBackProcessors() const
{
    if (m_away)
        ::sched_setaffinity(0, sizeof m_creators, &m_creators);
}

bool StartHelperThread(void *(*entry)(void *), void *job, const HelperStart &start,
                       pthread_t *thread)
{
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    if (const cpu_set_t *beginning = start.Beginning())
        ::pthread_attr_setaffinity_np(&attributes, sizeof *beginning, beginning);
    const bool started = ::pthread_create(thread, &attributes, entry, job) == 0;
    ::pthread_attr_destroy(&attributes);
    return started;
}

} // namespace patchengine
