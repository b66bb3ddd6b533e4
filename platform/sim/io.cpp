// The I/O manager's control API (contract in platform/sim/io.h), over the I/O manager's internal calls.
#include "platform/sim/io.h"

#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"

#include <cstdio>
#include <cstdlib>

namespace sim::io {

// Thin front over the I/O manager: most calls convert strings between UTF-8 and UTF-16 and pass
// straight on. The ones with work of their own are createDevice, which makes a device ready for
// use, and assignDeviceNode, which builds the node that instancePath and deviceKeyPath later read
// back from the PDO.
PDRIVER_OBJECT loadDriver(const std::string& name, PDRIVER_INITIALIZE entry, NTSTATUS* entryStatus) {
    return platform::io::CreateDriverObject(platform::utf16::FromUtf8(name), entry, entryStatus);
}

void runDriverReinitialization(PDRIVER_OBJECT driver) {
    platform::io::RunDriverReinitialization(driver);
}

void unloadDriver(PDRIVER_OBJECT driver) {
    platform::io::UnloadDriverObject(driver);
}

PDEVICE_OBJECT createDevice(PDRIVER_OBJECT driver, std::uint32_t extensionSize, DEVICE_TYPE type,
                            std::uint32_t characteristics) {
    PDEVICE_OBJECT device = nullptr;
    // The null name makes the device unnamed, so deviceName has nothing to report for it; FALSE
    // makes it non-exclusive.
    NTSTATUS status = IoCreateDevice(driver, extensionSize, nullptr, type, characteristics, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        // Stopping here means a returned device is never null, so callers need no check.
        std::fprintf(stderr, "sim::io::createDevice: IoCreateDevice failed with 0x%08X\n",
                     static_cast<unsigned>(status));
        std::abort();
    }
    // IoCreateDevice sets this flag, and the I/O manager clears it only for devices made inside
    // DriverEntry. Other creators must do so themselves, or nothing can be attached to or opened
    // on the device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

PDEVICE_OBJECT lowerDevice(PDEVICE_OBJECT device) {
    return platform::io::LowerDevice(device);
}

std::string deviceName(PDEVICE_OBJECT device) {
    const DEVOBJ_EXTENSION* x = device->DeviceObjectExtension;
    return x ? platform::utf16::ToUtf8(x->name.data(), x->name.size()) : std::string();
}

// The pointer is untyped, so the compiler cannot tell whether the object has the common head; the
// caller must make sure of it.
long referenceCount(PVOID object) {
    return platform::ob::ReferenceCount(object);
}

void assignDeviceNode(PDEVICE_OBJECT pdo, const std::string& instancePath, const std::string& classGuid) {
    auto node = std::make_shared<DeviceNode>();
    node->instancePath = platform::utf16::FromUtf8(instancePath);
    node->classGuid = platform::utf16::FromUtf8(classGuid);
    // Needs both strings above in place, because the driver key is derived from the instance path
    // and the class.
    node->driverKey = platform::reg::AssignDriverKey(node->instancePath, node->classGuid);
    // Set last, so the PDO only ever gets a completely filled node.
    platform::io::SetDeviceNode(pdo, std::move(node));
}

std::string instancePath(PDEVICE_OBJECT pdo) {
    auto node = platform::io::GetDeviceNode(pdo);
    return node ? platform::utf16::ToUtf8(node->instancePath.data(), node->instancePath.size())
                : std::string();
}

std::string deviceKeyPath(PDEVICE_OBJECT pdo, std::uint32_t devInstKeyType) {
    auto node = platform::io::GetDeviceNode(pdo);
    if (!node)
        return {};
    // The node keeps both the instance path and the driver key, and the flags select which key's
    // path is built.
    std::u16string path = platform::reg::DeviceKeyPath(node->instancePath, node->driverKey, devInstKeyType);
    return platform::utf16::ToUtf8(path.data(), path.size());
}

std::vector<TraceEntry> trace() {
    return platform::io::TraceEntries();
}

void clearTrace() {
    platform::io::ClearTrace();
}

void setTraceLimit(std::size_t limit) {
    platform::io::SetTraceLimit(limit);
}

std::uint64_t droppedTraceEntries() {
    return platform::io::DroppedTraceEntries();
}

Live live() {
    return platform::io::Live();
}

std::string report() {
    return platform::io::Report();
}

} // namespace sim::io
