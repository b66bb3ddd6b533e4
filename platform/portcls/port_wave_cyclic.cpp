// The WaveCyclic port as far as this machine offers it: adapters create one to see which interfaces
// Port Class answers (IID_IPortEvents among them); it binds to no miniport.
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

class WaveCyclicPort final : public PortWithInterfaces<IPortWaveCyclic> {
public:
    WaveCyclicPort() : PortWithInterfaces(PortKind::WaveCyclic, IID_IPortWaveCyclic) {}

    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_SUPPORTED;
    }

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
