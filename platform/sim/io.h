// The I/O manager's control API, for the rig and tests: drivers loaded from an entry routine, device
// objects ready to use, device stacks, device nodes with their registry keys, the IRP trace, and the
// accounting of what is alive. Everything here is reset when a machine boots; a machine that shuts down
// with driver objects, device objects or IRPs left reports them through the verifier (and frees them).
#pragma once

#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/io.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::io {

// ---- drivers and devices -------------------------------------------------------------------------
// Creates a driver object named "\Driver\<name>" and, when entry is given, runs it at PASSIVE_LEVEL with
// the service key "\Registry\Machine\System\CurrentControlSet\Services\<name>" as the registry path. A
// failing entry deletes the object again and answers null; *entryStatus (optional) receives its status.
PDRIVER_OBJECT loadDriver(const std::string& name, PDRIVER_INITIALIZE entry = nullptr,
                          NTSTATUS* entryStatus = nullptr);
// Runs (once) the routines the driver recorded with IoRegisterDriverReinitialization.
void runDriverReinitialization(PDRIVER_OBJECT driver);
// Calls the driver's DriverUnload (when set) and deletes the driver object. Device objects the driver
// still has are reported through the verifier and deleted.
void unloadDriver(PDRIVER_OBJECT driver);

// IoCreateDevice with DO_DEVICE_INITIALIZING cleared, for test drivers; stops the test on failure.
PDEVICE_OBJECT createDevice(PDRIVER_OBJECT driver, std::uint32_t extensionSize = 0,
                            DEVICE_TYPE type = FILE_DEVICE_UNKNOWN, std::uint32_t characteristics = 0);
// The device below device in its stack, or null.
PDEVICE_OBJECT lowerDevice(PDEVICE_OBJECT device);
// The device object's name ("" when unnamed).
std::string deviceName(PDEVICE_OBJECT device);
// References held on an object with the common head (device and driver objects).
long referenceCount(PVOID object);

// ---- device nodes --------------------------------------------------------------------------------
// Makes pdo a physical device object with a device node for instancePath (e.g. "USB\VID_1234&PID_0001\1").
// Its driver key is the next free "...\Control\Class\{class}\NNNN" of the device class, kept in the
// instance's Enum key ("Driver" value), so that the same instance path gets the same driver key after a
// stop and start, a new device object, or a restart of the rig through the registry file.
void assignDeviceNode(PDEVICE_OBJECT pdo, const std::string& instancePath,
                      const std::string& classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}");
std::string instancePath(PDEVICE_OBJECT pdo); // "" without a device node
// The path IoOpenDeviceRegistryKey opens for these PLUGPLAY_REGKEY_ flags ("" without a device node).
std::string deviceKeyPath(PDEVICE_OBJECT pdo, std::uint32_t devInstKeyType);

// ---- the IRP trace -------------------------------------------------------------------------------
// Call: IoCallDriver is about to run the dispatch routine; Return: it returned; Complete: IoCompleteRequest
// started or resumed the walk; Cancel: IoCancelIrp; Free: the IRP was freed.
using Event = platform::io::TraceEvent;
// order (1, 2, ... since boot or clearTrace), event, IRP, device, major/minor of the current location,
// control code (control requests only), status and the caller's IRQL.
using TraceEntry = platform::io::TraceEntry;

// The entries kept (the newest `limit`, 65536 after boot), oldest first.
std::vector<TraceEntry> trace();
void clearTrace();
void setTraceLimit(std::size_t limit);
// Entries dropped because the limit was reached.
std::uint64_t droppedTraceEntries();

// ---- accounting ----------------------------------------------------------------------------------
// Drivers, device objects not yet freed (deleted ones with references count), IRPs allocated and not
// freed.
using Live = platform::io::LiveCounts;
Live live();
// A printable list of what is alive ("" when nothing is).
std::string report();

} // namespace sim::io
