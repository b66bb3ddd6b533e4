// The device glue over CDriverLink (contract in device_glue.h).
#include "asiodriver/device_glue.h"

#include "common/device_status.h"
#include "devicelink/driver_link.h"

#include <new>

namespace {

// The session's link, closed and freed; the module's session fields emptied.
void Drop(AsioModule& module) {
    module.deviceList->closeAll();
    delete module.deviceList;
    module.deviceList = nullptr;
    module.statusBlock = nullptr;
    module.clientKey = 0;
}

} // namespace

bool openDevices(AsioModule& module) {
    auto* link = new (std::nothrow) CDriverLink;
    if (link == nullptr)
        return false;
    module.deviceList = link->reset();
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
    module.clientKey = 0;
    link->attachStatusBlock(1, &module.clientKey, &view);
    if (view == nullptr) {
        Drop(module);
        return false;
    }
    module.statusBlock = static_cast<const DeviceStatusBlock*>(view);
    return true;
}

void closeDevices(AsioModule& module) {
    if (module.deviceList == nullptr)
        return;
    if (module.statusBlock != nullptr) {
        void* view = const_cast<DeviceStatusBlock*>(module.statusBlock);
        module.deviceList->attachStatusBlock(0, &module.clientKey, &view);
    }
    Drop(module);
}

bool statusSampleRate(const AsioModule& module, ULONG* hz) {
    return module.statusBlock != nullptr &&
           ReadProcessMemory(GetCurrentProcess(), &module.statusBlock->sampleRate, hz, sizeof *hz, nullptr) !=
               FALSE;
}

ULONG queryBufferSize(AsioModule& module) {
    return module.deviceList != nullptr ? module.deviceList->getBufferSize() : 0;
}

ULONG queryBufferCount(AsioModule& module) {
    return module.deviceList != nullptr ? module.deviceList->readBufferCount() : 0;
}

bool setDeviceSampleRate(AsioModule& module, ULONG hz) {
    return module.deviceList != nullptr && module.deviceList->setSampleRate(hz) != FALSE;
}

bool notifyOutputReady(AsioModule& module, ULONG half, ULONG started) {
    return module.deviceList != nullptr && module.deviceList->signalOutputReady(half, started) != FALSE;
}
