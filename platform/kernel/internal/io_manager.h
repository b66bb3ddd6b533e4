// Platform-internal: the I/O manager's bookkeeping behind the objects drivers see (the device object's
// extension, a driver object's own part, an IRP's own part), the per-machine state (what is alive, the
// IRP trace, the cancel spin lock), and the calls the loader, the Plug and Play manager and the sim API
// make. Not for system code.
#pragma once

#include "platform/kernel/io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What Plug and Play knows of a physical device: its instance path and its device class. The driver key
// (relative to "...\Control\Class") is "{class}\NNNN".
struct DeviceNode {
    std::u16string instancePath;
    std::u16string classGuid;
    std::u16string driverKey;
};

struct DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo = nullptr; // the device below; guarded by the I/O database lock
    bool deletePending = false;          // IoDeleteDevice ran; guarded by the I/O database lock
    std::u16string name;
    std::shared_ptr<DeviceNode> node; // physical device objects only
};

struct DRIVER_OBJECT_PLATFORM {
    struct Reinit {
        PDRIVER_REINITIALIZE routine;
        PVOID context;
    };
    std::u16string name;
    std::u16string serviceKey;
    std::vector<Reinit> reinit; // guarded by the I/O database lock
    // Device objects of the driver not yet freed (deleted ones that are still referenced count); each
    // holds a reference on the driver object. The driver's image stays loaded while any is left: a
    // loader that wanted to unload it retries when the last one goes.
    std::atomic<long> liveDevices{0};
    std::atomic<bool> unloadWanted{false};
};

// Lives in the IRP's pool block after its stack locations.
struct IRP_PLATFORM {
    enum Origin : UCHAR { Allocated = 1, Synchronous = 2 };
    ULONG magic;
    Origin origin;
    UCHAR method;          // the control code's transfer method (synchronous control requests)
    bool ownsSystemBuffer; // the I/O manager allocated SystemBuffer
    bool completedToTop;   // an allocated IRP whose walk reached the top
    ULONG outputLength;
};

inline constexpr SHORT IO_TYPE_DRIVER = 4;
inline constexpr SHORT IO_TYPE_DEVICE = 3;
inline constexpr SHORT IO_TYPE_IRP = 6;
inline constexpr ULONG kIrpMagic = 0x49727031;

namespace platform::io {

// The lock that guards device stacks, driver device lists and the live-object sets below. Taken for short
// stretches at any IRQL <= DISPATCH_LEVEL; never held while a driver routine runs.
std::mutex& DatabaseLock();

// ---- accounting (its own lock; safe with or without the database lock held) ----------------------
void NoteAlive(PDRIVER_OBJECT driver, bool alive);
void NoteAlive(PDEVICE_OBJECT device, bool alive);
void NoteAlive(PIRP irp, bool alive);
std::vector<PDRIVER_OBJECT> LiveDrivers();
std::vector<PDEVICE_OBJECT> LiveDevices();
std::vector<PIRP> LiveIrps();

struct LiveCounts {
    std::uint64_t drivers;
    std::uint64_t devices; // device objects not yet freed (deleted ones with references count)
    std::uint64_t irps;    // IRPs allocated and not freed
};
LiveCounts Live();
// A printable list of what is alive ("" when nothing is).
std::string Report();

// ---- trace ---------------------------------------------------------------------------------------
enum class TraceEvent : std::uint8_t {
    Call,     // IoCallDriver is about to run the dispatch routine (status: the IRP's status)
    Return,   // the dispatch routine returned (status: its answer)
    Complete, // IoCompleteRequest started or resumed the walk (status: the IRP's status)
    Cancel,   // IoCancelIrp
    Free,     // the IRP was freed (by IoFreeIrp or by the I/O manager)
};

struct TraceEntry {
    std::uint64_t order; // 1, 2, ... since boot (or the last ClearTrace)
    TraceEvent event;
    PIRP irp;
    PDEVICE_OBJECT device; // the device the location was sent to (null when not known)
    std::uint8_t major;    // of the current location (Call: the location being sent)
    std::uint8_t minor;
    std::uint32_t ioControlCode; // control requests only, else 0
    NTSTATUS status;
    KIRQL irql; // of the calling thread
};

// major/minor/code from the location given (may be null).
void Trace(TraceEvent event, PIRP irp, PDEVICE_OBJECT device, const IO_STACK_LOCATION* location,
           NTSTATUS status);
// The entries kept (the newest `limit`, 65536 after boot), oldest first.
std::vector<TraceEntry> TraceEntries();
void ClearTrace();
void SetTraceLimit(std::size_t limit);
// Entries dropped because the limit was reached.
std::uint64_t DroppedTraceEntries();

// ---- the cancel spin lock ------------------------------------------------------------------------
PKSPIN_LOCK CancelSpinLock();

// ---- objects -------------------------------------------------------------------------------------
bool IsDeviceObject(const void* p);
// IsDeviceObject, reporting a pointer that is not one through the verifier as a bad argument of call.
bool CheckDeviceObject(const char* call, const void* p);
bool IsDriverObject(const void* p);
bool IsIrp(const void* p);
IRP_PLATFORM* PlatformOf(PIRP irp);

// A driver object named "\Driver\<name>"; runs entry (when given) at PASSIVE_LEVEL. A failing entry
// deletes it again and answers null.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name, PDRIVER_INITIALIZE entry,
                                  NTSTATUS* entryStatus);
void RunDriverReinitialization(PDRIVER_OBJECT driver);
// Calls DriverUnload, deletes the device objects left (reporting them when report is set), drops the
// driver object.
void UnloadDriverObject(PDRIVER_OBJECT driver, bool report = true);
// Frees an IRP without the checks of IoFreeIrp (machine teardown).
void ReleaseIrp(PIRP irp);

PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
// True when a device is attached on top of device (read under the I/O database lock).
bool HasUpperDevice(PDEVICE_OBJECT device);
void SetDeviceNode(PDEVICE_OBJECT pdo, std::shared_ptr<DeviceNode> node);
std::shared_ptr<DeviceNode> GetDeviceNode(PDEVICE_OBJECT device);

} // namespace platform::io
