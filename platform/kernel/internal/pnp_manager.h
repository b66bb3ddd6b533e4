// Platform-internal: the Plug and Play manager's device tree and the calls that buses, the process layer
// and the sim API make into it. Not for system code.
//
// Model. One device node per physical device object that a bus reported (a bus of the simulation calls
// ReportNewDevice; a function driver that is also a bus lists its children in its answer to
// IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)). Everything that touches the tree runs on the Plug and Play
// thread, a system thread of the machine, one operation at a time; Plug and Play requests are sent from
// there at PASSIVE_LEVEL and waited for. Calls from other threads post work to it.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::pnp {

enum class NodeState {
    Initialized,     // enumerated; no driver found (or none loaded yet)
    Started,         // the stack started
    StopPending,     // query-stop succeeded
    Stopped,         // stopped for a rebalance; the driver stays
    RemovePending,   // query-remove succeeded
    SurpriseRemoved, // the device is gone; remove waits for open handles and children
    Removed,         // the stack got IRP_MN_REMOVE_DEVICE; the PDO may still be there (disabled)
    Failed,          // no driver could be loaded, AddDevice or the start failed
};

struct DevNode {
    PDEVICE_OBJECT pdo = nullptr; // referenced while the node lives
    DevNode* parent = nullptr;
    std::vector<DevNode*> children;
    std::u16string deviceId;
    std::u16string instanceId;
    std::u16string instancePath; // deviceId "\" instanceId
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    DEVICE_CAPABILITIES capabilities{};
    PNP_DEVICE_STATE deviceState = 0;
    std::u16string service;          // the function driver's service name ("" when none matched)
    PDRIVER_OBJECT driver = nullptr; // while AddDevice's device is in the stack
    NodeState state = NodeState::Initialized;
    NodeState savedState = NodeState::Initialized; // before query-stop / query-remove
    NTSTATUS problem = STATUS_SUCCESS;             // why the node failed
    long openHandles = 0;
    bool gone = false;           // the bus no longer reports the device (or its parent is going)
    bool removeSent = false;     // the stack got IRP_MN_REMOVE_DEVICE since its driver was added
    bool removeWhenIdle = false; // surprise removed: remove once handles and children are gone
};

// ---- from buses (any thread, PASSIVE_LEVEL; the work is posted to the Plug and Play thread) ---------
// A bus created pdo for a new device. Empty hardwareIds: the manager asks the PDO (IRP_MN_QUERY_ID).
void ReportNewDevice(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& hardwareIds,
                     const std::u16string& instanceId);
// The bus lost the device: surprise removal of its node and everything below it.
void ReportDeviceGone(PDEVICE_OBJECT pdo);

// ---- from the process layer (any thread) ------------------------------------------------------------
// A file was opened on (or its last reference gone from) a device of a stack. A surprise-removed device
// gets IRP_MN_REMOVE_DEVICE once its last file is gone. DeviceClosed takes over a reference on device
// that the caller held (the file's), so that the removal it may lead to finds no reference of its own.
void DeviceOpened(PDEVICE_OBJECT device);
void DeviceClosed(PDEVICE_OBJECT device);

// ---- the Plug and Play thread ------------------------------------------------------------------------
bool OnPnpThread();
// Runs work on the thread and waits for it (runs it at once when called there). False (work not run)
// when no machine runs or it is shutting down.
bool RunOnPnpThread(const std::function<void()>& work);
// False (work dropped) when no machine runs or it is shutting down.
bool PostToPnpThread(std::function<void()> work);
// Waits until nothing is queued or running.
void WaitIdle();

// ---- on the Plug and Play thread ---------------------------------------------------------------------
std::vector<DevNode*> AllNodes(); // parents before children
DevNode* FindNode(const std::u16string& instancePath);
DevNode* FindNodeOfDevice(PDEVICE_OBJECT anyDeviceOfStack);

// One Plug and Play request to the top of the node's stack, waited for.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};
Answer SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
               ULONG_PTR information = 0);

// Queries whose answers the manager reads and frees.
// IRP_MN_QUERY_ID (type: BUS_QUERY_ID_TYPE) or IRP_MN_QUERY_DEVICE_TEXT (type: DEVICE_TEXT_TYPE); the
// answer split at its nulls (one string for a plain string, the entries of a multi-string).
NTSTATUS QueryStrings(PDEVICE_OBJECT pdo, UCHAR minor, LONG type, std::vector<std::u16string>* out);
NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);
// The objects listed, each still holding the reference the answer gave it (on success; an empty list
// then means no relations).
NTSTATUS QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type, std::vector<PDEVICE_OBJECT>* objects);
// A query whose answer is a pool block in Information the manager does not read (resource requirements,
// bus information); the block is freed.
NTSTATUS QueryAndFree(PDEVICE_OBJECT pdo, UCHAR minor);
NTSTATUS QueryDeviceState(PDEVICE_OBJECT pdo, PNP_DEVICE_STATE* state);

// The operations of sim::pnp; each answers the status of the request that decided it.
NTSTATUS Enumerate(DevNode& node); // query bus relations again and handle the answer
NTSTATUS Start(DevNode& node);     // load and add the driver when needed, start, enumerate
NTSTATUS QueryStop(DevNode& node);
NTSTATUS Stop(DevNode& node);
NTSTATUS CancelStop(DevNode& node);
NTSTATUS QueryRemove(DevNode& node);
NTSTATUS Remove(DevNode& node); // the subtree, children first
NTSTATUS CancelRemove(DevNode& node);
NTSTATUS SurpriseRemove(DevNode& node);
NTSTATUS Rebalance(DevNode& node); // query-stop, stop, start (cancel-stop on a veto)
NTSTATUS Disable(DevNode& node);   // query-remove the subtree, then remove it (cancel on a veto)

// Pool tag of the manager's own requests' data.
inline constexpr ULONG kPnpPoolTag = PoolTag("PnPm");

// For the platform's own buses: an answer to IRP_MN_QUERY_ID or IRP_MN_QUERY_DEVICE_TEXT as the manager
// reads and frees it, the entries as a multi-string (or, with multi false, the one entry as a string) in
// paged pool with tag; 0 when the pool is out. Any thread, PASSIVE_LEVEL.
ULONG_PTR StringAnswer(const std::vector<std::u16string>& entries, bool multi, ULONG tag);

} // namespace platform::pnp

namespace platform::pnp {
// Machine shutdown, on the Plug and Play thread: removes every device (children first) and unloads
// every driver.
void TearDownTree();
} // namespace platform::pnp
