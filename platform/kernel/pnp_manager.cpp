// The Plug and Play manager: the device tree and the requests that walk a device through its life.
//
// A device reported by a bus is identified (identifiers, text, capabilities, resource requirements, bus
// information, device state, target relation, all asked of the bare PDO), its driver is found by
// hardware id in the service table, loaded, and given the PDO in AddDevice; the stack is then asked for
// capabilities and resource requirements, started, and asked for its bus relations, device state and
// capabilities; each new child is handled the same way. Removal goes children first. After a surprise
// removal (the bus reports the device gone) a device gets IRP_MN_REMOVE_DEVICE once its children are
// removed and its last open handle is closed (at once when none is open).
//
// Everything here runs on the Plug and Play thread (pnp_thread.cpp), at PASSIVE_LEVEL, one operation at
// a time; the tree needs no lock of its own.
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/power_manager.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/internal/verifier.h"

#include <algorithm>
#include <map>

namespace platform::pnp {
namespace {

// The device class of devices whose service names none (the multimedia class).
const std::u16string kDefaultClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

std::vector<std::unique_ptr<DevNode>> g_nodes;                 // every node; parents before children
std::map<PDEVICE_OBJECT, std::pair<DevNode*, long>> g_handles; // opened device -> node, open count

DevNode* NodeOfPdo(PDEVICE_OBJECT pdo) {
    for (const auto& n : g_nodes)
        if (n->pdo == pdo)
            return n.get();
    return nullptr;
}

// Takes over the reference the caller holds on pdo.
DevNode* NewNode(PDEVICE_OBJECT pdo, DevNode* parent) {
    auto node = std::make_unique<DevNode>();
    node->pdo = pdo;
    node->parent = parent;
    DevNode* n = node.get();
    if (parent == nullptr) {
        g_nodes.push_back(std::move(node));
    } else {
        // Keep parents before children: insert after the parent's last descendant.
        auto at = std::find_if(g_nodes.begin(), g_nodes.end(),
                               [parent](const auto& x) { return x.get() == parent; });
        for (++at; at != g_nodes.end(); ++at) {
            DevNode* up = (*at)->parent;
            while (up != nullptr && up != parent)
                up = up->parent;
            if (up != parent)
                break;
        }
        g_nodes.insert(at, std::move(node));
        parent->children.push_back(n);
    }
    return n;
}

void DropNode(DevNode* n) {
    for (DevNode* c : std::vector<DevNode*>(n->children))
        DropNode(c);
    if (n->parent != nullptr) {
        auto& siblings = n->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), n), siblings.end());
    }
    for (auto it = g_handles.begin(); it != g_handles.end();)
        it = it->second.first == n ? g_handles.erase(it) : std::next(it);
    platform::power::ForgetDevice(n->pdo);
    ObDereferenceObject(n->pdo);
    g_nodes.erase(std::find_if(g_nodes.begin(), g_nodes.end(), [n](const auto& x) { return x.get() == n; }));
}

bool HasStack(const DevNode& n) {
    return n.driver != nullptr && !n.removeSent;
}

void MarkGone(DevNode& n) {
    n.gone = true;
    for (DevNode* c : n.children)
        MarkGone(*c);
}

// After IRP_MN_REMOVE_DEVICE went to the node's stack.
void AfterStackRemoved(DevNode& n) {
    n.removeSent = true;
    platform::devif::DeviceRemoved(n.pdo);
    if (PDRIVER_OBJECT driver = n.driver) {
        n.driver = nullptr;
        platform::loader::UnloadIfUnused(driver);
    }
}

NTSTATUS SendRemove(DevNode& n) {
    // The stack's device objects go with the request: forget their announced power states.
    std::vector<PDEVICE_OBJECT> stack;
    {
        std::lock_guard<std::mutex> guard(platform::io::DatabaseLock());
        for (PDEVICE_OBJECT d = n.pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice)
            stack.push_back(d);
    }
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_REMOVE_DEVICE).status;
    for (PDEVICE_OBJECT d : stack)
        platform::power::ForgetDevice(d);
    AfterStackRemoved(n);
    return status;
}

// Removes a node that is going away for good: its stack (or, when that was removed already, the bare
// PDO, so that its bus may delete it) gets IRP_MN_REMOVE_DEVICE and the node is dropped.
NTSTATUS RemoveAndDrop(DevNode& n) {
    const NTSTATUS status = SendRemove(n);
    DropNode(&n);
    return status;
}

std::u16string UniqueInstancePath(const DevNode& n) {
    std::u16string base = n.deviceId + u"\\" + n.instanceId;
    std::u16string path = base;
    for (int k = 2; std::any_of(g_nodes.begin(), g_nodes.end(),
                                [&](const auto& x) { return x.get() != &n && x->instancePath == path; });
         ++k)
        path = base + u"&" + platform::utf16::FromUtf8(std::to_string(k));
    return path;
}

// The queries a new device answers before a driver is loaded for it.
NTSTATUS Identify(DevNode& n, bool idsKnown) {
    std::vector<std::u16string> v;
    if (!idsKnown) {
        NTSTATUS status = QueryStrings(n.pdo, IRP_MN_QUERY_ID, BusQueryDeviceID, &v);
        if (!NT_SUCCESS(status) || v.empty()) {
            n.state = NodeState::Failed;
            n.problem = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            return n.problem;
        }
        n.deviceId = v[0];
        QueryStrings(n.pdo, IRP_MN_QUERY_ID, BusQueryHardwareIDs, &n.hardwareIds);
        QueryStrings(n.pdo, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, &n.compatibleIds);
        QueryStrings(n.pdo, IRP_MN_QUERY_ID, BusQueryInstanceID, &v);
        n.instanceId = v.empty() ? u"0" : v[0];
    }
    QueryStrings(n.pdo, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, &v);
    n.description = v.empty() ? u"" : v[0];
    QueryStrings(n.pdo, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, &v);
    n.location = v.empty() ? u"" : v[0];
    QueryCapabilities(n.pdo, &n.capabilities);
    QueryAndFree(n.pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    QueryAndFree(n.pdo, IRP_MN_QUERY_BUS_INFORMATION);
    QueryAndFree(n.pdo, IRP_MN_QUERY_LEGACY_BUS_INFORMATION);
    QueryDeviceState(n.pdo, &n.deviceState);
    std::vector<PDEVICE_OBJECT> target;
    QueryRelations(n.pdo, TargetDeviceRelation, &target);
    for (PDEVICE_OBJECT d : target) {
        if (d != n.pdo)
            platform::VerifierFail("IRP_MN_QUERY_DEVICE_RELATIONS",
                                   "the target relation of a PDO names another device object");
        ObDereferenceObject(d);
    }
    n.instancePath = UniqueInstancePath(n);
    return STATUS_SUCCESS;
}

// Gives the node's PDO its device node (instance path and driver key in the registry).
void AssignDeviceNode(DevNode& n, const std::u16string& classGuid) {
    auto node = std::make_shared<DeviceNode>();
    node->instancePath = n.instancePath;
    node->classGuid = classGuid;
    node->driverKey = platform::reg::AssignDriverKey(n.instancePath, classGuid);
    platform::reg::RecordDeviceIds(n.instancePath, n.hardwareIds, n.compatibleIds, n.description);
    platform::io::SetDeviceNode(n.pdo, std::move(node));
}

// Records the service matched for the node (or none) where the driver database finds it.
void RecordDriver(const DevNode& n, const platform::loader::Service* service,
                  const std::vector<std::u16string>& ids) {
    std::u16string matched;
    for (const std::u16string& id : ids)
        for (const std::u16string& served :
             service != nullptr ? service->hardwareIds : std::vector<std::u16string>{})
            if (matched.empty() && platform::reg::Fold(served) == platform::reg::Fold(id))
                matched = id;
    const std::shared_ptr<DeviceNode> node = platform::io::GetDeviceNode(n.pdo);
    platform::reg::RecordInstalledDriver(
        n.instancePath, node != nullptr ? node->driverKey : u"", service != nullptr ? service->name : u"",
        service != nullptr && service->hasPackage ? &service->package : nullptr, matched);
}

NTSTATUS EnumerateBus(DevNode& n, bool afterStart);

// Capabilities, resource requirements, start, then the relations of the started device.
NTSTATUS StartStack(DevNode& n) {
    QueryCapabilities(n.pdo, &n.capabilities);
    const Answer requirements = SendPnp(n.pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    const ULONG_PTR list = NT_SUCCESS(requirements.status) ? requirements.information : 0;
    const Answer filtered = SendPnp(n.pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, {}, list);
    // A driver that replaces the list frees the one it got; what comes back is the list to free.
    const ULONG_PTR final = NT_SUCCESS(filtered.status) ? filtered.information : list;
    if (final != 0)
        ExFreePool(reinterpret_cast<PVOID>(final));
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_START_DEVICE).status;
    if (!NT_SUCCESS(status)) {
        // A stack that cannot start is removed; the device stays known as failed.
        n.problem = status;
        SendRemove(n);
        n.state = NodeState::Failed;
        return status;
    }
    n.state = NodeState::Started;
    n.problem = STATUS_SUCCESS;
    EnumerateBus(n, true);
    return STATUS_SUCCESS;
}

NTSTATUS AddAndStart(DevNode& n) {
    std::vector<std::u16string> ids = n.hardwareIds;
    ids.insert(ids.end(), n.compatibleIds.begin(), n.compatibleIds.end());
    const platform::loader::Service* service = platform::loader::MatchService(ids);
    AssignDeviceNode(n,
                     service != nullptr && !service->classGuid.empty() ? service->classGuid : kDefaultClass);
    RecordDriver(n, service, ids);
    if (service == nullptr) {
        n.state = NodeState::Initialized;
        n.service.clear();
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    n.service = service->name;
    NTSTATUS status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = platform::loader::Load(n.service, &status);
    if (driver == nullptr) {
        n.state = NodeState::Failed;
        n.problem = status;
        return status;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    status = addDevice != nullptr ? addDevice(driver, n.pdo) : STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) {
        n.state = NodeState::Failed;
        n.problem = status;
        platform::loader::UnloadIfUnused(driver);
        return status;
    }
    n.driver = driver;
    n.removeSent = false;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n.pdo);
    if (top != n.pdo && (top->Flags & DO_DEVICE_INITIALIZING) != 0)
        platform::VerifierFail("AddDevice", "the device it attached still has DO_DEVICE_INITIALIZING set");
    ObDereferenceObject(top);
    return StartStack(n);
}

// The node and everything below it are gone: surprise removal children first, then removal as each
// becomes idle.
void SurpriseSubtree(DevNode& n) {
    for (DevNode* c : std::vector<DevNode*>(n.children))
        SurpriseSubtree(*c);
    n.gone = true;
    n.removeWhenIdle = true;
    if (HasStack(n) && n.state != NodeState::SurpriseRemoved) {
        SendPnp(n.pdo, IRP_MN_SURPRISE_REMOVAL);
        n.state = NodeState::SurpriseRemoved;
    }
}

// Removes surprise-removed nodes whose children are gone and whose handles are closed.
void FinishRemovals(DevNode& n) {
    for (DevNode* c : std::vector<DevNode*>(n.children))
        FinishRemovals(*c);
    if (n.removeWhenIdle && n.children.empty() && n.openHandles == 0)
        RemoveAndDrop(n);
}

void FinishAllRemovals() {
    std::vector<DevNode*> tops;
    for (const auto& x : g_nodes)
        if (x->parent == nullptr)
            tops.push_back(x.get());
    for (DevNode* top : tops)
        FinishRemovals(*top);
}

// The bus no longer lists the node.
void HandleGone(DevNode& n) {
    if (HasStack(n)) {
        SurpriseSubtree(n);
        FinishAllRemovals();
        return;
    }
    MarkGone(n);
    for (DevNode* c : std::vector<DevNode*>(n.children))
        HandleGone(*c);
    RemoveAndDrop(n);
}

NTSTATUS EnumerateBus(DevNode& n, bool afterStart) {
    std::vector<PDEVICE_OBJECT> listed;
    const NTSTATUS status = QueryRelations(n.pdo, BusRelations, &listed);
    std::vector<DevNode*> fresh;
    std::vector<DevNode*> missing;
    if (NT_SUCCESS(status)) {
        for (DevNode* c : n.children)
            if (std::find(listed.begin(), listed.end(), c->pdo) == listed.end() && !c->gone)
                missing.push_back(c);
        for (PDEVICE_OBJECT d : listed) {
            auto known = std::find_if(n.children.begin(), n.children.end(),
                                      [d](const DevNode* c) { return c->pdo == d; });
            if (known != n.children.end())
                ObDereferenceObject(d);
            else
                fresh.push_back(NewNode(d, &n)); // keeps the answer's reference
        }
    }
    if (afterStart) {
        QueryDeviceState(n.pdo, &n.deviceState);
        QueryCapabilities(n.pdo, &n.capabilities);
    }
    for (DevNode* c : missing)
        HandleGone(*c);
    for (DevNode* c : fresh)
        if (NT_SUCCESS(Identify(*c, false)))
            AddAndStart(*c);
    return status;
}

std::vector<DevNode*> Subtree(DevNode& n) { // children first
    std::vector<DevNode*> out;
    for (DevNode* c : n.children) {
        std::vector<DevNode*> below = Subtree(*c);
        out.insert(out.end(), below.begin(), below.end());
    }
    out.push_back(&n);
    return out;
}

} // namespace

// ---- queries of the tree -------------------------------------------------------------------------------

std::vector<DevNode*> AllNodes() {
    std::vector<DevNode*> out;
    for (const auto& n : g_nodes)
        out.push_back(n.get());
    return out;
}

DevNode* FindNode(const std::u16string& instancePath) {
    for (const auto& n : g_nodes)
        if (n->instancePath == instancePath)
            return n.get();
    return nullptr;
}

DevNode* FindNodeOfDevice(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT bottom = device;
    for (PDEVICE_OBJECT below = bottom; below != nullptr; below = platform::io::LowerDevice(bottom))
        bottom = below;
    return NodeOfPdo(bottom);
}

// ---- operations ------------------------------------------------------------------------------------------

NTSTATUS Enumerate(DevNode& n) {
    return n.state == NodeState::Started ? EnumerateBus(n, false) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Start(DevNode& n) {
    switch (n.state) {
    case NodeState::Started:
        return STATUS_SUCCESS;
    case NodeState::Stopped:
        return StartStack(n);
    case NodeState::Initialized:
    case NodeState::Removed:
    case NodeState::Failed:
        if (n.gone)
            return STATUS_DEVICE_DOES_NOT_EXIST;
        if (n.driver != nullptr && !n.removeSent)
            return StartStack(n);
        return AddAndStart(n);
    default:
        return STATUS_INVALID_DEVICE_STATE;
    }
}

NTSTATUS QueryStop(DevNode& n) {
    if (!HasStack(n))
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_QUERY_STOP_DEVICE).status;
    if (NT_SUCCESS(status)) {
        n.savedState = n.state;
        n.state = NodeState::StopPending;
    }
    return status;
}

NTSTATUS Stop(DevNode& n) {
    if (!HasStack(n))
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_STOP_DEVICE).status;
    n.state = NodeState::Stopped;
    return status;
}

NTSTATUS CancelStop(DevNode& n) {
    if (!HasStack(n))
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_CANCEL_STOP_DEVICE).status;
    if (n.state == NodeState::StopPending)
        n.state = n.savedState;
    return status;
}

NTSTATUS QueryRemove(DevNode& n) {
    if (n.removeSent)
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_QUERY_REMOVE_DEVICE).status;
    if (NT_SUCCESS(status)) {
        n.savedState = n.state;
        n.state = NodeState::RemovePending;
    }
    return status;
}

NTSTATUS CancelRemove(DevNode& n) {
    if (n.removeSent)
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(n.pdo, IRP_MN_CANCEL_REMOVE_DEVICE).status;
    if (n.state == NodeState::RemovePending)
        n.state = n.savedState;
    return status;
}

NTSTATUS Remove(DevNode& n) {
    // The children's PDOs go with the parent's stack: they are removed first and forgotten.
    for (DevNode* c : std::vector<DevNode*>(n.children)) {
        MarkGone(*c);
        Remove(*c);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (n.gone) {
        status = RemoveAndDrop(n);
    } else if (!n.removeSent) {
        status = SendRemove(n);
        n.state = NodeState::Removed;
    }
    return status;
}

NTSTATUS SurpriseRemove(DevNode& n) {
    SurpriseSubtree(n);
    FinishAllRemovals();
    return STATUS_SUCCESS;
}

NTSTATUS Rebalance(DevNode& n) {
    NTSTATUS status = QueryStop(n);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_INVALID_DEVICE_STATE)
            CancelStop(n);
        return status;
    }
    Stop(n);
    return StartStack(n);
}

NTSTATUS Disable(DevNode& n) {
    std::vector<DevNode*> queried;
    for (DevNode* x : Subtree(n)) {
        if (x->removeSent)
            continue;
        const NTSTATUS status = QueryRemove(*x);
        queried.push_back(x);
        if (!NT_SUCCESS(status)) {
            // Every stack that was asked hears of the veto, the last asked first.
            for (auto it = queried.rbegin(); it != queried.rend(); ++it)
                CancelRemove(**it);
            return status;
        }
    }
    return Remove(n);
}

void TearDownTree() {
    while (!g_nodes.empty()) {
        DevNode* top = g_nodes.front().get();
        MarkGone(*top);
        Remove(*top);
    }
    g_handles.clear();
    platform::loader::UnloadAll();
}

// ---- from buses and the process layer ----------------------------------------------------------------

void ReportNewDevice(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& hardwareIds,
                     const std::u16string& instanceId) {
    ObReferenceObject(pdo); // the node's, from now until the node is dropped
    const bool posted = PostToPnpThread([pdo, hardwareIds, instanceId] {
        if (NodeOfPdo(pdo) != nullptr) {
            ObDereferenceObject(pdo);
            return;
        }
        DevNode* n = NewNode(pdo, nullptr);
        const bool idsKnown = !hardwareIds.empty();
        if (idsKnown) {
            n->hardwareIds = hardwareIds;
            n->deviceId = hardwareIds.front();
            n->instanceId = instanceId.empty() ? u"0" : instanceId;
        }
        if (NT_SUCCESS(Identify(*n, idsKnown)))
            AddAndStart(*n);
    });
    if (!posted)
        ObDereferenceObject(pdo);
}

void ReportDeviceGone(PDEVICE_OBJECT pdo) {
    PostToPnpThread([pdo] {
        if (DevNode* n = NodeOfPdo(pdo))
            HandleGone(*n);
    });
}

// The device is referenced until the posted work has run.
void DeviceOpened(PDEVICE_OBJECT device) {
    ObReferenceObject(device);
    const bool posted = PostToPnpThread([device] {
        if (DevNode* n = FindNodeOfDevice(device)) {
            auto& entry = g_handles[device];
            entry.first = n;
            ++entry.second;
            ++n->openHandles;
        }
        ObDereferenceObject(device);
    });
    if (!posted)
        ObDereferenceObject(device);
}

void DeviceClosed(PDEVICE_OBJECT device) {
    const bool posted = PostToPnpThread([device] {
        auto it = g_handles.find(device);
        bool finish = false;
        if (it != g_handles.end()) {
            DevNode* n = it->second.first;
            if (--it->second.second == 0)
                g_handles.erase(it);
            finish = --n->openHandles == 0 && n->removeWhenIdle;
        }
        ObDereferenceObject(device); // before the removal, which may free it and unload its driver
        if (finish)
            FinishAllRemovals();
    });
    if (!posted)
        ObDereferenceObject(device);
}

} // namespace platform::pnp

void IoInvalidateDeviceRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("IoInvalidateDeviceRelations", "called at IRQL %u, above DISPATCH_LEVEL",
                               KeGetCurrentIrql());
    if (type != BusRelations)
        return;
    platform::pnp::PostToPnpThread([physicalDevice] {
        if (platform::pnp::DevNode* n = platform::pnp::NodeOfPdo(physicalDevice))
            platform::pnp::Enumerate(*n);
    });
}
