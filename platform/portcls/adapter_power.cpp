// Port Class's power dispatch of adapter devices (see platform/portcls/adapter.h).
//
// Device requests: going to a lower-powered state, each subdevice miniport with a power notification
// hears of it first and the request then goes down; going to a higher-powered state, the request goes
// down first and, once the bus completed it, a work item tells the miniports at PASSIVE_LEVEL and
// completes the request. The same state again goes down untold.
// System requests (Port Class owns the stack's power policy): a sleeping state asks for D3 of the
// device and passes the system request down when the device request is done; the working state goes
// down first and then asks for D0, and the system request completes when D0 is done.
//
// IRQL: the dispatch at PASSIVE_LEVEL (the device is power-pageable, so the power manager delivers
// there); completion routines and request callbacks at <= DISPATCH_LEVEL; the work item at
// PASSIVE_LEVEL. The power manager sends one request at a time to the stack, so one work item serves.
#include "platform/kernel/power.h"
#include "platform/kernel/work_item.h"
#include "platform/portcls/internal/adapter_device.h"

namespace platform::portcls {
namespace {

PIO_STACK_LOCATION Stack(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp);
}

NTSTATUS PassDown(AdapterDevice* adapter, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter->lower, irp);
}

// Tells every subdevice miniport that has a power notification. PASSIVE_LEVEL.
void NotifyMiniports(AdapterDevice* adapter, POWER_STATE state) {
    PPOWERNOTIFY target = nullptr;
    for (ULONG i = 0; ReferencePowerNotify(adapter, i, &target); ++i) {
        if (target == nullptr)
            continue;
        target->PowerChangeNotify(state);
        target->Release();
    }
}

void RecordDeviceState(AdapterDevice* adapter, POWER_STATE state) {
    adapter->devicePower = state.DeviceState;
    PoSetPowerState(adapter->self, DevicePowerState, state);
}

// ---- device power-up: down first, then the work item -----------------------------------------------
void FinishPowerUp(PDEVICE_OBJECT device, PVOID context) {
    auto* irp = static_cast<PIRP>(context);
    AdapterDevice* adapter = AdapterOf(device);
    const POWER_STATE state = Stack(irp)->Parameters.Power.State;
    RecordDeviceState(adapter, state);
    NotifyMiniports(adapter, state);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS PowerUpLowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS; // the bus refused: nothing changed, nobody is told
    }
    IoQueueWorkItem(AdapterOf(device)->powerWorkItem, FinishPowerUp, DelayedWorkQueue, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SetDevicePower(AdapterDevice* adapter, PIRP irp) {
    const POWER_STATE state = Stack(irp)->Parameters.Power.State;
    if (state.DeviceState > adapter->devicePower) {
        NotifyMiniports(adapter, state);
        RecordDeviceState(adapter, state);
        return PassDown(adapter, irp);
    }
    if (state.DeviceState == adapter->devicePower)
        return PassDown(adapter, irp);
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PowerUpLowerDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(adapter->lower, irp);
    return STATUS_PENDING;
}

// ---- system power ----------------------------------------------------------------------------------
AdapterDevice* AdapterOfRequest(PIRP systemIrp) {
    return AdapterOf(Stack(systemIrp)->DeviceObject);
}

void SleepDeviceDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto* systemIrp = static_cast<PIRP>(context);
    AdapterDevice* adapter = AdapterOfRequest(systemIrp);
    PoStartNextPowerIrp(systemIrp);
    IoCopyCurrentIrpStackLocationToNext(systemIrp);
    PoCallDriver(adapter->lower, systemIrp);
}

void WakeDeviceDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto* systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT); // with the bus's status for the system request
}

NTSTATUS WakeLowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        POWER_STATE d0{};
        d0.DeviceState = PowerDeviceD0;
        if (PoRequestPowerIrp(AdapterOf(device)->physical, IRP_MN_SET_POWER, d0, WakeDeviceDone, irp,
                              nullptr) == STATUS_PENDING)
            return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS SetSystemPower(AdapterDevice* adapter, PIRP irp) {
    IoMarkIrpPending(irp);
    if (Stack(irp)->Parameters.Power.State.SystemState > PowerSystemWorking) {
        POWER_STATE d3{};
        d3.DeviceState = PowerDeviceD3;
        if (PoRequestPowerIrp(adapter->physical, IRP_MN_SET_POWER, d3, SleepDeviceDone, irp, nullptr) !=
            STATUS_PENDING) {
            // No device request could be made; the machine sleeps all the same.
            PoStartNextPowerIrp(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            PoCallDriver(adapter->lower, irp);
        }
    } else {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WakeLowerDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(adapter->lower, irp);
    }
    return STATUS_PENDING;
}

} // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    AdapterDevice* adapter = AdapterOf(device);
    if (adapter == nullptr) {
        const NTSTATUS status = irp->IoStatus.Status;
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    const PIO_STACK_LOCATION s = Stack(irp);
    if (s->MinorFunction == IRP_MN_SET_POWER)
        return s->Parameters.Power.Type == DevicePowerState ? SetDevicePower(adapter, irp)
                                                            : SetSystemPower(adapter, irp);
    return PassDown(adapter, irp);
}

} // namespace platform::portcls
