// What the three port classes share (internal/port_base.h), and PcNewPort.
//
// Binding order in InitPort: the port joins the adapter device first, so that the miniport's Init can
// already ask it for a DMA channel; then the miniport's Init runs, then its description is read and its
// power notification queried. Any failure undoes the lot (Detach), leaving an unbound port that its
// creator releases.
#include "platform/portcls/internal/port_base.h"

#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pnp.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/faults.h"
#include "platform/portcls/ks_guids.h"

namespace platform::portcls {

PortBase::PortBase(PortKind kind) : Object(Counted::Ports), kind_(kind) {
    KeInitializeSpinLock(&eventLock_);
    InitKsShare(&ks);
}

PortBase::~PortBase() {
    // A port bound without a service group of its miniport can go while bound (its miniport did not
    // hold it); it leaves the device then. The derived class is gone already, so only the miniport
    // references are released here.
    Detach();
    while (events_ != nullptr) {
        EventRecord* r = events_;
        events_ = r->next;
        ExFreePoolWithTag(r, PORT_EVENT_TAG);
    }
}

PMINIPORTWAVEPCI PortBase::WavePciMiniport() const {
    return kind_ == PortKind::WavePci ? static_cast<PMINIPORTWAVEPCI>(miniport_) : nullptr;
}

PMINIPORTTOPOLOGY PortBase::TopologyMiniport() const {
    return kind_ == PortKind::Topology ? static_cast<PMINIPORTTOPOLOGY>(miniport_) : nullptr;
}

ULONG PortBase::DefaultCategories(const GUID** categories) const {
    static const GUID wave[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
    static const GUID topology[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
    switch (kind_) {
    case PortKind::WavePci:
        *categories = wave;
        return sizeof(wave) / sizeof(wave[0]);
    case PortKind::Topology:
        *categories = topology;
        return sizeof(topology) / sizeof(topology[0]);
    default:
        *categories = nullptr;
        return 0;
    }
}

PortBase* PortBase::FromUnknown(PUNKNOWN unknown) {
    PVOID port = nullptr;
    if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(IID_PortClassPort, &port)))
        return nullptr;
    return static_cast<PortBase*>(port);
}

PVOID PortBase::QueryMiniport(PUNKNOWN unknownMiniport, REFIID iid) {
    PVOID queried = nullptr;
    if (!NT_SUCCESS(unknownMiniport->QueryInterface(iid, &queried)))
        return nullptr;
    return queried;
}

NTSTATUS PortBase::QueryPort(REFIID iid, PVOID* object, REFIID ownIid, IPort* primary, IPortEvents* events) {
    if (object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IPort || iid == ownIid) {
        AddRefObject();
        *object = primary;
        return STATUS_SUCCESS;
    }
    if (iid == IID_PortClassPort) {
        AddRefObject();
        *object = this;
        return STATUS_SUCCESS;
    }
    if (iid == IID_IPortEvents) {
        const NTSTATUS injected = InjectedFault(FaultPoint::PortEventsQuery);
        if (!NT_SUCCESS(injected)) {
            *object = nullptr;
            return injected;
        }
        events->AddRef();
        *object = events;
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PortBase::InitPort(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                            PRESOURCELIST resourceList) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("IPort::Init", "called at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    AdapterDevice* adapter = AdapterOf(deviceObject);
    if (adapter == nullptr || unknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (adapter_ != nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    adapter_ = adapter;
    unknownMiniport_ = unknownMiniport;
    if (!BindPort(adapter, this)) {
        adapter_ = nullptr;
        unknownMiniport_ = nullptr;
        return STATUS_DELETE_PENDING;
    }
    PMINIPORT miniport = nullptr;
    NTSTATUS status = InitMiniport(unknownMiniport, unknownAdapter, resourceList, &miniport);
    if (NT_SUCCESS(status)) {
        miniport_ = miniport;
        status = miniport->GetDescription(&descriptor_);
        if (NT_SUCCESS(status) && descriptor_ == nullptr)
            status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        PVOID notify = nullptr;
        if (NT_SUCCESS(unknownMiniport->QueryInterface(IID_IPowerNotify, &notify)))
            powerNotify_ = static_cast<PPOWERNOTIFY>(notify);
    }
    if (!NT_SUCCESS(status))
        Unbind();
    return status;
}

void PortBase::Unbind() {
    if (adapter_ == nullptr)
        return;
    // The miniport's release may drop the last reference it holds on this port.
    AddRefObject();
    UnbindMiniport();
    Detach();
    ReleaseObject();
}

void PortBase::Detach() {
    AdapterDevice* adapter = adapter_;
    if (adapter == nullptr)
        return;
    PPOWERNOTIFY notify = powerNotify_;
    PMINIPORT miniport = miniport_;
    UnlinkPort(adapter, this);
    adapter_ = nullptr;
    unknownMiniport_ = nullptr;
    miniport_ = nullptr;
    powerNotify_ = nullptr;
    descriptor_ = nullptr;
    if (notify != nullptr)
        notify->Release();
    if (miniport != nullptr)
        miniport->Release();
}

void PortBase::AddEvent(PKSEVENT_ENTRY entry) {
    if (entry == nullptr)
        return;
    auto* r =
        static_cast<EventRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EventRecord), PORT_EVENT_TAG));
    if (r == nullptr)
        return; // the event is then never signalled, as for a port that cannot keep it
    r->entry = entry;
    KIRQL irql;
    KeAcquireSpinLock(&eventLock_, &irql);
    r->next = events_;
    events_ = r;
    KeReleaseSpinLock(&eventLock_, irql);
}

} // namespace platform::portcls

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
    using namespace platform::portcls;
    if (outPort == nullptr)
        return STATUS_INVALID_PARAMETER;
    *outPort = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("PcNewPort", "called at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    PPORT (*create)() = nullptr;
    if (classId == CLSID_PortWavePci)
        create = NewWavePciPort;
    else if (classId == CLSID_PortTopology)
        create = NewTopologyPort;
    else if (classId == CLSID_PortWaveCyclic)
        create = NewWaveCyclicPort;
    else
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS injected = InjectedFault(FaultPoint::NewPort);
    if (!NT_SUCCESS(injected))
        return injected;
    *outPort = create();
    return *outPort != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
