// CHidApp: the panel's channel to the device's HID interface, over which it writes the device's
// registers (levels and mutes; common/hid_report.h holds the report layout). It finds the interface by
// vendor and product id among the present HID interfaces, opens a write handle and an overlapped read
// handle, and writes one output report per register. Only the panel's window thread uses it; every
// write is synchronous.
//
// States: closed (no handles, isOpen 0) and open (write and read handles). open leads to open; a
// failed write or read and close lead back. probe never changes the state.
//
// The read half (readReport, transaction, query, sendReset, setConfigWords) speaks the device's
// answered requests; the panel itself only writes.
#pragma once

#include "panel/app/process_heap_object.h"
#include "platform/win32/windows.h"

#include <cstdint>

// A message as sendCommand takes it: magic 0x12 0x34, register, 0x00, payload length n, then the n
// payload bytes; the buffer holds 22 bytes, the rest zero.
struct HidCommandMessage {
    std::uint8_t bytes[22];
};

// The object lives on the process heap: its OVERLAPPED record is handed to the kernel.
class CHidApp : public ProcessHeapObject {
public:
    static constexpr int kDevicePathUnits = 256;

    CHidApp();
    virtual ~CHidApp();
    CHidApp(const CHidApp&) = delete;
    CHidApp& operator=(const CHidApp&) = delete;

    // Whether a present HID interface has these ids; leaves nothing open.
    bool probe(std::uint16_t vendorId, std::uint16_t productId);
    // Finds the interface with these ids and opens its write and read handles: true when open (at once
    // when already open). Interfaces that cannot be opened for the query or do not answer the attributes
    // request are passed over.
    bool open(std::uint16_t vendorId, std::uint16_t productId);
    void close();
    // Closes the read, write and query handles, in this order, each when it is valid.
    void closeHandles();
    int isOpen() const { return m_opened; }
    void setOpen(int value) { m_opened = value; }
    // The input and output report lengths; 0 and 0 without a valid write handle.
    void getReportLengths(std::uint16_t* inputLength, std::uint16_t* outputLength) const;

    // Builds the output report of message (command 0x80 at offset 22) and writes it: true when bytes
    // were written.
    bool sendCommand(const HidCommandMessage& message);
    // Writes OutputReportByteLength bytes of report synchronously: the bytes written, 0 on failure (which
    // closes the channel) or without a write handle (which changes nothing).
    DWORD writeReport(const std::uint8_t* report);

    // ---- the read half ---------------------------------------------------------------------------
    // Reads one input report into buffer (at least reportBufferBytes()), waiting up to 32 ms: the byte
    // count (18 when the read stored none), 0 on a time-out (the read is cancelled) or without a read
    // handle; a failed wait closes the channel.
    DWORD readReport(std::uint8_t* buffer);
    // A register request the device answers: the message with five extra bytes at offsets 23..27 and
    // command 0x81. True when an answer came within three reads; a read request's answer payload is then
    // copied into the message's payload and extra[1] takes the answer's sequence number. Otherwise the
    // device is reset and the answer is false.
    bool transaction(HidCommandMessage& message, std::uint8_t extra[5]);
    // A query (command 0x01 with the extra bytes), written when send; then one input report is read and
    // extra[1] takes its byte 1. Always true.
    bool query(std::uint8_t extra[5], bool send);
    // Writes a report of zeros with the reset marker: the device drops its unread answers.
    bool sendReset();
    void setConfigWords(std::uint32_t first, std::uint32_t second, std::uint32_t third);
    // Whether a device-change record names the opened interface: device type 5 (a device interface) at
    // offset 4 and the UTF-16 name from offset 28 equal to the device path.
    bool matchesNotification(const void* record) const;
    void getHidGuid(GUID* guid) const;
    const WCHAR* devicePath() const { return m_devicePath; }

    // Bytes of a report buffer: at least 32, at least the longer report.
    DWORD reportBufferBytes() const;

private:
    // Walks the present interfaces for the ids. With openIt, the matching interface is opened; without,
    // only found. True when found (probe) or open (open).
    bool search(std::uint16_t vendorId, std::uint16_t productId, bool openIt);
    bool openFound(const WCHAR* path);
    static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    // A zeroed report buffer on the process heap (HeapFree it), or null.
    std::uint8_t* newReport() const;
    bool writeZeroReport(std::uint32_t markerAt, std::uint8_t marker);

    int m_opened = 0;
    HANDLE m_hEvent = nullptr; // manual reset, for the overlapped reads
    HANDLE m_hQuery = nullptr; // the interface being examined (access 0)
    HANDLE m_hWrite = nullptr;
    HANDLE m_hRead = nullptr; // overlapped
    GUID m_hidGuid{};
    OVERLAPPED m_overlapped{};
    HIDD_ATTRIBUTES m_attributes{};
    WCHAR m_devicePath[kDevicePathUnits] = {};
    HIDP_CAPS m_caps{};
    std::uint32_t m_configWords[3] = {};
};
