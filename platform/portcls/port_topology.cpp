// The topology port: binds an IMiniportTopology; it moves no data.
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

class TopologyPort final : public IPortTopology, public IPortEvents, public PortBase {
public:
    TopologyPort() : PortBase(PortKind::Topology) {}

    PUNKNOWN Unknown() override { return static_cast<IPortTopology*>(this); }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        return QueryPort(iid, object, IID_IPortTopology, static_cast<IPortTopology*>(this), this);
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) override {
        return InitPort(deviceObject, unknownMiniport, unknownAdapter, resourceList);
    }

    void AddEventToEventList(PKSEVENT_ENTRY eventEntry) override { AddEvent(eventEntry); }

protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                          PMINIPORT* miniport) override {
        PVOID queried = nullptr;
        if (!NT_SUCCESS(unknownMiniport->QueryInterface(IID_IMiniportTopology, &queried)) ||
            queried == nullptr)
            return STATUS_INVALID_PARAMETER;
        auto* topology = static_cast<PMINIPORTTOPOLOGY>(queried);
        const NTSTATUS status = topology->Init(unknownAdapter, resourceList, this);
        if (!NT_SUCCESS(status)) {
            topology->Release();
            return status;
        }
        *miniport = topology;
        return STATUS_SUCCESS;
    }
};

} // namespace

PPORT NewTopologyPort() {
    return Object::New<TopologyPort>();
}

} // namespace platform::portcls
