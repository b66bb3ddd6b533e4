// Platform-internal: what Port Class's three port classes share, and what the rest of Port Class and
// the Kernel Streaming front end reach through: the port's kind, the adapter device it is bound on,
// its miniport (the interface pointer given to IPort::Init, which property requests carry as their
// major target, and the miniport interface the port queried from it), the miniport's filter
// description and power notification. Not for system code.
//
// Binding: IPort::Init binds a port on an adapter device (it joins the device's bound list) and to
// its miniport; Unbind releases the miniport and what was queried from it and leaves the device. A
// bound port's fields below do not change until Unbind, which runs at PASSIVE_LEVEL from the
// adapter device's teardown (or the port's end); readers that may run concurrently with a teardown
// hold a reference on the port and use the miniport only while the subdevice is registered.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/internal/ks_front.h"
#include "platform/portcls/internal/object.h"
#include "platform/portcls/miniport.h"
#include "platform/portcls/port.h"

namespace platform::portcls {

struct AdapterDevice;

enum class PortKind : ULONG { WavePci, Topology, WaveCyclic };

// {B5748AF2-CC3B-43F3-97F1-86B814E25520}: the id under which a port of this layer answers its PortBase
// (referenced), so that Port Class can tell its own ports from other objects.
inline constexpr GUID IID_PortClassPort = {
    0xB5748AF2, 0xCC3B, 0x43F3, {0x97, 0xF1, 0x86, 0xB8, 0x14, 0xE2, 0x55, 0x20}};

inline constexpr ULONG PORT_EVENT_TAG = PoolTag("PcEv"); // records of the port's event list

class PortBase : public Object {
public:
    static constexpr ULONG kTag = PORT_TAG;

    PortKind Kind() const { return kind_; }
    // The port's own IUnknown (its answer to IID_IUnknown), not referenced.
    virtual PUNKNOWN Unknown() = 0;

    // While bound (else null).
    AdapterDevice* Adapter() const { return adapter_; }
    PUNKNOWN UnknownMiniport() const { return unknownMiniport_; }
    PMINIPORT Miniport() const { return miniport_; }
    PMINIPORTWAVEPCI WavePciMiniport() const;
    PMINIPORTTOPOLOGY TopologyMiniport() const;
    PPOWERNOTIFY PowerNotify() const { return powerNotify_; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
    // The categories the port registers when its filter description lists none.
    ULONG DefaultCategories(const GUID** categories) const;

    // PASSIVE_LEVEL. See "Binding" above; does nothing for an unbound port.
    void Unbind();

    // The device's bound list link (the adapter device's lock).
    PortBase* nextBound = nullptr;
    // The Kernel Streaming front end's record of the port's streams and requests (its own lock).
    KsPortShare ks;

    // The port of unknown when it is one of this layer's, referenced; else null. <= DISPATCH_LEVEL.
    static PortBase* FromUnknown(PUNKNOWN unknown);

protected:
    explicit PortBase(PortKind kind);
    ~PortBase() override;

    // IPort::Init's body.
    NTSTATUS InitPort(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList);
    // Queries unknownMiniport for the kind's interface and calls its Init; on success *miniport holds
    // the referenced miniport interface. PASSIVE_LEVEL.
    virtual NTSTATUS InitMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                                  PRESOURCELIST resourceList, PMINIPORT* miniport) = 0;
    // unknownMiniport's interface iid, referenced; null when it has none.
    static PVOID QueryMiniport(PUNKNOWN unknownMiniport, REFIID iid);
    // Undoes what InitMiniport set up beside the miniport reference (Unbind releases that one).
    virtual void UnbindMiniport() {}
    // QueryInterface of a port: IID_IUnknown, IID_IPort and ownIid answer primary (the port's own
    // interface, whose IPort and IUnknown share its address), IID_IPortEvents answers events (unless a
    // failure of the query is injected), IID_PortClassPort this record.
    NTSTATUS QueryPort(REFIID iid, PVOID* object, REFIID ownIid, IPort* primary, IPortEvents* events);

    // IPortEvents::AddEventToEventList.
    void AddEvent(PKSEVENT_ENTRY entry);

private:
    // Leaves the device and releases the miniport references; nothing when unbound.
    void Detach();

    struct EventRecord {
        EventRecord* next;
        PKSEVENT_ENTRY entry;
    };

    PortKind kind_;
    AdapterDevice* adapter_ = nullptr;
    PUNKNOWN unknownMiniport_ = nullptr; // not referenced apart from miniport_
    PMINIPORT miniport_ = nullptr;       // referenced
    PPOWERNOTIFY powerNotify_ = nullptr; // referenced
    PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    KSPIN_LOCK eventLock_ = 0; // guards events_
    EventRecord* events_ = nullptr;
};

// The interface side of a port class: IUnknown of all its interfaces (over the one count), IPort::Init
// and IPortEvents; PortInterface is the class's own port interface, answered for ownIid.
template <class PortInterface>
class PortWithInterfaces : public PortInterface, public IPortEvents, public PortBase {
public:
    PUNKNOWN Unknown() override { return static_cast<PortInterface*>(this); }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        return QueryPort(iid, object, ownIid_, static_cast<PortInterface*>(this), this);
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) override {
        return InitPort(deviceObject, unknownMiniport, unknownAdapter, resourceList);
    }

    void AddEventToEventList(PKSEVENT_ENTRY eventEntry) override { AddEvent(eventEntry); }

protected:
    PortWithInterfaces(PortKind kind, REFIID ownIid) : PortBase(kind), ownIid_(ownIid) {}

private:
    const GUID& ownIid_;
};

// The three classes' creation, for PcNewPort: a new unbound port with one reference; null when the
// pool is out. PASSIVE_LEVEL.
PPORT NewWavePciPort();
PPORT NewTopologyPort();
PPORT NewWaveCyclicPort();

} // namespace platform::portcls
