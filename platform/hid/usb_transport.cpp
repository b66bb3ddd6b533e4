// The HID class driver's USB transport: a USB device's first HID interface, through URBs to the PDO
// below (the device's own, or the function a composite device's HID interface became).
//
// Identify reads the device descriptor (ids and release), the configuration, the interface's HID
// descriptor, selects the configuration with that interface (a function's selection only answers its
// pipes), sends SET_IDLE (0: report on change only; a stall is taken) and reads the report descriptor.
// Input reports come from one interrupt IN transfer that is sent again from its completion (at
// DISPATCH_LEVEL) until the input stops or the transfer fails; output reports go as SET_REPORT on
// endpoint 0, synchronously. A collection without report ids sends and receives its reports without the
// id byte.
#include "platform/hid/internal/hid_class.h"
#include "platform/kernel/pool.h"
#include "platform/usb/urb.h"

#include <cstring>

namespace platform::hid {
namespace {

constexpr UCHAR kHidClass = 3;
constexpr UCHAR kHidDescriptorType = 0x21;
constexpr UCHAR kReportDescriptorType = 0x22;
constexpr std::size_t kHidDescriptorBytes = 9; // with one class descriptor
constexpr UCHAR kSetReport = 0x09, kSetIdle = 0x0A;
constexpr USHORT kOutputReport = 2; // report type, the high byte of SET_REPORT's wValue

class UsbTransport final : public Transport {
public:
    UsbTransport() { KeInitializeEvent(&stopped_, NotificationEvent, TRUE); }
    ~UsbTransport() override {
        if (irp_ != nullptr)
            IoFreeIrp(irp_);
    }

    NTSTATUS Identify(HidFdo& fdo) override;
    NTSTATUS StartInput(HidFdo& fdo) override;
    void StopInput(HidFdo& fdo) override;
    NTSTATUS WriteReport(HidFdo& fdo, const UCHAR* report, ULONG length) override;
    bool IsVirtual() const override { return false; }

private:
    NTSTATUS CallSync(HidFdo& fdo, PURB urb);
    NTSTATUS GetDescriptor(HidFdo& fdo, USHORT function, UCHAR type, USHORT index, void* buffer, ULONG length,
                           ULONG* transferred);
    NTSTATUS SelectInterface(HidFdo& fdo, std::vector<UCHAR>& configuration, PUSB_INTERFACE_DESCRIPTOR iface);
    // Sends the input transfer again unless the input stopped (any IRQL up to DISPATCH_LEVEL).
    void Submit();
    static NTSTATUS InputDone(PDEVICE_OBJECT, PIRP irp, PVOID context);

    HidFdo* fdo_ = nullptr;
    UCHAR interface_ = 0;
    USBD_PIPE_HANDLE inPipe_ = nullptr;
    PIRP irp_ = nullptr;
    URB inUrb_{};
    std::vector<UCHAR> inBuffer_; // one input report as it comes over the wire
    std::vector<UCHAR> report_;   // the same with the id byte first (the completion's own)
    std::atomic<bool> running_{false};
    KEVENT stopped_; // signalled while no input transfer is on its way
};

NTSTATUS UsbTransport::CallSync(HidFdo& fdo, PURB urb) {
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, fdo.lower, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(fdo.lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS UsbTransport::GetDescriptor(HidFdo& fdo, USHORT function, UCHAR type, USHORT index, void* buffer,
                                     ULONG length, ULONG* transferred) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), function, type, 0, index,
                                 buffer, nullptr, length, nullptr);
    const NTSTATUS status = CallSync(fdo, &urb);
    *transferred = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return status;
}

NTSTATUS UsbTransport::SelectInterface(HidFdo& fdo, std::vector<UCHAR>& configuration,
                                       PUSB_INTERFACE_DESCRIPTOR iface) {
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {{iface, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (urb == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallSync(fdo, urb);
    if (NT_SUCCESS(status)) {
        const USBD_INTERFACE_INFORMATION* info = list[0].Interface;
        for (ULONG i = 0; i < info->NumberOfPipes && inPipe_ == nullptr; ++i)
            if (info->Pipes[i].PipeType == UsbdPipeTypeInterrupt &&
                (info->Pipes[i].EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0)
                inPipe_ = info->Pipes[i].PipeHandle;
        if (inPipe_ == nullptr)
            status = STATUS_DEVICE_CONFIGURATION_ERROR; // a HID interface has an interrupt IN endpoint
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbTransport::Identify(HidFdo& fdo) {
    fdo_ = &fdo;
    inPipe_ = nullptr;
    USB_DEVICE_DESCRIPTOR device{};
    ULONG got = 0;
    NTSTATUS status = GetDescriptor(fdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE,
                                    0, &device, sizeof device, &got);
    if (NT_SUCCESS(status) && (got != sizeof device || device.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE))
        status = STATUS_DEVICE_DATA_ERROR;
    USB_CONFIGURATION_DESCRIPTOR head{};
    if (NT_SUCCESS(status))
        status = GetDescriptor(fdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, &head, sizeof head, &got);
    if (NT_SUCCESS(status) && (got != sizeof head || head.wTotalLength < sizeof head))
        status = STATUS_DEVICE_DATA_ERROR;
    std::vector<UCHAR> configuration;
    if (NT_SUCCESS(status)) {
        configuration.resize(head.wTotalLength);
        status =
            GetDescriptor(fdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                          configuration.data(), head.wTotalLength, &got);
        if (NT_SUCCESS(status) && got != head.wTotalLength)
            status = STATUS_DEVICE_DATA_ERROR;
    }

    // The first HID interface, and the HID descriptor between it and its endpoints.
    PUSB_INTERFACE_DESCRIPTOR iface = nullptr;
    USHORT reportLength = 0;
    if (NT_SUCCESS(status)) {
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
        iface = USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, kHidClass, -1, -1);
        PUCHAR after = iface != nullptr ? reinterpret_cast<PUCHAR>(iface) + iface->bLength : nullptr;
        auto* hid = after != nullptr ? reinterpret_cast<const UCHAR*>(USBD_ParseDescriptors(
                                           config, head.wTotalLength, after, kHidDescriptorType))
                                     : nullptr;
        auto* next = after != nullptr ? reinterpret_cast<const UCHAR*>(USBD_ParseDescriptors(
                                            config, head.wTotalLength, after, USB_INTERFACE_DESCRIPTOR_TYPE))
                                      : nullptr;
        if (hid == nullptr || (next != nullptr && hid > next) || hid[0] < kHidDescriptorBytes ||
            hid + kHidDescriptorBytes > configuration.data() + configuration.size() ||
            hid[6] != kReportDescriptorType)
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        else
            reportLength = static_cast<USHORT>(hid[7] | (hid[8] << 8));
    }
    if (NT_SUCCESS(status)) {
        interface_ = iface->bInterfaceNumber;
        status = SelectInterface(fdo, configuration, iface);
    }
    if (NT_SUCCESS(status)) {
        URB idle{};
        UsbBuildVendorRequest(&idle, URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT, 0,
                              kSetIdle, 0, interface_, nullptr, nullptr, 0, nullptr);
        CallSync(fdo, &idle); // a device that does not idle stalls it
        fdo.reportDescriptor.assign(reportLength, 0);
        status = GetDescriptor(fdo, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, kReportDescriptorType,
                               interface_, fdo.reportDescriptor.data(), reportLength, &got);
        if (NT_SUCCESS(status) && got != reportLength)
            status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        fdo.vendorId = device.idVendor;
        fdo.productId = device.idProduct;
        fdo.version = device.bcdDevice;
    }
    return status;
}

NTSTATUS UsbTransport::StartInput(HidFdo& fdo) {
    const ULONG wire = fdo.caps.InputReportByteLength - (fdo.reportIds ? 0 : 1);
    if (fdo.caps.InputReportByteLength == 0)
        return STATUS_SUCCESS; // a collection without input reports
    if (irp_ == nullptr)
        irp_ = IoAllocateIrp(fdo.lower->StackSize, FALSE);
    if (irp_ == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    inBuffer_.assign(wire, 0);
    report_.assign(fdo.caps.InputReportByteLength, 0);
    KeClearEvent(&stopped_);
    running_.store(true);
    Submit();
    return STATUS_SUCCESS;
}

void UsbTransport::Submit() {
    IoReuseIrp(irp_, STATUS_PENDING);
    // Checked after the reuse, which clears a cancel the stop may have made before.
    if (!running_.load()) {
        KeSetEvent(&stopped_, IO_NO_INCREMENT, FALSE);
        return;
    }
    UsbBuildInterruptOrBulkTransferRequest(&inUrb_, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), inPipe_,
                                           inBuffer_.data(), nullptr, static_cast<ULONG>(inBuffer_.size()),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &inUrb_;
    IoSetCompletionRoutine(irp_, InputDone, this, TRUE, TRUE, TRUE);
    IoCallDriver(fdo_->lower, irp_);
}

// <= DISPATCH_LEVEL: the bus's IN completion.
NTSTATUS UsbTransport::InputDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<UsbTransport*>(context);
    if (NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(t->inUrb_.UrbHeader.Status)) {
        const ULONG got = t->inUrb_.UrbBulkOrInterruptTransfer.TransferBufferLength;
        const ULONG at = t->fdo_->reportIds ? 0 : 1; // the id byte 0 first when reports are not numbered
        std::fill(t->report_.begin(), t->report_.end(), 0);
        std::memcpy(t->report_.data() + at, t->inBuffer_.data(),
                    std::min<std::size_t>(got, t->report_.size() - at));
        if (got > 0)
            DeliverInputReport(*t->fdo_, t->report_.data(), static_cast<ULONG>(t->report_.size()));
        t->Submit();
    } else {
        KeSetEvent(&t->stopped_, IO_NO_INCREMENT, FALSE); // cancelled, or the device went
    }
    return STATUS_MORE_PROCESSING_REQUIRED; // the request is the transport's
}

void UsbTransport::StopInput(HidFdo&) {
    running_.store(false);
    if (irp_ != nullptr)
        IoCancelIrp(irp_);
    KeWaitForSingleObject(&stopped_, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS UsbTransport::WriteReport(HidFdo& fdo, const UCHAR* report, ULONG length) {
    // Without report ids the id byte must be 0 and is not sent.
    const ULONG skip = fdo.reportIds ? 0 : 1;
    if (!fdo.reportIds && report[0] != 0)
        return STATUS_INVALID_PARAMETER;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, kSetReport,
                          static_cast<USHORT>(kOutputReport << 8 | report[0]), interface_,
                          const_cast<UCHAR*>(report + skip), nullptr, length - skip, nullptr);
    return CallSync(fdo, &urb);
}

} // namespace

std::unique_ptr<Transport> MakeUsbTransport() {
    return std::make_unique<UsbTransport>();
}

} // namespace platform::hid
