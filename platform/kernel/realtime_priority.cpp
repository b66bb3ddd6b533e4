// Real-time scheduling of the machine's timing threads (see internal/realtime_priority.h).
#include "platform/kernel/internal/realtime_priority.h"

#include <pthread.h>
#include <sched.h>

namespace platform::rt {

bool RaiseCallingThread(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace platform::rt
