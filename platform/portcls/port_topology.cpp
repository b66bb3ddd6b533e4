// The topology port: binds an IMiniportTopology; it moves no data.
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

class TopologyPort final : public PortWithInterfaces<IPortTopology> {
public:
    TopologyPort() : PortWithInterfaces(PortKind::Topology, IID_IPortTopology) {}

protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                          PMINIPORT* miniport) override {
        auto* topology =
            static_cast<PMINIPORTTOPOLOGY>(QueryMiniport(unknownMiniport, IID_IMiniportTopology));
        if (topology == nullptr)
            return STATUS_INVALID_PARAMETER;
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
