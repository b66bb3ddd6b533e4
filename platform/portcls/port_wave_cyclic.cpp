// The WaveCyclic port as far as this machine offers it: adapters create one to see which interfaces
// Port Class answers (IID_IPortEvents among them); it binds to no miniport.
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

class WaveCyclicPort final : public IPortWaveCyclic, public IPortEvents, public PortBase {
public:
    WaveCyclicPort() : PortBase(PortKind::WaveCyclic) {}

    PUNKNOWN Unknown() override { return static_cast<IPortWaveCyclic*>(this); }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        return QueryPort(iid, object, IID_IPortWaveCyclic, static_cast<IPortWaveCyclic*>(this), this);
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_SUPPORTED;
    }

    void AddEventToEventList(PKSEVENT_ENTRY eventEntry) override { AddEvent(eventEntry); }

protected:
    NTSTATUS InitMiniport(PUNKNOWN, PUNKNOWN, PRESOURCELIST, PMINIPORT*) override {
        return STATUS_NOT_SUPPORTED;
    }
};

} // namespace

PPORT NewWaveCyclicPort() {
    return Object::New<WaveCyclicPort>();
}

} // namespace platform::portcls
