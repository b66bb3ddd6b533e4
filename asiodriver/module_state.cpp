// The module's per-process state (contract in module_state.h).
#include "asiodriver/module_state.h"

#include "asiodriver/device_glue.h"
#include "platform/com/kit_module.h"

namespace {

// The timer resolution the module holds while it is loaded, ms.
constexpr UINT kTimerPeriodMs = 1;

const comkit::ProcessStatic<AsioModule> g_module{};

} // namespace

DriverLog::~DriverLog() {
    if (file_ != nullptr) {
        std::fputs(kClosingText, file_);
        std::fclose(file_);
    }
}

AsioModule::AsioModule() {
    log.emplace();
    timeBeginPeriod(kTimerPeriodMs);
}

AsioModule::~AsioModule() {
    // A buffer thread whose object was released inside one of its callbacks ends before the module
    // leaves the process.
    reapBufferThread(*this);
    log.reset();
    timeEndPeriod(kTimerPeriodMs);
}

AsioModule& AsioModule::current() {
    return *g_module;
}
