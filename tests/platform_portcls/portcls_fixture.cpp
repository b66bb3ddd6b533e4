/*
 * Simulates a bus with one audio child and drives it through plug, unplug and the checks after
 * each test. Reporting the child makes the simulated Plug and Play manager build the adapter's
 * stack on it, and the requests that reach the bottom end in ChildPnp and ChildPower. A query for
 * the standard bus interface hands out a DMA adapter embedded in the child's extension. The
 * callbacks count references and buffers in globals, which SetUp resets and expectTornDown expects
 * back at zero. Events from the child and the adapter go to one locked log.
 */
#include "tests/platform_portcls/portcls_fixture.h"

#include "tests/platform_portcls/test_adapter.h"

#include "platform/kernel/dma.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/sim/io.h"
#include "platform/sim/portcls.h"
#include "platform/sim/power.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

namespace pctest {
namespace {

// Allocation and free must use the same tag; the pool fault tests also fail the child's buffer by
// it.
constexpr ULONG kBufferTag = PoolTag("TDma");

std::mutex g_logLock; // guards g_log
std::vector<Event> g_log;
std::atomic<bool> g_refuseBusInterface{false};
ChildCounters g_counters;

void Log(const char* what) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.push_back({what, std::this_thread::get_id(), KeGetCurrentIrql()});
}

// Lives in the device extension and is handed out by address, so the DMA adapter is valid only as
// long as the child device.
struct ChildExtension {
    bool gone; // unplugged: the next removal deletes the device
    DMA_ADAPTER adapter;
};

// ---- the child's DMA adapter ------------------------------------------------------------------------
void PutAdapter(PDMA_ADAPTER) {
    ++g_counters.adapterPuts;
}

// Counts only a buffer that was really allocated, so a failed allocation leaves nothing to
// balance. The logical address is set to 0 in either case.
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag);
    if (buffer != nullptr)
        ++g_counters.commonBuffers;
    logical->QuadPart = 0;
    return buffer;
}

void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID buffer, BOOLEAN) {
    ExFreePoolWithTag(buffer, kBufferTag);
    --g_counters.commonBuffers;
}

// Built once during static initialization. The operations not set here stay null, so a driver that
// calls another one needs it added first.
DMA_OPERATIONS g_operations = [] {
    DMA_OPERATIONS ops{};
    ops.Size = sizeof(DMA_OPERATIONS);
    ops.PutDmaAdapter = PutAdapter;
    ops.AllocateCommonBuffer = AllocateCommonBuffer;
    ops.FreeCommonBuffer = FreeCommonBuffer;
    return ops;
}();

// ---- its standard bus interface ---------------------------------------------------------------------
void BusReference(PVOID) {
    ++g_counters.busReferences;
}
void BusDereference(PVOID) {
    --g_counters.busReferences;
}
// The context is the child device that AnswerInterface stored in the interface. Each call gives
// the same adapter.
PDMA_ADAPTER GetDmaAdapter(PVOID context, PDEVICE_DESCRIPTION, PULONG) {
    return &static_cast<ChildExtension*>(static_cast<PDEVICE_OBJECT>(context)->DeviceExtension)->adapter;
}

// Fills in the standard bus interface. For another type, or while the test refuses it, the status
// the request came with is returned unchanged, so the query stays unanswered.
NTSTATUS AnswerInterface(PDEVICE_OBJECT device, PIO_STACK_LOCATION s, NTSTATUS status) {
    const auto& q = s->Parameters.QueryInterface;
    if (q.InterfaceType == nullptr || *q.InterfaceType != GUID_BUS_INTERFACE_STANDARD || g_refuseBusInterface)
        return status;
    // Checked before the write below, which would otherwise run over the end of a smaller caller's
    // buffer.
    if (q.Size < sizeof(BUS_INTERFACE_STANDARD))
        return STATUS_INVALID_PARAMETER;
    auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(q.Interface);
    *bus = {};
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = device;
    bus->InterfaceReference = BusReference;
    bus->InterfaceDereference = BusDereference;
    bus->GetDmaAdapter = GetDmaAdapter;
    // The interface is handed over already referenced: the count is 1 until the driver calls
    // InterfaceDereference.
    BusReference(device);
    ++g_counters.busInterfaceQueries;
    Log("child bus interface");
    return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bottom of the stack: each request is completed here and none is passed on.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: {
        // Read before completing, so that the choice belongs to this removal and not to an unplug
        // that follows once it is answered. A removal without gone, as after a disable, keeps the
        // device for later.
        const bool gone = static_cast<ChildExtension*>(device->DeviceExtension)->gone;
        status = Complete(irp, STATUS_SUCCESS);
        if (gone)
            IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_INTERFACE:
        return Complete(irp, AnswerInterface(device, s, status));
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        // Maps S0 to D0 and each deeper system state to D3.
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i)
            caps->DeviceState[i] = PowerDeviceD3;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    default:
        // A request the child does not handle must keep its incoming status, which tells the
        // sender that nobody answered.
        return Complete(irp, status);
    }
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (s->MinorFunction == IRP_MN_SET_POWER) {
        const bool isDevice = s->Parameters.Power.Type == DevicePowerState;
        // The enumerations run one ahead of the names: PowerDeviceD0 is 1 and logs "child D0".
        const std::string what = std::string(isDevice ? "child D" : "child S") +
                                 std::to_string(isDevice ? s->Parameters.Power.State.DeviceState - 1
                                                         : s->Parameters.Power.State.SystemState - 1);
        Log(what.c_str());
        // Only device states are reported to the power manager; a system state is just logged.
        if (isDevice)
            PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
        status = STATUS_SUCCESS;
    } else if (s->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    // Comes before the completion, after which the IRP must not be touched.
    PoStartNextPowerIrp(irp);
    return Complete(irp, status);
}

// Sets no AddDevice, since plug creates the child device itself.
NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = ChildPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ChildPower;
    return STATUS_SUCCESS;
}

} // namespace

// The log, the flag and the counters are globals that outlive a test, so they are reset before the
// driver can run.
void PortClsTest::SetUp() {
    MachineTest::SetUp();
    takeEvents();
    g_refuseBusInterface = false;
    g_counters.busInterfaceQueries = 0;
    g_counters.busReferences = 0;
    g_counters.commonBuffers = 0;
    g_counters.adapterPuts = 0;
    SetEventSink(Log);
    sim::pnp::registerDriver(kService, PC_TEST_ADAPTER_IMAGE, {"PCTEST\\AUDIO"});
    bus_ = sim::io::loadDriver("pctestbus", BusEntry);
    ASSERT_NE(bus_, nullptr);
}

// The order matters: the child goes first, then the records are checked, then the adapter's image
// must be gone before the bus driver is unloaded and the sink removed.
void PortClsTest::TearDown() {
    if (plugged())
        unplug();
    expectTornDown();
    EXPECT_EQ(sim::portcls::live().adapterDevices, 0);
    EXPECT_TRUE(sim::pnp::devices().empty());
    // A request still finishing (a device power request of the adapter's) holds the adapter's device,
    // and with it the driver's image: the image goes once that is done.
    for (int i = 0; i < 2000 && !sim::pnp::loadedDrivers().empty(); ++i) {
        sim::power::waitDelivered();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(sim::pnp::loadedDrivers().empty()) << sim::io::report();
    sim::io::unloadDriver(bus_);
    SetEventSink(nullptr);
    MachineTest::TearDown();
}

// The extension must be complete before reportDevice, because the start it sets off already asks
// for the DMA adapter.
void PortClsTest::plug() {
    child_ = sim::io::createDevice(bus_, sizeof(ChildExtension), FILE_DEVICE_BUS_EXTENDER);
    auto* x = ::new (child_->DeviceExtension) ChildExtension{};
    x->adapter.Version = 1;
    x->adapter.Size = sizeof(DMA_ADAPTER);
    x->adapter.DmaOperations = &g_operations;
    sim::pnp::reportDevice(child_, {"PCTEST\\AUDIO"}, "1");
}

// gone is set before the report so that the removal it causes deletes the device. child_ is
// cleared first as well, since the pointer is dead afterwards; calling this with nothing plugged
// would dereference null.
void PortClsTest::unplug() {
    static_cast<ChildExtension*>(child_->DeviceExtension)->gone = true;
    PDEVICE_OBJECT child = child_;
    child_ = nullptr;
    sim::pnp::reportDeviceGone(child);
}

PDEVICE_OBJECT PortClsTest::childDevice() {
    auto d = sim::pnp::device(kDevicePath);
    return d ? d->pdo : nullptr;
}

// The device attached directly above the child, or null while no stack stands on it.
PDEVICE_OBJECT PortClsTest::adapterDevice() {
    PDEVICE_OBJECT child = childDevice();
    return child != nullptr ? child->AttachedDevice : nullptr;
}

// A device the manager no longer knows counts as Removed.
sim::pnp::State PortClsTest::state() {
    auto d = sim::pnp::device(kDevicePath);
    return d ? d->state : sim::pnp::State::Removed;
}

std::vector<Event> PortClsTest::takeEvents() {
    std::lock_guard<std::mutex> guard(g_logLock);
    std::vector<Event> out;
    out.swap(g_log);
    return out;
}

std::vector<std::string> PortClsTest::takeEventNames() {
    std::vector<std::string> names;
    for (const Event& e : takeEvents())
        names.push_back(e.what);
    return names;
}

void PortClsTest::refuseBusInterface(bool refuse) {
    g_refuseBusInterface = refuse;
}

// Gives the address a test compares with the adapter the DMA channel holds.
PVOID PortClsTest::childDmaAdapter() const {
    return child_ != nullptr ? &static_cast<ChildExtension*>(child_->DeviceExtension)->adapter : nullptr;
}

ChildCounters& PortClsTest::counters() {
    return g_counters;
}

// Leaves adapterDevices out, since a stopped device keeps its adapter device; callers check that
// count themselves.
void PortClsTest::expectTornDown() {
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_TRUE(live.ports == 0 && live.serviceGroups == 0 && live.dmaChannels == 0 && live.subdevices == 0 &&
                live.connections == 0)
        << "ports " << live.ports << ", service groups " << live.serviceGroups << ", DMA channels "
        << live.dmaChannels << ", subdevices " << live.subdevices << ", connections " << live.connections;
    const State adapter = Current();
    EXPECT_EQ(adapter.miniports, 0);
    EXPECT_EQ(adapter.sinks, 0);
    EXPECT_EQ(g_counters.commonBuffers.load(), 0);
    EXPECT_EQ(g_counters.busReferences.load(), 0);
}

} // namespace pctest
