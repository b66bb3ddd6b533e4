// The ASIO driver module's state: what it sets up when a host process loads it and undoes when the
// process unloads it, and the variables every driver object of the process shares. Each process that
// loads the module has one AsioModule (the COM kit builds it at the module's attach to the process and
// destroys it at the detach), so processes never share it.
//
// At load, in this order: the log's lock is initialised, then the system timer resolution is raised to
// 1 ms. At unload: the log is closed (with its closing text when it was open) and its lock deleted, then
// the resolution is restored. The raised resolution lasts from load to unload, whether or not a driver
// object exists.
#pragma once

#include "platform/win32/windows.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

class AsioDirectSound;
class CDriverLink;
struct DeviceStatusBlock;

// The module's log: a lock and a log file. The driver writes no entries and opens no file; a file
// that were open would be ended with the closing text of its HTML table at unload.
class DriverLog {
public:
    static constexpr char kClosingText[] = "\r\n</TABLE>\r\n</BODY>\r\n</HTML>";

    DriverLog() = default; // initialises the lock
    ~DriverLog();          // closing text and close when the file is open; then the lock goes
    DriverLog(const DriverLog&) = delete;
    DriverLog& operator=(const DriverLog&) = delete;

private:
    std::mutex lock_;           // would guard file_; never taken
    std::FILE* file_ = nullptr; // not open
};

// The process's variables keep the names the driver's design gives its process-wide globals (g_...).
struct AsioModule {
    AsioModule();
    ~AsioModule();
    AsioModule(const AsioModule&) = delete;
    AsioModule& operator=(const AsioModule&) = delete;

    // The calling process's module (a lookup: callers keep the reference).
    static AsioModule& current();

    std::optional<DriverLog> log;

    // The driver object whose init holds the device session of the process (null while none does); the
    // buffer thread serves it. One object at a time: another object's init is refused meanwhile.
    std::atomic<AsioDirectSound*> g_activeDriver{nullptr};
    // The device session (device_glue.h): the opened control interfaces, null when none are open.
    CDriverLink* g_deviceList = nullptr;
    // The status block's view in this process, null when detached; read only through the glue's
    // fault-safe accessors, since usbdriver withdraws it when the device goes.
    const DeviceStatusBlock* g_statusBlock = nullptr;
    // The view's mapping token, the client key of the sample memory and its channel buffers.
    ULONGLONG g_clientKey = 0;
    // The device's buffer size (samples per period) and output buffer count as init read them.
    ULONG g_deviceBufferSize = 0;
    ULONG g_deviceBufferCount = 0;
    // The period event registered with usbdriver and the buffer thread (while streaming).
    HANDLE g_bufferEvent = nullptr;
    HANDLE g_bufferThread = nullptr;
    DWORD g_bufferThreadId = 0; // its id, so that a stop on the thread itself does not wait for it
};
