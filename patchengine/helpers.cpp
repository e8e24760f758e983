#include "patchengine/helpers.h"

#include <sched.h>

namespace patchengine {

bool StartHelperThread(void *(*entry)(void *), void *job, pthread_t *thread)
{
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    cpu_set_t others;
    const int current = ::sched_getcpu();
    if (current >= 0 && current < CPU_SETSIZE &&
        ::sched_getaffinity(0, sizeof others, &others) == 0 && CPU_ISSET(current, &others) &&
        CPU_COUNT(&others) > 1) {
        CPU_CLR(current, &others);
        ::pthread_attr_setaffinity_np(&attributes, sizeof others, &others);
    }
    const bool started = ::pthread_create(thread, &attributes, entry, job) == 0;
    ::pthread_attr_destroy(&attributes);
    return started;
}

} // namespace patchengine
