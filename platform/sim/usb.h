// Control API of the simulated USB host controller, for the rig and tests: plugging a device model
// into a port of the root hub (which creates the device's physical device object), unplugging it,
// fault injection, observation of what the bus carried, and a usbmon capture of the traffic.
//
// Ports are numbered from 1. A device model is not owned: it must stay alive until it is unplugged
// (after unplug the bus never touches it again). All calls are made at PASSIVE_LEVEL from the test or
// rig thread.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/sim/usb_device.h"
#include "platform/usb/internal/bus_records.h"
#include "platform/usb/urb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::usb {

inline constexpr unsigned kPortCount = platform::usb::kPortCount; // ports of the root hub, 1..kPortCount

// Plugs the device into the port and creates its physical device object (StackSize 1), on which a
// function driver attaches its device with IoAttachDeviceToDeviceStack. Null when the port is out of
// range or taken. The device starts unconfigured, frame 0 of its own count is the next frame.
PDEVICE_OBJECT plug(UsbDeviceModel& device, unsigned port = 1);
// The physical device object of the device on the port, or null.
PDEVICE_OBJECT physicalDevice(unsigned port = 1);
// Surprise removal: every pending and every later URB of that device fails (IRP status
// STATUS_DEVICE_NOT_CONNECTED, URB status USBD_STATUS_DEVICE_GONE). The physical device object stays
// until Plug and Play removes it after the unplug (or the machine shuts down), whatever removals came
// before; the port is free at once.
void unplug(unsigned port = 1);

// The last frame the bus has run (1 ms frames numbered by the machine clock's milliseconds). An ASAP
// URB submitted now starts at the frame after it, unless its pipe has URBs queued.
std::uint64_t currentFrame();

// ---- fault injection -------------------------------------------------------------------------------

// How the next isochronous URB of an endpoint completes (see platform::usb::IsoFault).
using IsoFault = platform::usb::IsoFault;
// Queues a fault for the next URB to complete on the endpoint (address with bit 7 for IN); several
// calls apply to successive URBs.
void injectIsoFault(std::uint8_t endpoint, const IsoFault& fault, unsigned port = 1);

// Fails the next control URB of this URB function (URB_FUNCTION_...) without sending it to the device.
using ControlFault = platform::usb::ControlFault;
void failNextControl(std::uint16_t urbFunction, const ControlFault& fault = {}, unsigned port = 1);

// Control URBs complete inside IoCallDriver (false, the default) or answer STATUS_PENDING and complete
// from a DPC (true).
void setAsyncControl(bool async, unsigned port = 1);

// The next `count` isochronous URBs of the device fail inside IoCallDriver (IRP
// STATUS_DEVICE_NOT_CONNECTED, URB USBD_STATUS_DEVICE_GONE, the completion routine called before
// IoCallDriver returns), as a hub answers for a device it has just lost; 0 ends it (later URBs queue on
// their pipes again).
void failIsoInline(unsigned count, unsigned port = 1);

void clearFaults(unsigned port = 1);

// The device-state table (indexed by SYSTEM_POWER_STATE) that the bus reports in the device's
// capabilities from now on; empty (the default): the bus reports none and leaves the record as sent.
void setDeviceStates(const std::vector<DEVICE_POWER_STATE>& states, unsigned port = 1);

// ---- observation -------------------------------------------------------------------------------------

// One control transfer as the device saw it.
using ControlRecord = platform::usb::ControlRecord;
std::vector<ControlRecord> controlLog(unsigned port = 1);
void clearControlLog(unsigned port = 1);

// The configuration value the bus selected (0: unconfigured) and an interface's alternate setting (-1:
// the interface is not part of the selected configuration).
int configurationValue(unsigned port = 1);
int alternateSetting(std::uint8_t interfaceNumber, unsigned port = 1);

// The open pipes as the bus sees them.
struct PipeView {
    std::uint8_t endpoint;
    std::uint8_t interfaceNumber;
    std::uint8_t alternateSetting;
    const void* handle;
    std::uint16_t maximumPacketSize;
};
std::vector<PipeView> pipes(unsigned port = 1);

// Every HID output report that crossed the bus to the device (SET_REPORT on endpoint 0), oldest first,
// with its time and what it means in the VESKA-2's register protocol (common/hid_report.h).
struct OutputReport {
    std::uint64_t timeUs; // machine time of the transfer
    std::uint64_t frame;  // the bus frame it crossed in
    std::uint8_t interfaceNumber;
    std::vector<std::uint8_t> report; // as the host's buffer holds it: the report id, then the bytes sent
    bool delivered;                   // the device took it (it did not stall and was not gone)
    // A register write: magic 0x12 0x34, register, 0x00, length 1, value, 0x80 at offset 22.
    bool registerWrite;
    bool onlyThoseBytes; // every other byte of the report is 0
    std::uint8_t reg;    // bytes 3 and 6, whatever the report is
    std::uint8_t value;
};
std::vector<OutputReport> outputReports(unsigned port = 1);
void clearOutputReports(unsigned port = 1);

// Isochronous URBs queued on the endpoint's pipe and not yet completed, oldest first.
std::size_t queueDepth(std::uint8_t endpoint, unsigned port = 1);
std::vector<PIRP> inFlightIrps(std::uint8_t endpoint, unsigned port = 1);

using IsoCounters = platform::usb::IsoCounters;
IsoCounters isoCounters(std::uint8_t endpoint, unsigned port = 1);

// ---- capture -----------------------------------------------------------------------------------------

// Records every transfer from now on into a pcap file (Linux usbmon link type). False when the file
// cannot be created. A running capture is closed first.
bool startCapture(const std::string& path);
void stopCapture();

} // namespace sim::usb
