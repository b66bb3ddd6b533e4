// The Plug and Play manager's control API: each call runs on the manager's thread and waits.
#include "platform/sim/pnp.h"

#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"

#include <mutex>

namespace sim::pnp {
namespace {

namespace k = platform::pnp;
using platform::utf16::FromUtf8;

// Converts by length, so the result does not depend on a terminator. The vector overload below
// calls this one for each element.
std::string Narrow(const std::u16string& s) {
    return platform::utf16::ToUtf8(s.data(), s.size());
}

// Keeps order and count: an empty list stays empty, which reportDevice relies on to have the
// manager ask the PDO for its identifiers.
std::vector<std::u16string> Widen(const std::vector<std::string>& v) {
    std::vector<std::u16string> out;
    for (const std::string& s : v)
        out.push_back(FromUtf8(s));
    return out;
}

std::vector<std::string> Narrow(const std::vector<std::u16string>& v) {
    std::vector<std::string> out;
    for (const std::u16string& s : v)
        out.push_back(Narrow(s));
    return out;
}

// Copies a node into a Device that owns its strings, so callers can keep it after the node changes
// or goes away. It reads the live node, so it must run on the manager's thread, as devices and
// device make sure. The pdo is still a raw pointer.
Device ViewOf(const k::DevNode& n) {
    Device d;
    d.instancePath = Narrow(n.instancePath);
    // A node without a parent gives "", which is how the caller recognises a device that a bus
    // reported.
    d.parent = n.parent != nullptr ? Narrow(n.parent->instancePath) : std::string();
    d.deviceId = Narrow(n.deviceId);
    d.instanceId = Narrow(n.instanceId);
    d.hardwareIds = Narrow(n.hardwareIds);
    d.compatibleIds = Narrow(n.compatibleIds);
    d.description = Narrow(n.description);
    d.service = Narrow(n.service);
    // The cast goes by number, so State must keep its enumerators in step with the values of the
    // node's state. Inserting or reordering one on one side alone would silently report the wrong
    // state.
    d.state = static_cast<State>(n.state);
    d.problem = n.problem;
    d.pdo = n.pdo;
    d.openHandles = n.openHandles;
    d.capabilities = n.capabilities;
    d.deviceState = n.deviceState;
    return d;
}

// The initialiser is positional, so the order here must follow the fields of the loader's
// DriverPackage.
platform::loader::DriverPackage PackageOf(const DriverPackage& p) {
    return {FromUtf8(p.description),
            FromUtf8(p.manufacturer),
            FromUtf8(p.provider),
            p.version,
            p.year,
            p.month,
            p.day};
}

// Runs op on the node named by path, on the manager's thread; notFound when there is no such node.
template <typename T, typename Op>
T WithNode(const std::string& path, T notFound, Op op) {
    // result and the lambda's captures live on the caller's stack, which works because
    // RunOnPnpThread returns only after the lambda has run. Lookup and op share one task, so no
    // other manager task can remove the node between them and the node pointer never leaves that
    // thread.
    T result = notFound;
    k::RunOnPnpThread([&] {
        if (k::DevNode* n = k::FindNode(FromUtf8(path)))
            result = op(*n);
    });
    return result;
}

// The plain function pointer suits operations that need nothing but the node; calls with further
// arguments pass a lambda to WithNode instead. An unknown path and an operation that itself fails
// with STATUS_OBJECT_NAME_NOT_FOUND look the same to the caller.
NTSTATUS OnNode(const std::string& path, NTSTATUS (*op)(k::DevNode&)) {
    return WithNode(path, STATUS_OBJECT_NAME_NOT_FOUND, op);
}

// Shared by queryId and queryDeviceText: minor selects the request, and type is the identifier
// type or the text type accordingly. The strings are converted whatever the status, so callers
// should look at status first. Must run on the manager's thread.
QueryAnswer Strings(k::DevNode& n, UCHAR minor, LONG type) {
    std::vector<std::u16string> v;
    QueryAnswer answer;
    answer.status = k::QueryStrings(n.pdo, minor, type, &v);
    answer.strings = Narrow(v);
    return answer;
}

std::mutex g_changesLock; // guards g_changes
std::vector<InterfaceChange> g_changes;
// Set by Boot and needed by Shutdown to end the same subscription.
std::uint64_t g_subscription = 0;

// The list is cleared before subscribing, so a change announced right after Subscribe is not
// wiped. The inner block releases the lock first, because the callback takes the same
// non-recursive mutex and would deadlock if it ran during Subscribe.
void Boot() {
    {
        std::lock_guard<std::mutex> guard(g_changesLock);
        g_changes.clear();
    }
    // Changes are recorded as they are announced, in that order, and wait here until
    // takeInterfaceChanges collects them. The path is copied in its UTF-8 form, so no conversion
    // is needed later.
    g_subscription = platform::devif::Subscribe([](const platform::devif::Change& c) {
        std::lock_guard<std::mutex> guard(g_changesLock);
        g_changes.push_back({c.arrival, c.interface.path8});
    });
}

// Unsubscribing comes first, so the source of new entries is cut before the list is cleared. It is
// done without the lock, which a callback still in progress may need in order to finish.
void Shutdown() {
    platform::devif::Unsubscribe(g_subscription);
    std::lock_guard<std::mutex> guard(g_changesLock);
    g_changes.clear();
}

// This constant exists for its initialiser, which registers the hooks during static
// initialisation. Each Machine constructed afterwards then runs Boot, and its destructor runs
// Shutdown.
const bool g_registered = [] {
    platform::RegisterMachineHook({"sim::pnp interface changes", 406, &Boot, &Shutdown});
    return true;
}();

} // namespace

// There is no default case, so compilers can warn when a new State lacks a name. The "?" after the
// switch covers a number outside the enumeration, which the cast in ViewOf could produce.
const char* stateName(State state) {
    switch (state) {
    case State::Initialized:
        return "initialized";
    case State::Started:
        return "started";
    case State::StopPending:
        return "stop pending";
    case State::Stopped:
        return "stopped";
    case State::RemovePending:
        return "remove pending";
    case State::SurpriseRemoved:
        return "surprise removed";
    case State::Removed:
        return "removed";
    case State::Failed:
        return "failed";
    }
    return "?";
}

// Goes straight to the loader rather than through the manager's thread, since the folder is not
// tied to one machine.
void setImageDirectory(const std::string& directory) {
    platform::loader::SetImageDirectory(directory);
}
std::string imageDirectory() {
    return platform::loader::ImageDirectory();
}

// The record is built on the caller's thread, and only the change to the service table runs on the
// manager's. Capturing s by reference is fine because the call waits. The package fields keep
// their defaults.
void registerDriver(const std::string& service, const std::string& imageFile,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid) {
    platform::loader::Service s;
    s.name = FromUtf8(service);
    s.imageFile = imageFile;
    s.hardwareIds = Widen(hardwareIds);
    s.classGuid = FromUtf8(classGuid);
    k::RunOnPnpThread([&] { platform::loader::RegisterService(s); });
}

// As above, but hasPackage marks the package fields as filled in.
void registerDriver(const std::string& service, const std::string& imageFile,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid,
                    const DriverPackage& package) {
    platform::loader::Service s;
    s.name = FromUtf8(service);
    s.imageFile = imageFile;
    s.hardwareIds = Widen(hardwareIds);
    s.classGuid = FromUtf8(classGuid);
    s.hasPackage = true;
    s.package = PackageOf(package);
    k::RunOnPnpThread([&] { platform::loader::RegisterService(s); });
}

// builtInEntry takes the place of an image file, so imageFile stays at its default.
void registerDriver(const std::string& service, PDRIVER_INITIALIZE entry,
                    const std::vector<std::string>& hardwareIds, const std::string& classGuid,
                    const DriverPackage* package) {
    platform::loader::Service s;
    s.name = FromUtf8(service);
    s.hardwareIds = Widen(hardwareIds);
    s.classGuid = FromUtf8(classGuid);
    s.builtInEntry = entry;
    // The package is optional here: null leaves s.package at its default, and hasPackage tells the
    // loader so.
    s.hasPackage = package != nullptr;
    if (package != nullptr)
        s.package = PackageOf(*package);
    k::RunOnPnpThread([&] { platform::loader::RegisterService(s); });
}

std::vector<std::string> loadedDrivers() {
    std::vector<std::string> out;
    k::RunOnPnpThread([&] { out = Narrow(platform::loader::LoadedServices()); });
    return out;
}

PDRIVER_OBJECT driverObject(const std::string& service) {
    PDRIVER_OBJECT driver = nullptr;
    k::RunOnPnpThread([&] { driver = platform::loader::LoadedDriver(FromUtf8(service)); });
    return driver;
}

// WaitIdle waits for everything the manager has queued, not just this device, so on return the
// device has been identified and its start attempted. No status comes back; read device() for the
// state and problem.
void reportDevice(PDEVICE_OBJECT pdo, const std::vector<std::string>& hardwareIds,
                  const std::string& instanceId) {
    k::ReportNewDevice(pdo, Widen(hardwareIds), FromUtf8(instanceId));
    k::WaitIdle();
}

void reportDeviceGone(PDEVICE_OBJECT pdo) {
    k::ReportDeviceGone(pdo);
    k::WaitIdle();
}

void waitIdle() {
    k::WaitIdle();
}

// The whole tree is copied in one task, so the list is a consistent snapshot in which no node
// changes halfway. It can be out of date as soon as the call returns.
std::vector<Device> devices() {
    std::vector<Device> out;
    k::RunOnPnpThread([&] {
        for (k::DevNode* n : k::AllNodes())
            out.push_back(ViewOf(*n));
    });
    return out;
}

std::optional<Device> device(const std::string& instancePath) {
    std::optional<Device> out;
    k::RunOnPnpThread([&] {
        if (k::DevNode* n = k::FindNode(FromUtf8(instancePath)))
            out = ViewOf(*n);
    });
    return out;
}

// Accepts any device object of the stack, not just the PDO, so a test can start from a filter's or
// function driver's object.
std::string instancePathOf(PDEVICE_OBJECT anyDeviceOfStack) {
    std::string out;
    k::RunOnPnpThread([&] {
        if (k::DevNode* n = k::FindNodeOfDevice(anyDeviceOfStack))
            out = Narrow(n->instancePath);
    });
    return out;
}

// This and the operations down to surpriseRemove differ only in the manager function that OnNode
// applies to the node.
NTSTATUS start(const std::string& p) {
    return OnNode(p, &k::Start);
}
NTSTATUS queryBusRelations(const std::string& p) {
    return OnNode(p, &k::Enumerate);
}
NTSTATUS queryStop(const std::string& p) {
    return OnNode(p, &k::QueryStop);
}
NTSTATUS stop(const std::string& p) {
    return OnNode(p, &k::Stop);
}
NTSTATUS cancelStop(const std::string& p) {
    return OnNode(p, &k::CancelStop);
}
NTSTATUS rebalance(const std::string& p) {
    return OnNode(p, &k::Rebalance);
}
NTSTATUS queryRemove(const std::string& p) {
    return OnNode(p, &k::QueryRemove);
}
NTSTATUS cancelRemove(const std::string& p) {
    return OnNode(p, &k::CancelRemove);
}
NTSTATUS remove(const std::string& p) {
    return OnNode(p, &k::Remove);
}
NTSTATUS disable(const std::string& p) {
    return OnNode(p, &k::Disable);
}
NTSTATUS surpriseRemove(const std::string& p) {
    return OnNode(p, &k::SurpriseRemove);
}

QueryAnswer queryId(const std::string& instancePath, BUS_QUERY_ID_TYPE type) {
    return WithNode(instancePath, QueryAnswer{STATUS_OBJECT_NAME_NOT_FOUND, {}},
                    [type](k::DevNode& n) { return Strings(n, IRP_MN_QUERY_ID, type); });
}

QueryAnswer queryDeviceText(const std::string& instancePath, DEVICE_TEXT_TYPE type) {
    return WithNode(instancePath, QueryAnswer{STATUS_OBJECT_NAME_NOT_FOUND, {}},
                    [type](k::DevNode& n) { return Strings(n, IRP_MN_QUERY_DEVICE_TEXT, type); });
}

// The caller's buffer is written on the manager's thread while the caller waits, so it must stay
// valid until the return. For an unknown path it is left untouched.
NTSTATUS queryCapabilities(const std::string& instancePath, DEVICE_CAPABILITIES* capabilities) {
    return WithNode(instancePath, STATUS_OBJECT_NAME_NOT_FOUND,
                    [capabilities](k::DevNode& n) { return k::QueryCapabilities(n.pdo, capabilities); });
}

NTSTATUS queryPnpDeviceState(const std::string& instancePath, PNP_DEVICE_STATE* state) {
    return WithNode(instancePath, STATUS_OBJECT_NAME_NOT_FOUND,
                    [state](k::DevNode& n) { return k::QueryDeviceState(n.pdo, state); });
}

// SendPnp returns more than a status; only the status is passed on.
NTSTATUS sendPnp(const std::string& instancePath, std::uint8_t minor) {
    return WithNode(instancePath, STATUS_OBJECT_NAME_NOT_FOUND,
                    [minor](k::DevNode& n) { return k::SendPnp(n.pdo, minor).status; });
}

// Reads the interface list on the calling thread, without the manager's. A null interfaceClass,
// the default, is handed on as it is.
std::vector<Interface> interfaces(const GUID* interfaceClass, bool enabledOnly) {
    std::vector<Interface> out;
    for (const auto& i : platform::devif::List(interfaceClass, enabledOnly))
        out.push_back({i.interfaceClass, i.path8, i.device, i.enabled});
    return out;
}

// Swapping under the lock moves all entries out and leaves g_changes empty in one step, so each
// change is returned once and none arriving meanwhile is lost.
std::vector<InterfaceChange> takeInterfaceChanges() {
    std::lock_guard<std::mutex> guard(g_changesLock);
    std::vector<InterfaceChange> out;
    out.swap(g_changes);
    return out;
}

} // namespace sim::pnp
