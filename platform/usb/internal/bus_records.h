// Platform-internal: what the simulated bus keeps per device for the test-control API (sim::usb): the
// faults queued for its next transfers and what it observed (the control log, the HID output reports,
// the isochronous counters).
// Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/usb/internal/device_model.h"
#include "platform/usb/urb.h"

#include <cstdint>
#include <vector>

namespace platform::usb {

inline constexpr unsigned kPortCount = 4; // ports of the root hub, 1..kPortCount

// How the next isochronous URB of an endpoint completes. Its packets are still exchanged with the device;
// each status given (non-zero) replaces the one the bus would report, the others stay as they are.
// ErrorCount counts the packets whose status is an error.
//
// Without a fault, a URB completes with STATUS_SUCCESS / USBD_STATUS_SUCCESS unless every one of its
// packets failed at the device: then STATUS_UNSUCCESSFUL / USBD_STATUS_ISOCH_REQUEST_FAILED.
struct IsoFault {
    NTSTATUS irpStatus = STATUS_SUCCESS;         // the IRP's IoStatus.Status (e.g. STATUS_UNSUCCESSFUL)
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS; // the URB header's Status (e.g. USBD_STATUS_DEVICE_GONE)
    USBD_STATUS packetStatus =
        USBD_STATUS_SUCCESS; // the packets' Status (e.g. USBD_STATUS_DEV_NOT_RESPONDING)
    int packet = -1;         // the packet that gets packetStatus; -1: every packet
};

// Fails the next control URB of a URB function without sending it to the device.
struct ControlFault {
    USBD_STATUS urbStatus = USBD_STATUS_STALL_PID;
    NTSTATUS irpStatus = STATUS_UNSUCCESSFUL;
};

// One control transfer as the device saw it.
struct ControlRecord {
    SetupPacket setup;
    std::vector<std::uint8_t> data; // OUT: the bytes sent; IN: the bytes answered
    ControlResult result;
    USBD_STATUS urbStatus;
    std::uint64_t frame;
};

// A HID output report as it crossed the bus (SET_REPORT on endpoint 0).
struct OutputReportRecord {
    std::uint64_t timeUs; // machine clock
    std::uint64_t frame;
    UCHAR interfaceNumber;
    std::vector<UCHAR> report; // the report id (wValue's low byte), then the data stage
    bool delivered;            // the device took it (it did not stall, was not gone)
};

struct IsoCounters {
    std::uint64_t completedUrbs = 0; // completed after their last packet
    std::uint64_t completedPackets = 0;
    std::uint64_t failedPackets = 0; // exchanged with an error status
    std::uint64_t cancelledUrbs = 0;
    std::uint64_t failedUrbs = 0; // refused or failed without being exchanged (gone, invalid)
};

} // namespace platform::usb
