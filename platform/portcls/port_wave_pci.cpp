// The WavePci port: binds an IMiniportWavePci, passes service requests on to service groups, and hands
// out master DMA channels over the bus's DMA adapter. When the miniport's Init answers a service group
// of its own, the port joins it as a member and runs the miniport's Service in the group's DPC.
#include "platform/kernel/internal/verifier.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/dma_channel.h"
#include "platform/portcls/internal/faults.h"
#include "platform/portcls/internal/port_base.h"

namespace platform::portcls {
namespace {

class WavePciPort final : public PortWithInterfaces<IPortWavePci>, public IServiceSink {
public:
    WavePciPort() : PortWithInterfaces(PortKind::WavePci, IID_IPortWavePci) {}

    // The IUnknown of the sink interface as well.
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        return PortWithInterfaces::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    // IPortWavePci
    void Notify(PSERVICEGROUP serviceGroup) override {
        if (serviceGroup != nullptr)
            serviceGroup->RequestService();
    }

    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, POOL_TYPE, PRESOURCELIST,
                                 BOOLEAN scatterGather, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                                 BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG maximumLength, ULONG) override {
        if (dmaChannel == nullptr)
            return STATUS_INVALID_PARAMETER;
        *dmaChannel = nullptr;
        if (outerUnknown != nullptr)
            return STATUS_INVALID_PARAMETER;
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            platform::VerifierFail("IPortWavePci::NewMasterDmaChannel", "called at IRQL %u",
                                   KeGetCurrentIrql());
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        AdapterDevice* adapter = Adapter();
        if (adapter == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        const NTSTATUS injected = InjectedFault(FaultPoint::NewMasterDmaChannel);
        if (!NT_SUCCESS(injected))
            return injected;
        return CreateMasterDmaChannel(adapter->self, scatterGather, dma32BitAddresses, dma64BitAddresses,
                                      maximumLength, dmaChannel);
    }

    // IServiceSink: the miniport's own service group asks for service.
    void RequestService() override {
        if (PMINIPORTWAVEPCI miniport = WavePciMiniport())
            miniport->Service();
    }

protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                          PMINIPORT* miniport) override {
        auto* wave = static_cast<PMINIPORTWAVEPCI>(QueryMiniport(unknownMiniport, IID_IMiniportWavePci));
        if (wave == nullptr)
            return STATUS_INVALID_PARAMETER;
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = wave->Init(unknownAdapter, resourceList, this, &group);
        if (NT_SUCCESS(status) && group != nullptr)
            status = group->AddMember(static_cast<IServiceSink*>(this));
        if (!NT_SUCCESS(status)) {
            if (group != nullptr)
                group->Release();
            wave->Release();
            return status;
        }
        serviceGroup_ = group; // the reference the out parameter carried
        *miniport = wave;
        return STATUS_SUCCESS;
    }

    void UnbindMiniport() override {
        if (serviceGroup_ == nullptr)
            return;
        PSERVICEGROUP group = serviceGroup_;
        serviceGroup_ = nullptr;
        group->RemoveMember(static_cast<IServiceSink*>(this));
        group->Release();
    }

private:
    PSERVICEGROUP serviceGroup_ = nullptr; // the miniport's own group, with this port as a member
};

} // namespace

PPORT NewWavePciPort() {
    return Object::New<WavePciPort>();
}

} // namespace platform::portcls
