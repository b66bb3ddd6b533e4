// Control API of the Plug and Play manager, for the rig and tests: the driver service table and the
// image folder, devices reported by a test bus, the device tree, and each Plug and Play operation on a
// device, run on the manager's thread and waited for. Devices are named by their instance path
// ("<device id>\<instance id>", e.g. "USB\VID_9E61&PID_0005\1").
//
// Surprise removal: the device and everything below it get IRP_MN_SURPRISE_REMOVAL, children first;
// each then gets IRP_MN_REMOVE_DEVICE (children first) as soon as none of its children is left and no
// handle is open on its stack (at once when none is open; else when the last one closes).
//
// Enumeration after IoInvalidateDeviceRelations and after a bus reports a device runs later, on the
// manager's thread; waitIdle() waits for it.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/pnp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::pnp {

// ---- drivers -------------------------------------------------------------------------------------
// The folder driver images are loaded from ("" restores the default: the platform library's folder).
// Kept across machines.
void setImageDirectory(const std::string& directory);
std::string imageDirectory();

// Adds a service to the running machine's table: its driver image (a file in the image folder, or a
// path) serves these hardware ids (compared without regard to ASCII case). classGuid names the device
// class of its devices (the driver key's class; "" for the multimedia class).
void registerDriver(const std::string& service, const std::string& imageFile,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid = "");
// What the driver's installation says of it; the driver database (SetupDi's driver lists) shows it for
// every device the service is installed on, and for every device whose ids the service serves.
struct DriverPackage {
    std::string description;
    std::string manufacturer;
    std::string provider;
    std::uint64_t version = 0; // driverVersion(major, minor, build, revision)
    std::uint16_t year = 0, month = 0, day = 0;
};
constexpr std::uint64_t driverVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                                      std::uint16_t revision) {
    return std::uint64_t{major} << 48 | std::uint64_t{minor} << 32 | std::uint64_t{build} << 16 | revision;
}
void registerDriver(const std::string& service, const std::string& imageFile,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid,
                    const DriverPackage& package);
// A service whose driver is code of the test or rig itself: entry runs when the service loads.
void registerDriver(const std::string& service, PDRIVER_INITIALIZE entry,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid = "",
                    const DriverPackage* package = nullptr);
std::vector<std::string> loadedDrivers(); // services whose image is loaded, in load order
// The driver object of a loaded service, or null.
PDRIVER_OBJECT driverObject(const std::string& service);

// ---- devices a bus reports -----------------------------------------------------------------------
// A bus made pdo for a new device; the manager identifies it (asking the PDO for its identifiers when
// hardwareIds is empty), loads its driver and starts it. Waits until that is done.
void reportDevice(PDEVICE_OBJECT pdo, const std::vector<std::string>& hardwareIds = {},
                  const std::string& instanceId = "");
// The bus lost the device (see "Surprise removal" at the top). Waits until done.
void reportDeviceGone(PDEVICE_OBJECT pdo);
// Waits until the manager has nothing queued or running.
void waitIdle();

// ---- the device tree -----------------------------------------------------------------------------
enum class State {
    Initialized,
    Started,
    StopPending,
    Stopped,
    RemovePending,
    SurpriseRemoved,
    Removed,
    Failed
};
const char* stateName(State state);

struct Device {
    std::string instancePath;
    std::string parent; // "" for a device a bus reported
    std::string deviceId;
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string service; // "" when no driver matched
    State state;
    NTSTATUS problem; // why it failed (STATUS_SUCCESS otherwise)
    PDEVICE_OBJECT pdo;
    long openHandles;
    DEVICE_CAPABILITIES capabilities;
    PNP_DEVICE_STATE deviceState;
};
// Parents before children.
std::vector<Device> devices();
std::optional<Device> device(const std::string& instancePath);
// The instance path of the device whose stack contains this device object ("" when none).
std::string instancePathOf(PDEVICE_OBJECT anyDeviceOfStack);

// ---- operations (each waits; answers the status of the request that decided it) -------------------
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown instance path.
NTSTATUS start(const std::string& instancePath);     // load and add the driver if needed, start, enumerate
NTSTATUS queryBusRelations(const std::string& path); // enumerate the children again
NTSTATUS queryStop(const std::string& instancePath);
NTSTATUS stop(const std::string& instancePath);
NTSTATUS cancelStop(const std::string& instancePath);
NTSTATUS rebalance(const std::string& instancePath); // query-stop, stop, start; cancel-stop on a veto
NTSTATUS queryRemove(const std::string& instancePath);
NTSTATUS cancelRemove(const std::string& instancePath);
NTSTATUS remove(const std::string& instancePath);  // remove the device's stack, children first
NTSTATUS disable(const std::string& instancePath); // query-remove the subtree, then remove it
NTSTATUS surpriseRemove(const std::string& instancePath);

// Single queries to the device's stack, as the manager sends them.
struct QueryAnswer {
    NTSTATUS status;
    std::vector<std::string> strings; // identifiers or text
};
QueryAnswer queryId(const std::string& instancePath, BUS_QUERY_ID_TYPE type);
QueryAnswer queryDeviceText(const std::string& instancePath, DEVICE_TEXT_TYPE type);
NTSTATUS queryCapabilities(const std::string& instancePath, DEVICE_CAPABILITIES* capabilities);
NTSTATUS queryPnpDeviceState(const std::string& instancePath, PNP_DEVICE_STATE* state);
// Any minor function, sent with its status set to STATUS_NOT_SUPPORTED and no parameters.
NTSTATUS sendPnp(const std::string& instancePath, std::uint8_t minor);

// ---- device interfaces ---------------------------------------------------------------------------
struct Interface {
    GUID interfaceClass;
    std::string path;      // "\\?\..." as user mode opens it
    PDEVICE_OBJECT device; // the top of the PDO's stack (null once removed)
    bool enabled;
};
std::vector<Interface> interfaces(const GUID* interfaceClass = nullptr, bool enabledOnly = false);
struct InterfaceChange {
    bool arrival;
    std::string path;
};
// Changes announced since the machine booted (or since the last call), oldest first.
std::vector<InterfaceChange> takeInterfaceChanges();

} // namespace sim::pnp
