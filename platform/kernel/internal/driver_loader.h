// Platform-internal: the kernel's driver image loader and the table of services it loads from. Not for
// system code.
//
// A driver image is a shared library exporting
//     extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
// found in the image directory (a setting of the process; by default the folder the platform library
// lies in). Loading a service opens its image, makes its driver object "\Driver\<service>" and runs
// DriverEntry with the registry path "\Registry\Machine\System\CurrentControlSet\Services\<service>";
// unloading calls DriverUnload, deletes the driver object and closes the image. Everything here runs on
// the Plug and Play thread (the table and the loaded images belong to the running machine).
#pragma once

#include "platform/kernel/internal/driver_package.h"
#include "platform/kernel/io.h"

#include <string>
#include <vector>

namespace platform::loader {

struct Service {
    std::u16string name;
    std::string imageFile;                   // relative to the image directory, or an absolute path
    std::vector<std::u16string> hardwareIds; // the ids the service's driver serves
    std::u16string classGuid;                // the device class of the devices it drives
    // A driver of the platform itself (no image file): its entry, run when the service loads.
    PDRIVER_INITIALIZE builtInEntry = nullptr;
    bool hasPackage = false; // the driver database knows it (its installation gave the package)
    DriverPackage package;
};

void SetImageDirectory(const std::string& directory); // "" restores the default
std::string ImageDirectory();

// ---- on the Plug and Play thread ---------------------------------------------------------------------
void RegisterService(const Service& service); // replaces one of the same name
const Service* FindService(const std::u16string& name);
// The service whose hardware ids contain one of ids (case-insensitive), trying ids in order.
const Service* MatchService(const std::vector<std::u16string>& ids);
// Every service with a package whose hardware ids contain one of ids (the device's compatible drivers),
// with the first of its ids that matched, in the order the services were registered.
struct Match {
    Service service;
    std::u16string matchedId;
};
std::vector<Match> CompatibleServices(const std::vector<std::u16string>& ids);

// The service's driver object, loading its image first when it is not loaded. On failure null, with
// the reason in *status (STATUS_OBJECT_NAME_NOT_FOUND: no such service or image file;
// STATUS_INVALID_IMAGE_FORMAT: not a driver image; else DriverEntry's status).
PDRIVER_OBJECT Load(const std::u16string& service, NTSTATUS* status);
PDRIVER_OBJECT LoadedDriver(const std::u16string& service); // null when not loaded
// Unloads the driver when it has no device objects left; true when it did.
bool UnloadIfUnused(PDRIVER_OBJECT driver);
// Any thread, any IRQL <= DISPATCH_LEVEL: the last device object of a driver whose unload waited for it
// was freed; the unload is retried on the Plug and Play thread.
void DriverIdle(PDRIVER_OBJECT driver);
// Unloads the service's driver; STATUS_INVALID_DEVICE_REQUEST while it still has device objects,
// STATUS_OBJECT_NAME_NOT_FOUND when it is not loaded.
NTSTATUS Unload(const std::u16string& service);
std::vector<std::u16string> LoadedServices();

// Machine shutdown: unloads every driver left and forgets the table.
void UnloadAll();

inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = NtStatus(0xC000007B);

} // namespace platform::loader
