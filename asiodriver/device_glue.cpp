// The device glue over CDriverLink (contract in device_glue.h).
#include "asiodriver/device_glue.h"

#include "common/device_status.h"
#include "devicelink/driver_link.h"

#include <cstddef>
#include <new>

namespace {

// Turns the driver object's needs into requests on one CDriverLink and reads of the mapped status
// block, with all state kept in AsioModule. openDevices fills g_deviceList, g_statusBlock and
// g_clientKey, and closeDevices empties them; in between, the other calls test these pointers and
// answer false or 0 when there is no session. The buffer thread's event and handles are a second
// group of fields, set by startBufferThread and cleared by reapBufferThread. Streaming, thread and
// sample memory have to be undone before closeDevices, since undoing them needs the link and the
// key.
constexpr ULONG kServedDevices = 1; // device 0 only: see the header
constexpr ULONG kChannelsPerDevice = 2;

// A 32-bit word of the status block, read without faulting once the view is withdrawn.
bool ReadStatusWord(const AsioModule& module, std::size_t offset, ULONG* word) {
    // The null test covers a closed session. The copy through ReadProcessMemory covers a view that
    // vanishes after the test: it returns FALSE where a plain pointer read would raise an access
    // violation.
    return module.g_statusBlock != nullptr &&
           ReadProcessMemory(GetCurrentProcess(),
                             reinterpret_cast<const unsigned char*>(module.g_statusBlock) + offset, word,
                             sizeof *word, nullptr) != FALSE;
}

// The session's link, closed and freed; the module's session fields emptied.
void Drop(AsioModule& module) {
    // g_deviceList must not be null here. Emptying the fields afterwards is what makes later glue
    // calls answer failure instead of using the deleted link.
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
    // The field is set before the first step that can fail, because Drop reaches the link through
    // it.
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
    // Success is judged by the view alone, as the rest of the glue cannot work without the status
    // block.
    if (view == nullptr) {
        Drop(module);
        return false;
    }
    module.g_statusBlock = static_cast<const DeviceStatusBlock*>(view);
    return true;
}

void closeDevices(AsioModule& module) {
    // Makes a second close harmless.
    if (module.g_deviceList == nullptr)
        return;
    // The view is given back first, while the link is open and the key is still the one from
    // attaching; Drop sets the key to 0.
    if (module.g_statusBlock != nullptr) {
        void* view = const_cast<DeviceStatusBlock*>(module.g_statusBlock);
        module.g_deviceList->attachStatusBlock(0, &module.g_clientKey, &view);
    }
    Drop(module);
}

bool statusSampleRate(const AsioModule& module, ULONG* hz) {
    return ReadStatusWord(module, offsetof(DeviceStatusBlock, sampleRate), hz);
}

bool statusAsioPeriod(const AsioModule& module, ULONG* word) {
    return ReadStatusWord(module, offsetof(DeviceStatusBlock, asioPeriod), word);
}

bool statusPeriodsPerTransfer(const AsioModule& module, ULONG* periods) {
    return ReadStatusWord(module, offsetof(DeviceStatusBlock, asioPeriodsPerTransfer), periods);
}

bool clearClientWatchdog(const AsioModule& module) {
    const ULONG zero = 0;
    // The block is const to the rest of the driver and this word is the one exception. A withdrawn
    // view gives false, which checkDevice takes as a lost device.
    return module.g_statusBlock != nullptr &&
           WriteProcessMemory(GetCurrentProcess(), const_cast<ULONG*>(&module.g_statusBlock->clientWatchdog),
                              &zero, sizeof zero, nullptr) != FALSE;
}

ULONG queryBufferSize(AsioModule& module) {
    // 0 stands for no session as well as for a failed request; init, checkDevice and
    // checkDeviceAlive all take it as failure.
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

bool mapBufferMemory(AsioModule& module, void** memory, ULONG bytesPerDevice) {
    *memory = nullptr;
    if (module.g_deviceList == nullptr)
        return false;
    // usbdriver writes the address into a variable of this process's own memory: the stack's.
    void* address = nullptr;
    const BOOL mapped =
        module.g_deviceList->mapSampleMemory(&address, bytesPerDevice * kServedDevices, &module.g_clientKey);
    *memory = mapped != FALSE ? address : nullptr;
    // A mapping that reports success but leaves no address also counts as failed, so true means
    // *memory can be used.
    return *memory != nullptr;
}

void releaseBufferMemory(AsioModule& module) {
    void* address = nullptr;
    // A size of 0 turns the mapping request into a release. It needs the session's key, so it has
    // to run before closeDevices.
    if (module.g_deviceList != nullptr)
        module.g_deviceList->mapSampleMemory(&address, 0, &module.g_clientKey);
}

bool setChannelBuffer(AsioModule& module, ULONG direction, ULONG channel, ULONG half, void* address) {
    return module.g_deviceList != nullptr &&
           module.g_deviceList->setChannelAddress(direction, channel % kChannelsPerDevice, half, address,
                                                  &module.g_clientKey) != FALSE;
}

bool setStreaming(AsioModule& module, ULONG start, const std::int32_t* inputs, int inputCount,
                  const std::int32_t* outputs, int outputCount) {
    if (module.g_deviceList == nullptr)
        return false;
    auto mask = [](const std::int32_t* channels, int count) {
        ULONG bits = 0;
        for (int i = 0; i < count; ++i)
            bits |= 1u << (static_cast<ULONG>(channels[i]) % 32);
        return bits;
    };
    const ULONG in = mask(inputs, inputCount) & 3u;
    const ULONG out = mask(outputs, outputCount) & 3u;
    // With no channel in either direction there is nothing to send, and that counts as success.
    if (in == 0 && out == 0)
        return true;
    // 2/7's answer does not tell a failed request apart; the buffer size request right after does
    // fail when the device is gone or not started.
    module.g_deviceList->setStreamState(out, in, start);
    return module.g_deviceList->getBufferSize() != 0;
}

bool startBufferThread(AsioModule& module, LPTHREAD_START_ROUTINE proc) {
    // Auto-reset and initially unset: each wait that succeeds consumes the signal, so one signal
    // gives one wake-up.
    module.g_bufferEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (module.g_bufferEvent == nullptr)
        return false;
    DWORD id = 0;
    // The host's callbacks run on this thread: it keeps the default stack.
    module.g_bufferThread = CreateThread(nullptr, 0, proc, module.g_bufferEvent, 0, &id);
    if (module.g_bufferThread == nullptr) {
        CloseHandle(module.g_bufferEvent);
        module.g_bufferEvent = nullptr;
        return false;
    }
    module.g_bufferThreadId = id;
    SetThreadPriority(module.g_bufferThread, THREAD_PRIORITY_TIME_CRITICAL);
    // The event is registered last, once a thread is there to wait on it. If this fails, thread
    // and event remain and stopBufferThread has to clear them, whereas the earlier failures leave
    // neither behind.
    return module.g_deviceList != nullptr &&
           module.g_deviceList->setNotifyEvent(module.g_bufferEvent) != FALSE;
}

void stopBufferThread(AsioModule& module) {
    if (module.g_bufferEvent == nullptr)
        return;
    // usbdriver is told to forget the event before reapBufferThread closes its handle.
    if (module.g_deviceList != nullptr)
        module.g_deviceList->setNotifyEvent(nullptr);
    // Wakes the thread at once instead of at its next timeout. It leaves its loop only when
    // serving is false, so the caller must clear m_started first or the wait in reapBufferThread
    // would not end.
    SetEvent(module.g_bufferEvent);
    reapBufferThread(module);
}

void reapBufferThread(AsioModule& module) {
    // The buffer thread cannot wait for its own end. When a host callback leads here, the handles
    // stay in place and a later call from another thread reaps them.
    if (module.g_bufferThread == nullptr || onBufferThread(module))
        return;
    WaitForSingleObject(module.g_bufferThread, INFINITE);
    CloseHandle(module.g_bufferThread);
    CloseHandle(module.g_bufferEvent);
    module.g_bufferThread = module.g_bufferEvent = nullptr;
    module.g_bufferThreadId = 0;
}

bool onBufferThread(const AsioModule& module) {
    // The handle is tested first because the id means something only while the thread's handle is
    // held; Windows can give the id of an ended thread to a new one.
    return module.g_bufferThread != nullptr && GetCurrentThreadId() == module.g_bufferThreadId;
}

std::uint64_t systemTimeNow() {
    constexpr std::uint64_t kNsPerMs = 1000000;
    // Widening comes before the multiplication: 5000 ms is 5,000,000,000 ns, already more than 32
    // bits hold.
    return std::uint64_t{timeGetTime()} * kNsPerMs;
}
