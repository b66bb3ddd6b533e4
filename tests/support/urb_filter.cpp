/*
 * Attaches a filter device above a given device and holds back one URB that an armed predicate
 * picks; other requests go straight down. The held IRP stays pending until release() completes it
 * with the caller's status, which has to happen before the filter is destroyed.
 */
#include "tests/support/urb_filter.h"

#include "platform/kernel/ke.h"
#include "platform/sim/io.h"

#include <gtest/gtest.h>

namespace veska::test {

NTSTATUS UrbFilter::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* filter = *static_cast<UrbFilter**>(device->DeviceExtension);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        const auto* urb = static_cast<const URB*>(location->Parameters.Others.Argument1);
        Predicate which = filter->armed_.load();
        // The exchange disarms the filter as it matches, so of two matching requests racing here
        // only one is held and the other passes down.
        if (urb != nullptr && which != nullptr && which(*urb) &&
            filter->armed_.compare_exchange_strong(which, nullptr)) {
            // Marked pending before held_ publishes the IRP, since release() on another thread may
            // complete it at once.
            IoMarkIrpPending(irp);
            filter->held_.store(irp);
            return STATUS_PENDING;
        }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(filter->lower_, irp);
}

UrbFilter::UrbFilter(const std::string& name, PDEVICE_OBJECT below) : below_(below) {
    driver_ = sim::io::loadDriver(name, [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
            dispatch = Dispatch;
        return STATUS_SUCCESS;
    });
    // The extension holds just a pointer back to this object, stored before attaching so Dispatch
    // finds it on the first request.
    device_ = sim::io::createDevice(driver_, sizeof(UrbFilter*));
    *static_cast<UrbFilter**>(device_->DeviceExtension) = this;
    lower_ = IoAttachDeviceToDeviceStack(device_, below);
}

UrbFilter::~UrbFilter() {
    EXPECT_EQ(held_.load(), nullptr) << "a held request was never released";
    IoDetachDevice(below_);
    IoDeleteDevice(device_);
    sim::io::unloadDriver(driver_);
}

void UrbFilter::release(NTSTATUS status) {
    PIRP irp = held_.exchange(nullptr);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = status;
    // Completion routines above the filter thus run at DISPATCH_LEVEL, as when a DPC completes the
    // request.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

bool UrbFilter::IsoIn(const URB& urb) {
    return urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
           (urb.UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
}

bool UrbFilter::Unconfigure(const URB& urb) {
    return urb.UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
           urb.UrbSelectConfiguration.ConfigurationDescriptor == nullptr;
}

} // namespace veska::test
