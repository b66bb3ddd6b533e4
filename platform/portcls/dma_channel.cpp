// Master DMA channels over the bus's DMA adapter (internal/dma_channel.h).
//
// The adapter is found the way a function driver finds it: a synchronous IRP_MN_QUERY_INTERFACE for
// the standard bus interface sent to the top of the adapter device's stack (Port Class's own Plug and
// Play dispatch passes it down to the bus), then the interface's GetDmaAdapter. A bus may leave the
// number of map registers as it found it, so the channel starts it at what its maximum length needs.
// The channel gives the adapter back (PutDmaAdapter) when it goes.
//
// A channel is used by its owner from one context at a time; its buffer fields have no lock.
#include "platform/portcls/internal/dma_channel.h"
#include "platform/kernel/dma.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pnp.h"
#include "platform/portcls/internal/object.h"

namespace platform::portcls {
namespace {

class DmaChannel final : public IDmaChannel, public Object {
public:
    static constexpr ULONG kTag = DMA_CHANNEL_TAG;

    DmaChannel(PDMA_ADAPTER adapter, ULONG maximumLength)
        : Object(Counted::DmaChannels), adapter_(adapter), maximumLength_(maximumLength) {}

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (iid == IID_IUnknown || iid == IID_IDmaChannel) {
            AddRefObject();
            *object = static_cast<IDmaChannel*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) override {
        if (buffer_ != nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (bufferSize == 0 || (maximumLength_ != 0 && bufferSize > maximumLength_))
            return STATUS_INVALID_PARAMETER;
        PHYSICAL_ADDRESS logical{};
        PVOID buffer = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, bufferSize, &logical, FALSE);
        if (buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        buffer_ = buffer;
        bufferSize_ = bufferSize;
        logical_ = logical;
        return STATUS_SUCCESS;
    }

    void FreeBuffer() override {
        if (buffer_ == nullptr)
            return;
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, bufferSize_, logical_, buffer_, FALSE);
        buffer_ = nullptr;
        bufferSize_ = 0;
        logical_.QuadPart = 0;
    }

    ULONG AllocatedBufferSize() override { return bufferSize_; }
    ULONG MaximumBufferSize() override { return maximumLength_; }
    PVOID SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return logical_; }
    PDMA_ADAPTER GetAdapterObject() override { return adapter_; }

private:
    ~DmaChannel() override {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }

    PDMA_ADAPTER adapter_;
    ULONG maximumLength_;
    PVOID buffer_ = nullptr;
    ULONG bufferSize_ = 0;
    PHYSICAL_ADDRESS logical_{};
};

// The standard bus interface from the top of device's stack, waited for.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT device, BUS_INTERFACE_STANDARD* bus) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->RequestorMode = KernelMode;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
        next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
        next->Parameters.QueryInterface.Version = 1;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
        next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
    }
    ObDereferenceObject(top);
    return status;
}

} // namespace

NTSTATUS CreateMasterDmaChannel(PDEVICE_OBJECT adapterDevice, BOOLEAN scatterGather,
                                BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, ULONG maximumLength,
                                PDMACHANNEL* channel) {
    *channel = nullptr;
    BUS_INTERFACE_STANDARD bus{};
    NTSTATUS status = QueryBusInterface(adapterDevice, &bus);
    if (!NT_SUCCESS(status))
        return status;
    if (bus.GetDmaAdapter == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        DEVICE_DESCRIPTION description{};
        description.Version = 1;
        description.Master = TRUE;
        description.ScatterGather = scatterGather;
        description.Dma32BitAddresses = dma32BitAddresses;
        description.Dma64BitAddresses = dma64BitAddresses;
        description.MaximumLength = maximumLength;
        ULONG mapRegisters = maximumLength / MAP_REGISTER_BYTES + 1;
        PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
        if (adapter == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            DmaChannel* created = Object::New<DmaChannel>(adapter, maximumLength);
            if (created == nullptr) {
                adapter->DmaOperations->PutDmaAdapter(adapter);
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                *channel = created;
            }
        }
    }
    if (bus.InterfaceDereference != nullptr)
        bus.InterfaceDereference(bus.Context);
    return status;
}

} // namespace platform::portcls
