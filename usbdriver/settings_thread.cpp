// The one-shot settings thread of LINK_APPLY_PENDING_CONFIG: a system thread that applies the
// engine's pending configuration record and ends. The engine's flag is set before the thread starts
// (so that the thread's own clear cannot come first and leave it set), and the thread's handle is kept
// until the teardown of the device record has waited for the thread: the thread uses the engine.
//
// IRQL: PASSIVE_LEVEL throughout. The flag, the kept handle and the closed mark change under the
// engine's control lock; the thread applies the record under it too.
#include "platform/kernel/debug_print.h"
#include "platform/kernel/system_thread.h"
#include "usbdriver/device_config.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/fdo_pnp.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/shared_fields.h"

#include <cstring>

namespace {

void SettingsThread(PVOID context) {
    auto* engine = static_cast<StreamEngine*>(context);
    {
        EngineControlGuard guard(engine);
        DeviceConfig record;
        std::memcpy(&record, &engine->pendingConfig, sizeof record);
        ApplyDeviceConfig(engine, &record);
        StoreRelease(engine->settingsThreadRun, 0u);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Waits for the thread of handle to end and closes the handle.
void CollectThread(HANDLE handle) {
    if (handle != nullptr) {
        ZwWaitForSingleObject(handle, FALSE, nullptr);
        ZwClose(handle);
    }
}

} // namespace

void StartSettingsThread(DeviceCore* core) {
    StreamEngine* engine = core->engine;
    UsbFdoExtension* fdo = FdoExtension(core->functionDevice);
    if (fdo == nullptr || LoadAcquire(engine->settingsThreadRun) != 0)
        return;
    FdoShell* shell = ShellOf(fdo);
    if (shell->settingsClosed != 0)
        return;
    GetDeviceConfig(engine); // refreshes the version bytes
    // A thread that cleared the flag has left the control lock: it only ends now.
    CollectThread(shell->settingsThread);
    shell->settingsThread = nullptr;

    StoreRelease(engine->settingsThreadRun, 1u);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE thread = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                                 SettingsThread, engine);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "MyThreadStart ERROR PsCreateSystemThread \n");
        StoreRelease(engine->settingsThreadRun, 0u);
    } else {
        shell->settingsThread = thread;
    }
}

void CloseSettingsThread(UsbFdoExtension* fdo) {
    FdoShell* shell = ShellOf(fdo);
    DeviceCore* core = fdo->deviceCore;
    HANDLE thread = nullptr;
    if (core != nullptr) {
        EngineControlGuard guard(core->engine);
        shell->settingsClosed = 1;
        thread = shell->settingsThread;
        shell->settingsThread = nullptr;
    }
    CollectThread(thread);
}
