// The I/O manager's per-machine state: the sets of live driver objects, device objects and IRPs, the IRP
// trace, and the cancel spin lock. Booting a machine empties them; shutting it down reports (through the
// verifier) and frees whatever drivers left behind, so that a leak fails the test that caused it and
// does not spill into the next machine.
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/verifier.h"

#include <cstdio>
#include <deque>
#include <string>
#include <unordered_set>

namespace platform::io {
namespace {

constexpr std::size_t kTraceLimit = 65536; // trace entries kept by default (about 3 MB)

struct State {
    std::mutex databaseLock; // guards device stack links, drivers' device lists, reinitialization lists

    std::mutex liveLock; // guards the three sets
    std::unordered_set<PDRIVER_OBJECT> drivers;
    std::unordered_set<PDEVICE_OBJECT> devices;
    std::unordered_set<PIRP> irps;

    std::mutex traceLock; // guards the trace fields
    std::deque<TraceEntry> trace;
    std::size_t traceLimit = kTraceLimit;
    std::uint64_t traceOrder = 0;
    std::uint64_t traceDropped = 0;

    // The cancel spin lock: held while IoCancelIrp takes an IRP's cancel routine and until that routine
    // releases it; drivers take it to guard their own queues of cancelable IRPs.
    KSPIN_LOCK cancelLock = 0;
};

State& S() {
    static State* state = new State; // lives for the process: drivers may run during static teardown
    return *state;
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

std::string Describe(PDEVICE_OBJECT d) {
    std::string out = "device ";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(d));
    out += buf;
    if (d->DeviceObjectExtension && !d->DeviceObjectExtension->name.empty())
        out += " " + Narrow(d->DeviceObjectExtension->name);
    if (d->DriverObject && d->DriverObject->Platform)
        out += " of " + Narrow(d->DriverObject->Platform->name);
    return out;
}

void Boot() {
    State& s = S();
    {
        std::lock_guard<std::mutex> g(s.liveLock);
        s.drivers.clear();
        s.devices.clear();
        s.irps.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.traceLock);
        s.trace.clear();
        s.traceLimit = kTraceLimit;
        s.traceOrder = 0;
        s.traceDropped = 0;
    }
    KeInitializeSpinLock(&s.cancelLock);
}

void Shutdown() {
    std::string left = Report();
    if (!left.empty())
        platform::VerifierFail("machine shutdown", "the I/O manager still holds:\n%s", left.c_str());
    // Free what is left: IRPs first (they may point at devices), then drivers with their devices.
    for (PIRP irp : LiveIrps())
        ReleaseIrp(irp);
    for (PDRIVER_OBJECT driver : LiveDrivers()) {
        driver->DriverUnload = nullptr;    // its image may be gone; do not call into it
        UnloadDriverObject(driver, false); // already in the report above
    }
    // Devices kept alive by references only.
    for (PDEVICE_OBJECT device : LiveDevices()) {
        while (platform::ob::ReferenceCount(device) > 0)
            ObDereferenceObject(device);
    }
}

[[maybe_unused]] const bool registered = [] {
    platform::RegisterMachineHook({"I/O manager", 100, &Boot, &Shutdown});
    return true;
}();

template <typename T>
void Note(std::unordered_set<T>& set, T p, bool alive) {
    std::lock_guard<std::mutex> g(S().liveLock);
    if (alive)
        set.insert(p);
    else
        set.erase(p);
}

template <typename T>
std::vector<T> Snapshot(const std::unordered_set<T>& set) {
    std::lock_guard<std::mutex> g(S().liveLock);
    return std::vector<T>(set.begin(), set.end());
}

} // namespace

std::mutex& DatabaseLock() {
    return S().databaseLock;
}

void NoteAlive(PDRIVER_OBJECT driver, bool alive) {
    Note(S().drivers, driver, alive);
}
void NoteAlive(PDEVICE_OBJECT device, bool alive) {
    Note(S().devices, device, alive);
}
void NoteAlive(PIRP irp, bool alive) {
    Note(S().irps, irp, alive);
}
std::vector<PDRIVER_OBJECT> LiveDrivers() {
    return Snapshot(S().drivers);
}
std::vector<PDEVICE_OBJECT> LiveDevices() {
    return Snapshot(S().devices);
}
std::vector<PIRP> LiveIrps() {
    return Snapshot(S().irps);
}

PKSPIN_LOCK CancelSpinLock() {
    return &S().cancelLock;
}

void Trace(TraceEvent event, PIRP irp, PDEVICE_OBJECT device, const IO_STACK_LOCATION* location,
           NTSTATUS status) {
    TraceEntry e{};
    e.event = event;
    e.irp = irp;
    e.device = device;
    if (location) {
        e.major = location->MajorFunction;
        e.minor = location->MinorFunction;
        if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
            location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            e.ioControlCode = location->Parameters.DeviceIoControl.IoControlCode;
    }
    e.status = status;
    e.irql = KeGetCurrentIrql();
    State& s = S();
    std::lock_guard<std::mutex> g(s.traceLock);
    e.order = ++s.traceOrder;
    if (s.traceLimit == 0) {
        ++s.traceDropped;
        return;
    }
    while (s.trace.size() >= s.traceLimit) {
        s.trace.pop_front();
        ++s.traceDropped;
    }
    s.trace.push_back(e);
}

std::vector<TraceEntry> TraceEntries() {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.traceLock);
    return std::vector<TraceEntry>(s.trace.begin(), s.trace.end());
}

void ClearTrace() {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.traceLock);
    s.trace.clear();
    s.traceOrder = 0;
    s.traceDropped = 0;
}

void SetTraceLimit(std::size_t limit) {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.traceLock);
    s.traceLimit = limit;
    while (s.trace.size() > s.traceLimit) {
        s.trace.pop_front();
        ++s.traceDropped;
    }
}

std::uint64_t DroppedTraceEntries() {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.traceLock);
    return s.traceDropped;
}

LiveCounts Live() {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.liveLock);
    return LiveCounts{s.drivers.size(), s.devices.size(), s.irps.size()};
}

std::string Report() {
    std::string out;
    for (PDRIVER_OBJECT d : LiveDrivers())
        out += "  driver " + Narrow(d->Platform ? d->Platform->name : u"?") + "\n";
    for (PDEVICE_OBJECT d : LiveDevices()) {
        out += "  " + Describe(d);
        char buf[64];
        std::snprintf(buf, sizeof buf, " (%d references)\n",
                      static_cast<int>(platform::ob::ReferenceCount(d)));
        out += buf;
    }
    for (PIRP irp : LiveIrps()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  IRP %p (%d stack locations, status 0x%08X)\n",
                      static_cast<void*>(irp), irp->StackCount, static_cast<unsigned>(irp->IoStatus.Status));
        out += buf;
    }
    return out;
}

} // namespace platform::io
