// Control API of the HID class driver, for the rig and tests: the HID collections that are started
// (each a device interface of GUID_DEVINTERFACE_HID that user mode finds and opens), faults injected
// into one of them, and virtual HID devices with ids and report lengths of the test's choosing. The
// VESKA-2's own collection comes from its USB HID interface once its driver configured it; what it
// writes crosses the bus (sim::usb::outputReports).
//
// Paths are the device interface paths user mode opens ("\\?\..."), compared without regard to case.
// Every call is made at PASSIVE_LEVEL from a test or rig thread while a machine runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::hid {

struct Collection {
    std::string path;         // as SetupDiGetDeviceInterfaceDetail answers it
    std::string instancePath; // of the device node that holds the collection
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t version;
    std::uint16_t inputReportBytes; // HidP_GetCaps's lengths: with the report id byte
    std::uint16_t outputReportBytes;
    bool virtualDevice;
};
// The started collections, in the order they started.
std::vector<Collection> collections();
// The first started collection with these ids; an empty path when there is none.
Collection find(std::uint16_t vendorId, std::uint16_t productId);

// Faults of one collection. They hold
// until changed, or until the collection stops.
struct Faults {
    bool queryOpenFails = false; // CreateFile with access 0 fails (ERROR_ACCESS_DENIED)
    bool attributesFail = false; // HidD_GetAttributes fails
    bool writeOpenFails = false; // CreateFile with GENERIC_WRITE fails (ERROR_ACCESS_DENIED)
    bool readOpenFails = false;  // CreateFile with GENERIC_READ fails (ERROR_ACCESS_DENIED)
    bool writesFail = false;     // every WriteFile of a report fails (ERROR_GEN_FAILURE)
};
// False when no started collection has the path.
bool setFaults(const std::string& path, const Faults& faults);

// ---- virtual HID devices -------------------------------------------------------------------------
struct VirtualDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t version = 0x0100;
    std::uint32_t inputReportBytes = 32; // the reports' bytes, without the id byte (none: 0)
    std::uint32_t outputReportBytes = 32;
};
// Adds the device to the machine and waits until its collection has started; answers the collection's
// path ("" when it did not start).
std::string addDevice(const VirtualDevice& device);
// The device leaves (surprise removal; Plug and Play removes it once its collection's files are closed).
// Waits until Plug and Play is done with what it can do now. False for a path no virtual device has.
bool removeDevice(const std::string& path);
// Every output report the class driver wrote to the device, oldest first: the report id byte, then
// the report, with the machine time.
struct Report {
    std::uint64_t timeUs;
    std::vector<std::uint8_t> bytes;
};
std::vector<Report> outputReports(const std::string& path);
// An input report from the device (its bytes without the id byte): every open with read access gets
// it. False when the device has left, its collection is not started, or the length is not the input
// report's.
bool sendInputReport(const std::string& path, const std::vector<std::uint8_t>& report);

} // namespace sim::hid
