// DbgPrint and its forms: format the message and keep it in the machine's kernel log.
#include "platform/kernel/debug_print.h"

#include "platform/kernel/internal/format.h"
#include "platform/kernel/internal/kernel_log_store.h"

namespace {

// The longest message kept (bytes); longer messages are cut.
constexpr std::size_t kMaxMessage = 4096;

} // namespace

ULONG vDbgPrintEx(ULONG componentId, ULONG level, PCSTR format, va_list args) {
    platform::klog::Append(componentId, level, platform::fmt::FormatV(format, args, kMaxMessage));
    return static_cast<ULONG>(STATUS_SUCCESS);
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    const ULONG status = vDbgPrintEx(componentId, level, format, args);
    va_end(args);
    return status;
}

ULONG DbgPrint(PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    const ULONG status = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, format, args);
    va_end(args);
    return status;
}
