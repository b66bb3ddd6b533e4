// The device glue over CDriverLink (contract in device_glue.h).
#include "asiodriver/device_glue.h"

#include "common/device_status.h"
#include "devicelink/driver_link.h"

#include <new>

namespace {

// The session's link, closed and freed; the module's session fields emptied.
void Drop(AsioModule& module) {
    module.g_deviceList->closeAll();
    delete module.g_deviceList;
    module.g_deviceList = nullptr;
    module.g_statusBlock = nullptr;
    module.g_clientKey = 0;
}

} // namespace

bool openDevices(AsioModule& module) {
    auto* link = new (std::nothrow) CDriverLink;
    if (link == nullptr)
        return false;
    module.g_deviceList = link->reset();
    if (link->open() == 0) {
        Drop(module);
        return false;
    }
    link->select(0);
    if (link->queryInUse() != 0) {
        Drop(module);
        return false;
    }
    void* view = nullptr;
    module.g_clientKey = 0;
    link->attachStatusBlock(1, &module.g_clientKey, &view);
    if (view == nullptr) {
        Drop(module);
        return false;
    }
    module.g_statusBlock = static_cast<const DeviceStatusBlock*>(view);
    return true;
}

void closeDevices(AsioModule& module) {
    if (module.g_deviceList == nullptr)
        return;
    if (module.g_statusBlock != nullptr) {
        void* view = const_cast<DeviceStatusBlock*>(module.g_statusBlock);
        module.g_deviceList->attachStatusBlock(0, &module.g_clientKey, &view);
    }
    Drop(module);
}

bool statusSampleRate(const AsioModule& module, ULONG* hz) {
    return module.g_statusBlock != nullptr &&
           ReadProcessMemory(GetCurrentProcess(), &module.g_statusBlock->sampleRate, hz, sizeof *hz,
                             nullptr) != FALSE;
}

ULONG queryBufferSize(AsioModule& module) {
    return module.g_deviceList != nullptr ? module.g_deviceList->getBufferSize() : 0;
}

ULONG queryBufferCount(AsioModule& module) {
    return module.g_deviceList != nullptr ? module.g_deviceList->readBufferCount() : 0;
}

bool setDeviceSampleRate(AsioModule& module, ULONG hz) {
    return module.g_deviceList != nullptr && module.g_deviceList->setSampleRate(hz) != FALSE;
}

bool notifyOutputReady(AsioModule& module, ULONG half, ULONG started) {
    return module.g_deviceList != nullptr && module.g_deviceList->signalOutputReady(half, started) != FALSE;
}
