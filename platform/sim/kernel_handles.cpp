// sim::kernel_handles: the kernel handle table's accounting.
#include "platform/sim/kernel_handles.h"

#include "platform/kernel/internal/kernel_handles.h"

namespace sim::kernel_handles {

std::size_t openCount() {
    return platform::khandle::OpenCount();
}

std::string report() {
    return platform::khandle::Report();
}

} // namespace sim::kernel_handles
