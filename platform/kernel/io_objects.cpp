// Driver and device objects and device stacks. A driver object is made by the loader (CreateDriverObject)
// and lives until it is unloaded; a device object is made by its driver (IoCreateDevice) and lives until
// IoDeleteDevice has run and its last reference is gone. Stack links (AttachedDevice upward, AttachedTo
// downward) and each driver's device list change under the I/O database lock.
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

#include <atomic>
#include <cstdio>

namespace platform::io {
namespace {

// Creates, stacks and tears down the driver and device objects that IRPs are sent through. Each
// object is one counted allocation with its extension behind the head, and its destroy callback
// runs when the last reference goes. A device holds a reference on its driver and is counted in
// liveDevices, so the driver object outlasts its devices and the end of the last one can tell a
// waiting loader. IoDeleteDevice first hides and unlinks a device under the database lock, then
// drops the creation reference outside it, so the memory may live on after the call.
constexpr ULONG kDriverTag = PoolTag("Drvo");
constexpr ULONG kDeviceTag = PoolTag("Devo");
// Rounds the head up to a multiple of 16, so that the extension behind it starts at an aligned
// offset: a head of 330 bytes would become 336.
constexpr std::size_t kDeviceHead = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t{15};
constexpr std::size_t kDriverHead = (sizeof(DRIVER_OBJECT) + 15) & ~std::size_t{15};

std::atomic<ULONG> g_autoName{0};

// May run long after IoDeleteDevice, when some other holder lets go. DeviceObjectExtension comes
// from its own new, so it has to be deleted separately from the object's block.
void DestroyDevice(void* body) {
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    NoteAlive(device, false);
    delete device->DeviceObjectExtension;
    device->DeviceObjectExtension = nullptr;
    // The driver's last device object is gone: a loader that waited for it may unload the image now.
    PDRIVER_OBJECT driver = device->DriverObject;
    // fetch_sub returns the count before the subtraction, so just the thread that takes it from 1
    // to 0 goes on to look at unloadWanted. With two devices left, the calls return 2 and then 1.
    DRIVER_OBJECT_PLATFORM* p = driver->Platform;
    if (p != nullptr && p->liveDevices.fetch_sub(1) == 1 && p->unloadWanted.load())
        platform::loader::DriverIdle(driver);
    // Gives back the reference taken in IoCreateDevice. It comes last because it may run
    // DestroyDriver, which deletes the platform part read above.
    ObDereferenceObject(driver);
}

// The platform part owns the strings that DriverName and ServiceKeyName point into, so those names
// end here as well.
void DestroyDriver(void* body) {
    auto* driver = static_cast<PDRIVER_OBJECT>(body);
    NoteAlive(driver, false);
    delete driver->Platform;
    driver->Platform = nullptr;
}

// The addresses of these two objects are the type identity that IsDeviceObject and IsDriverObject
// compare, so there must be one instance of each.
const platform::ob::ObjectType kDeviceType{"device object", &DestroyDevice};
const platform::ob::ObjectType kDriverType{"driver object", &DestroyDriver};

// Stands in for dispatch routines a driver did not set. It must complete the IRP itself, and it
// returns the constant because the IRP may be gone after completion.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Callers in this file ignore the result of this and of CheckDispatch: a wrong IRQL is reported,
// not refused.
bool CheckPassive(const char* call) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (PASSIVE_LEVEL only)", KeGetCurrentIrql());
    return false;
}

bool CheckDispatch(const char* call) {
    if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (DISPATCH_LEVEL at most)", KeGetCurrentIrql());
    return false;
}

// Devices marked deletePending are skipped, so a name is free again after IoDeleteDevice even
// while references keep the old object alive. Names are compared exactly, including case. It takes
// the database lock, a plain mutex, so the caller must not hold it.
bool NameTaken(const std::u16string& name) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    for (PDEVICE_OBJECT d : LiveDevices()) {
        DEVOBJ_EXTENSION* x = d->DeviceObjectExtension;
        if (x && !x->deletePending && x->name == name)
            return true;
    }
    return false;
}

// The caller holds the database lock. Walking the address of each link treats the list head like
// any other link: to remove B from A, B, C, p ends at A's NextDevice, which then points to C.
void UnlinkFromDriver(PDEVICE_OBJECT device) {
    PDRIVER_OBJECT driver = device->DriverObject;
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == device) {
            *p = device->NextDevice;
            break;
        }
    }
    device->NextDevice = nullptr;
}

} // namespace

bool IsDeviceObject(const void* p) {
    return platform::ob::TypeOf(p) == &kDeviceType;
}
bool IsDriverObject(const void* p) {
    return platform::ob::TypeOf(p) == &kDriverType;
}

bool CheckDeviceObject(const char* call, const void* p) {
    if (IsDeviceObject(p))
        return true;
    platform::VerifierFail(call, "%p is not a device object", p);
    return false;
}

// A null entry is allowed and gives a driver object with default dispatch routines. If the entry
// fails, the result is null and entryStatus carries the driver's own status.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name, PDRIVER_INITIALIZE entry,
                                  NTSTATUS* entryStatus) {
    auto* driver = static_cast<PDRIVER_OBJECT>(
        platform::ob::CreateObject(&kDriverType, kDriverHead + sizeof(DRIVER_EXTENSION), kDriverTag));
    if (!driver) {
        if (entryStatus)
            *entryStatus = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->Platform = new DRIVER_OBJECT_PLATFORM;
    driver->Platform->name = u"\\Driver\\" + name;
    driver->Platform->serviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    // RtlInitUnicodeString stores the pointer without copying, so the platform strings must not be
    // changed while the driver object lives.
    RtlInitUnicodeString(&driver->DriverName, driver->Platform->name.c_str());
    driver->DriverExtension =
        reinterpret_cast<PDRIVER_EXTENSION>(reinterpret_cast<char*>(driver) + kDriverHead);
    driver->DriverExtension->DriverObject = driver;
    RtlInitUnicodeString(&driver->DriverExtension->ServiceKeyName,
                         driver->Platform->serviceKey.c_str() + driver->Platform->serviceKey.rfind(u'\\') +
                             1);
    driver->DriverInit = entry;
    // Filled before the entry runs, so the driver overwrites just the slots it handles.
    for (auto& f : driver->MajorFunction)
        f = &InvalidDeviceRequest;
    NoteAlive(driver, true);

    NTSTATUS status = STATUS_SUCCESS;
    if (entry) {
        CheckPassive("DriverEntry");
        // A local: the driver may use the structure it gets during its entry routine, not
        // afterwards.
        UNICODE_STRING registryPath;
        RtlInitUnicodeString(&registryPath, driver->Platform->serviceKey.c_str());
        KIRQL before = KeGetCurrentIrql();
        status = entry(driver, &registryPath);
        if (KeGetCurrentIrql() != before)
            platform::VerifierFail("DriverEntry", "returned at IRQL %u, entered at %u", KeGetCurrentIrql(),
                                   before);
        // The entry may have stored null in a slot, and IofCallDriver calls through the slot
        // without testing it.
        for (auto& f : driver->MajorFunction) {
            if (!f)
                f = &InvalidDeviceRequest;
        }
    }
    if (entryStatus)
        *entryStatus = status;
    if (!NT_SUCCESS(status)) {
        // A failed entry must leave no devices behind; the loader drops the object without unloading.
        driver->DriverUnload = nullptr;
        UnloadDriverObject(driver);
        return nullptr;
    }
    return driver;
}

// The list is swapped out under the lock and run without it, because a routine may call
// IoRegisterDriverReinitialization, which takes the same lock. Such a new entry waits for the next
// run.
void RunDriverReinitialization(PDRIVER_OBJECT driver) {
    std::vector<DRIVER_OBJECT_PLATFORM::Reinit> due;
    {
        std::lock_guard<std::mutex> g(DatabaseLock());
        due.swap(driver->Platform->reinit);
    }
    // Count is raised before the call, so the number a routine receives includes its own run.
    for (const auto& r : due)
        r.routine(driver, r.context, ++driver->DriverExtension->Count);
}

void UnloadDriverObject(PDRIVER_OBJECT driver, bool report) {
    if (driver->DriverUnload) {
        CheckPassive("DriverUnload");
        driver->DriverUnload(driver);
    }
    // The list head is read again on each pass, since IoDeleteDevice unlinks the device just
    // handled; following NextDevice from a deleted device would not work.
    for (PDEVICE_OBJECT left = driver->DeviceObject; left; left = driver->DeviceObject) {
        if (report)
            platform::VerifierFail("unload of a driver", "%s is still there after the driver unloaded",
                                   left->DeviceObjectExtension && !left->DeviceObjectExtension->name.empty()
                                       ? "a named device object"
                                       : "a device object");
        {
            // Cutting both links first keeps IoDeleteDevice from reporting a device still attached
            // below. The block ends before that call, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> g(DatabaseLock());
            if (PDEVICE_OBJECT above = left->AttachedDevice) {
                above->DeviceObjectExtension->AttachedTo = nullptr;
                left->AttachedDevice = nullptr;
            }
            if (PDEVICE_OBJECT below = left->DeviceObjectExtension->AttachedTo) {
                below->AttachedDevice = nullptr;
                left->DeviceObjectExtension->AttachedTo = nullptr;
            }
        }
        IoDeleteDevice(left);
    }
    // Drops the creation reference. A deleted device that someone still references holds its own,
    // so the driver object then stays until DestroyDevice has run for it.
    ObDereferenceObject(driver);
}

// Takes no reference on the result; the caller must have other grounds to rely on that device
// staying.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    return device->DeviceObjectExtension ? device->DeviceObjectExtension->AttachedTo : nullptr;
}

bool HasUpperDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    return device->AttachedDevice != nullptr;
}

void SetDeviceNode(PDEVICE_OBJECT pdo, std::shared_ptr<DeviceNode> node) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    pdo->DeviceObjectExtension->node = std::move(node);
}

// The shared pointer is copied under the lock, so the caller's node stays alive even if
// SetDeviceNode replaces it right after.
std::shared_ptr<DeviceNode> GetDeviceNode(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    return device->DeviceObjectExtension ? device->DeviceObjectExtension->node : nullptr;
}

} // namespace platform::io

using namespace platform::io;

// Status gates each stage: once one fails, the later ones are skipped and *deviceObject stays
// null. A given name wins over the flag for a generated one, and a device with neither is unnamed
// and skips the name check.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    NTSTATUS status = STATUS_SUCCESS;
    *deviceObject = nullptr;
    CheckPassive("IoCreateDevice");
    std::u16string name;
    if (!IsDriverObject(driver)) {
        platform::VerifierFail("IoCreateDevice", "%p is not a driver object", static_cast<void*>(driver));
        status = STATUS_INVALID_PARAMETER;
    } else if (deviceName && deviceName->Buffer && deviceName->Length > 0) {
        // Length counts bytes, not characters: 16 gives 8 characters. The buffer needs no
        // terminator.
        name.assign(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
    } else if (deviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        // The prefix and eight hex digits take 16 characters plus the terminator. fetch_add
        // returns the old value, so the first generated name ends in 00000001.
        char16_t buf[32];
        RtlStringCchPrintfW(buf, 32, u"\\Device\\%08X", g_autoName.fetch_add(1) + 1);
        name = buf;
    }
    if (NT_SUCCESS(status) && !name.empty() && NameTaken(name))
        status = NtStatus(0xC0000035); // STATUS_OBJECT_NAME_COLLISION
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(status)) {
        device = static_cast<PDEVICE_OBJECT>(
            platform::ob::CreateObject(&kDeviceType, kDeviceHead + deviceExtensionSize, kDeviceTag));
        if (!device)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        device->Type = IO_TYPE_DEVICE;
        device->Size = static_cast<USHORT>(kDeviceHead + (deviceExtensionSize & 0xFFFF));
        device->DriverObject = driver;
        device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
        device->Characteristics = deviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
        // Null when no extension was asked for, since the address behind the head would then lie
        // past the requested size.
        device->DeviceExtension =
            deviceExtensionSize ? reinterpret_cast<char*>(device) + kDeviceHead : nullptr;
        device->DeviceType = deviceType;
        // A device on its own needs one stack location; IoAttachDeviceToDeviceStack raises this.
        device->StackSize = 1;
        device->DeviceObjectExtension = new DEVOBJ_EXTENSION;
        device->DeviceObjectExtension->DeviceObject = device;
        device->DeviceObjectExtension->name = std::move(name);
        ObReferenceObject(driver); // the device's, until it is freed
        // Balanced in DestroyDevice, not in IoDeleteDevice, so a deleted device that is still
        // referenced counts as live and holds back the unload.
        driver->Platform->liveDevices.fetch_add(1, std::memory_order_relaxed);
        NoteAlive(device, true);
        std::lock_guard<std::mutex> g(DatabaseLock());
        // New devices go to the front of the driver's list, so the latest comes first. This
        // happens after the fields are set, so a walk of the list meets a filled-in device.
        device->NextDevice = driver->DeviceObject;
        driver->DeviceObject = device;
        *deviceObject = device;
    }
    return status;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
    CheckPassive("IoDeleteDevice");
    if (!CheckDeviceObject("IoDeleteDevice", device))
        return;
    // Carries the finding out of the locked block, so that the report is made without the lock.
    bool attachedBelow = false;
    {
        std::lock_guard<std::mutex> g(DatabaseLock());
        DEVOBJ_EXTENSION* x = device->DeviceObjectExtension;
        // Returning here also skips the dereference at the end; the creation reference must be
        // dropped once.
        if (x->deletePending) {
            platform::VerifierFail("IoDeleteDevice", "device object %p deleted twice",
                                   static_cast<void*>(device));
            return;
        }
        // From here on NameTaken ignores the device, and nothing can be attached on top of it.
        x->deletePending = true;
        UnlinkFromDriver(device);
        // A device still linked into a stack would leave a dangling link behind; unlink it and report.
        if (PDEVICE_OBJECT below = x->AttachedTo) {
            attachedBelow = true;
            below->AttachedDevice = nullptr;
            x->AttachedTo = nullptr;
        }
        // A bus driver deletes a PDO in its IRP_MN_REMOVE_DEVICE handler while the function device above
        // is still attached (it detaches once the pass-down returns); that is the normal order.
        if (PDEVICE_OBJECT above = device->AttachedDevice) {
            above->DeviceObjectExtension->AttachedTo = nullptr;
            device->AttachedDevice = nullptr;
        }
    }
    if (attachedBelow)
        platform::VerifierFail("IoDeleteDevice",
                               "device object %p is still attached to a device below "
                               "(IoDetachDevice first)",
                               static_cast<void*>(device));
    // Runs without the lock because this may be the last reference, and DestroyDevice can then
    // call into the loader.
    ObDereferenceObject(device);
}

// Attaches to the current top of the target's stack, which need not be the target itself. The
// result is the device directly below the source, the one its driver passes IRPs down to; null
// means that nothing was linked.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    CheckDispatch("IoAttachDeviceToDeviceStack");
    if (!IsDeviceObject(source) || !IsDeviceObject(target)) {
        platform::VerifierFail("IoAttachDeviceToDeviceStack", "not a device object (%p, %p)",
                               static_cast<void*>(source), static_cast<void*>(target));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(DatabaseLock());
    if (source->DeviceObjectExtension->AttachedTo) {
        platform::VerifierFail("IoAttachDeviceToDeviceStack", "device object %p is already attached",
                               static_cast<void*>(source));
        return nullptr;
    }
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    // A device on its way out takes no new upper device, and a device linked to itself would make
    // the walk above endless.
    if (top->DeviceObjectExtension->deletePending || top == source)
        return nullptr;
    top->AttachedDevice = source;
    source->DeviceObjectExtension->AttachedTo = top;
    // One location for the source plus those needed below: on a top with StackSize 2 the source
    // gets 3. The builders size their IRPs from this value.
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    // The stricter requirement moves up the stack, so a buffer that suits the source also suits
    // the devices below.
    if (top->AlignmentRequirement > source->AlignmentRequirement)
        source->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Takes the lower device, the one the attach call returned, not the device that is leaving. With
// nothing attached it does nothing. The upper device keeps its raised StackSize.
void IoDetachDevice(PDEVICE_OBJECT target) {
    CheckDispatch("IoDetachDevice");
    if (!CheckDeviceObject("IoDetachDevice", target))
        return;
    std::lock_guard<std::mutex> g(DatabaseLock());
    if (PDEVICE_OBJECT above = target->AttachedDevice) {
        above->DeviceObjectExtension->AttachedTo = nullptr;
        target->AttachedDevice = nullptr;
    }
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    CheckDispatch("IoGetAttachedDeviceReference");
    if (!CheckDeviceObject("IoGetAttachedDeviceReference", device))
        return nullptr;
    std::lock_guard<std::mutex> g(DatabaseLock());
    PDEVICE_OBJECT top = device;
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    // Counted while the lock is still held, so the top cannot be unlinked and freed between the
    // walk and the reference. The caller must drop it, even when the result is the device passed
    // in.
    ObReferenceObject(top);
    return top;
}

// Answers for version 6.0 and below: 5.1 and 6.0 give TRUE, 6.1 gives FALSE.
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
    return (majorVersion < 6 || (majorVersion == 6 && minorVersion == 0)) ? TRUE : FALSE;
}

void IoRegisterDriverReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine, PVOID context) {
    CheckPassive("IoRegisterDriverReinitialization");
    if (!IsDriverObject(driver) || !routine) {
        platform::VerifierFail("IoRegisterDriverReinitialization", "bad driver object or routine");
        return;
    }
    // Just queues the routine; RunDriverReinitialization calls the queued ones in the order they
    // were registered.
    std::lock_guard<std::mutex> g(DatabaseLock());
    driver->Platform->reinit.push_back({routine, context});
}
