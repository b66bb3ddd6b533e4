// Subdevice registrations and physical connections of adapter devices, and their teardown (see
// platform/portcls/adapter.h and internal/adapter_device.h).
//
// A registration fills the next record of the table inside the gate (interfaces registered and
// enabled), then raises subdeviceCount under the lock; teardown lowers the count to 0 under the lock
// first, so that no reader finds a record it is taking apart.
#include "platform/kernel/device_interface.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/rtl_string.h"
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/faults.h"
#include "platform/portcls/internal/inspect.h"
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

bool SameName(PCWSTR a, PCWSTR b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The index of the registration of port (or named name) below count, else count. lock or gate held.
ULONG FindRegistration(const AdapterDevice* adapter, const PortBase* port, PCWSTR name) {
    ULONG i = 0;
    while (i < adapter->subdeviceCount && adapter->subdevices[i].port != port &&
           (name == nullptr || !SameName(adapter->subdevices[i].name, name)))
        ++i;
    return i;
}

void DisableInterfaces(SubdeviceRecord* record) {
    for (ULONG k = record->linkCount; k-- > 0;) {
        IoSetDeviceInterfaceState(&record->links[k], FALSE);
        RtlFreeUnicodeString(&record->links[k]);
    }
    record->linkCount = 0;
}

// Registers and enables one device interface per category, named by the record's name. On failure
// the ones made are disabled again.
NTSTATUS EnableInterfaces(AdapterDevice* adapter, SubdeviceRecord* record) {
    const PortBase* port = record->port;
    const PCFILTER_DESCRIPTOR* description = port->Descriptor();
    const GUID* categories = description->Categories;
    ULONG count = description->CategoryCount;
    if (count == 0)
        count = port->DefaultCategories(&categories);
    if (count > MAX_SUBDEVICE_CATEGORIES || (count != 0 && categories == nullptr))
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, record->name);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG k = 0; k < count && NT_SUCCESS(status); ++k) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(adapter->physical, &categories[k], &reference, &link);
        if (!NT_SUCCESS(status))
            break;
        status = IoSetDeviceInterfaceState(&link, TRUE);
        if (!NT_SUCCESS(status)) {
            RtlFreeUnicodeString(&link);
            break;
        }
        record->categories[record->linkCount] = categories[k];
        record->links[record->linkCount++] = link;
    }
    if (!NT_SUCCESS(status))
        DisableInterfaces(record);
    return status;
}

// Takes the next port bound on the device that is not already going, referenced; null when none.
PortBase* ReferenceBoundPort(AdapterDevice* adapter) {
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    PortBase* port = adapter->bound;
    while (port != nullptr && !port->TryAddRefObject())
        port = port->nextBound; // its last reference went: it leaves the list itself
    KeReleaseSpinLock(&adapter->lock, irql);
    return port;
}

} // namespace

void TearDownSubdevices(AdapterDevice* adapter) {
    EnterGate(adapter);
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const ULONG count = adapter->subdeviceCount;
    adapter->subdeviceCount = 0;
    ConnectionRecord* connections = adapter->connections;
    adapter->connections = nullptr;
    KeReleaseSpinLock(&adapter->lock, irql);

    // Streams go before the miniports that made them: every open pin is closed first.
    for (ULONG i = count; i-- > 0;)
        CloseKsOf(adapter->subdevices[i].port);
    for (ULONG i = count; i-- > 0;)
        DisableInterfaces(&adapter->subdevices[i]);
    while (connections != nullptr) {
        ConnectionRecord* next = connections->next;
        ExFreePoolWithTag(connections, CONNECTION_TAG);
        CountDown(Counted::Connections);
        connections = next;
    }
    // Every port bound on the device lets its miniport go (registered or not: a port whose
    // registration failed still holds its miniport, and the miniport it).
    while (PortBase* port = ReferenceBoundPort(adapter)) {
        port->Unbind();
        port->ReleaseObject();
    }
    for (ULONG i = count; i-- > 0;) {
        SubdeviceRecord& record = adapter->subdevices[i];
        PortBase* port = record.port;
        RtlZeroMemory(&record, sizeof(record));
        port->ReleaseObject();
        CountDown(Counted::Subdevices);
    }
    LeaveGate(adapter);
}

PortBase* ReferenceSubdevice(AdapterDevice* adapter, PCWSTR name, ULONG* index) {
    if (name == nullptr)
        return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const ULONG i = FindRegistration(adapter, nullptr, name);
    PortBase* port = i < adapter->subdeviceCount ? adapter->subdevices[i].port : nullptr;
    if (port != nullptr)
        port->AddRefObject();
    KeReleaseSpinLock(&adapter->lock, irql);
    if (port != nullptr && index != nullptr)
        *index = i;
    return port;
}

bool ReferencePowerNotify(AdapterDevice* adapter, ULONG index, PPOWERNOTIFY* target) {
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const bool exists = index < adapter->subdeviceCount;
    PPOWERNOTIFY notify = exists ? adapter->subdevices[index].port->PowerNotify() : nullptr;
    if (notify != nullptr)
        notify->AddRef();
    KeReleaseSpinLock(&adapter->lock, irql);
    *target = notify;
    return exists;
}

bool PhysicalConnectionOf(AdapterDevice* adapter, ULONG index, ULONG pin, PhysicalPeer* peer) {
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const ConnectionRecord* c = adapter->connections;
    while (c != nullptr && !(c->fromSubdevice == index && c->fromPin == pin) &&
           !(c->toSubdevice == index && c->toPin == pin))
        c = c->next;
    if (c != nullptr) {
        const bool outgoing = c->fromSubdevice == index && c->fromPin == pin;
        *peer = {outgoing ? c->toSubdevice : c->fromSubdevice, outgoing ? c->toPin : c->fromPin, outgoing};
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    return c != nullptr;
}

NTSTATUS SubdeviceLinkOf(AdapterDevice* adapter, ULONG index, const GUID& category, PWCHAR buffer,
                         ULONG chars) {
    NTSTATUS status = STATUS_NOT_FOUND;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    if (index < adapter->subdeviceCount) {
        const SubdeviceRecord& record = adapter->subdevices[index];
        for (ULONG k = 0; k < record.linkCount; ++k) {
            if (record.categories[k] != category)
                continue;
            const ULONG length = record.links[k].Length / sizeof(WCHAR);
            status = length < chars ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
            if (NT_SUCCESS(status)) {
                RtlCopyMemory(buffer, record.links[k].Buffer, length * sizeof(WCHAR));
                buffer[length] = 0;
            }
            break;
        }
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    return status;
}

ULONG InspectSubdevices(PDEVICE_OBJECT device, SubdeviceView* out, ULONG capacity) {
    AdapterDevice* adapter = AdapterOf(device);
    if (adapter == nullptr)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const ULONG count = adapter->subdeviceCount;
    for (ULONG i = 0; i < count && i < capacity; ++i) {
        const SubdeviceRecord& record = adapter->subdevices[i];
        RtlCopyMemory(out[i].name, record.name, sizeof(record.name));
        out[i].kind = record.port->Kind();
        out[i].categoryCount = record.linkCount;
        RtlCopyMemory(out[i].categories, record.categories, sizeof(record.categories));
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    return count;
}

bool SubdeviceIndexOf(PDEVICE_OBJECT device, PCWSTR name, ULONG* index) {
    AdapterDevice* adapter = AdapterOf(device);
    PortBase* port = adapter != nullptr ? ReferenceSubdevice(adapter, name, index) : nullptr;
    if (port != nullptr)
        port->ReleaseObject();
    return port != nullptr;
}

ULONG InspectConnections(PDEVICE_OBJECT device, ConnectionView* out, ULONG capacity) {
    AdapterDevice* adapter = AdapterOf(device);
    if (adapter == nullptr)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    ULONG count = 0;
    for (const ConnectionRecord* c = adapter->connections; c != nullptr; c = c->next, ++count)
        if (count < capacity)
            out[count] = {c->fromSubdevice, c->fromPin, c->toSubdevice, c->toPin};
    KeReleaseSpinLock(&adapter->lock, irql);
    return count;
}

} // namespace platform::portcls

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
    using namespace platform::portcls;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("PcRegisterSubdevice", "called at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    AdapterDevice* adapter = AdapterOf(deviceObject);
    SIZE_T length = 0;
    if (adapter == nullptr || name == nullptr ||
        !NT_SUCCESS(RtlStringCchLengthW(name, PC_SUBDEVICE_NAME_CHARS + 1, &length)) || length == 0)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS injected = InjectedFault(FaultPoint::RegisterSubdevice);
    if (!NT_SUCCESS(injected))
        return injected;
    PortBase* port = PortBase::FromUnknown(unknown);
    if (port == nullptr)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    EnterGate(adapter);
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    const bool gone = adapter->gone;
    const ULONG count = adapter->subdeviceCount;
    const bool taken = FindRegistration(adapter, port, name) < count;
    KeReleaseSpinLock(&adapter->lock, irql);
    if (port->Adapter() != adapter)
        status = STATUS_INVALID_PARAMETER;
    else if (gone)
        status = STATUS_DELETE_PENDING;
    else if (taken)
        status = STATUS_OBJECT_NAME_COLLISION;
    else if (count == adapter->maxObjects)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        SubdeviceRecord& record = adapter->subdevices[count];
        RtlCopyMemory(record.name, name, (length + 1) * sizeof(WCHAR));
        record.port = port; // the registration's reference
        status = EnableInterfaces(adapter, &record);
        if (NT_SUCCESS(status)) {
            KeAcquireSpinLock(&adapter->lock, &irql);
            adapter->subdeviceCount = count + 1;
            KeReleaseSpinLock(&adapter->lock, irql);
            CountUp(Counted::Subdevices);
        } else {
            RtlZeroMemory(&record, sizeof(record));
        }
    }
    LeaveGate(adapter);
    if (!NT_SUCCESS(status))
        port->ReleaseObject();
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
    using namespace platform::portcls;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("PcRegisterPhysicalConnection", "called at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    AdapterDevice* adapter = AdapterOf(deviceObject);
    if (adapter == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS injected = InjectedFault(FaultPoint::RegisterPhysicalConnection);
    if (!NT_SUCCESS(injected))
        return injected;
    PortBase* from = PortBase::FromUnknown(fromUnknown);
    PortBase* to = PortBase::FromUnknown(toUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    EnterGate(adapter);
    const ULONG fromIndex =
        from != nullptr ? FindRegistration(adapter, from, nullptr) : adapter->subdeviceCount;
    const ULONG toIndex = to != nullptr ? FindRegistration(adapter, to, nullptr) : adapter->subdeviceCount;
    if (fromIndex < adapter->subdeviceCount && toIndex < adapter->subdeviceCount) {
        auto* record = static_cast<ConnectionRecord*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(ConnectionRecord), CONNECTION_TAG));
        status = record != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (record != nullptr) {
            *record = {nullptr, fromIndex, fromPin, toIndex, toPin};
            KIRQL irql;
            KeAcquireSpinLock(&adapter->lock, &irql);
            ConnectionRecord** tail = &adapter->connections;
            while (*tail != nullptr)
                tail = &(*tail)->next;
            *tail = record;
            KeReleaseSpinLock(&adapter->lock, irql);
            CountUp(Counted::Connections);
        }
    }
    LeaveGate(adapter);
    if (from != nullptr)
        from->ReleaseObject();
    if (to != nullptr)
        to->ReleaseObject();
    return status;
}
