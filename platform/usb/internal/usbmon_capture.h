// Platform-internal: a capture file of the simulated bus's traffic in the pcap format with the Linux
// usbmon link type (220, "USB with padded Linux header"), so that standard USB analyzers read it.
//
// Layout, all little-endian:
//   file header   24 bytes: magic 0xa1b2c3d4, version 2.4, zone 0, sigfigs 0, snaplen, link type 220
//   per event     16-byte record header (ts_sec, ts_usec, captured length, original length), then
//                 the 64-byte usbmon header, then (isochronous only) ndesc 16-byte packet descriptors
//                 {status, offset, length, pad}, then len_cap data bytes.
// One submission ('S') and one completion ('C') event per transfer; both carry the same id.
// Not for system code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::usb {

inline constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;
inline constexpr std::uint32_t kPcapSnapLength = 262144; // bytes per record kept at most
inline constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kUsbmonHeaderBytes = 64;
inline constexpr std::size_t kUsbmonIsoDescriptorBytes = 16;

// usbmon transfer types.
inline constexpr std::uint8_t kUsbmonIso = 0;
inline constexpr std::uint8_t kUsbmonInterrupt = 1;
inline constexpr std::uint8_t kUsbmonControl = 2;
inline constexpr std::uint8_t kUsbmonBulk = 3;

// usbmon flag values: 0 when the setup bytes / data follow, else a marker.
inline constexpr std::uint8_t kUsbmonNoSetup = '-';
inline constexpr std::uint8_t kUsbmonDataIncoming = '<'; // IN submission: data comes at completion
inline constexpr std::uint8_t kUsbmonDataOutgoing = '>'; // OUT completion: data went at submission

// Status values the analyzers decode (negative errno of the Linux USB core).
inline constexpr std::int32_t kUsbmonInProgress = -115; // submission
inline constexpr std::int32_t kUsbmonStall = -32;       // -EPIPE
inline constexpr std::int32_t kUsbmonNoResponse = -71;  // -EPROTO
inline constexpr std::int32_t kUsbmonUnlinked = -104;   // -ECONNRESET: cancelled
inline constexpr std::int32_t kUsbmonShutdown = -108;   // -ESHUTDOWN: device gone
inline constexpr std::int32_t kUsbmonInvalid = -22;     // -EINVAL
inline constexpr std::int32_t kUsbmonPartialIso = -18;  // -EXDEV: isochronous transfer failed
inline constexpr std::int32_t kUsbmonIoError = -5;      // -EIO: anything else

// URB transfer flags of the Linux USB core, as usbmon reports them.
inline constexpr std::uint32_t kUsbmonShortNotOk = 0x0001;
inline constexpr std::uint32_t kUsbmonIsoAsap = 0x0002;
inline constexpr std::uint32_t kUsbmonDirIn = 0x0200;

struct UsbmonIsoDescriptor {
    std::int32_t status;
    std::uint32_t offset;
    std::uint32_t length;
};

struct UsbmonEvent {
    std::uint64_t id = 0; // the same for a transfer's submission and completion
    char type = 'S';      // 'S' submission, 'C' completion
    std::uint8_t xferType = kUsbmonControl;
    std::uint8_t epnum = 0;  // endpoint number, bit 7 = IN
    std::uint8_t devnum = 0; // device address
    std::uint16_t busnum = 1;
    bool hasSetup = false; // control submissions carry the 8 setup bytes
    std::uint8_t setup[8] = {};
    std::uint8_t dataFlag =
        0; // kUsbmonDataIncoming (IN submission), kUsbmonDataOutgoing (OUT completion), else 0
    std::uint64_t timeUs = 0; // machine clock
    std::int32_t status = 0;
    std::uint32_t length = 0; // bytes of the transfer (requested at submission, actual at completion)
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0; // bytes of data in the record (len_cap)
    std::int32_t errorCount = 0;  // isochronous
    std::int32_t numberOfPackets = 0;
    std::int32_t interval = 0;
    std::int32_t startFrame = 0;
    std::uint32_t xferFlags = 0;
    std::vector<UsbmonIsoDescriptor> packets; // isochronous packet descriptors written (ndesc)
};

// Maps a USBD status of a transfer or packet to the status usbmon reports.
std::int32_t UsbmonStatus(std::int32_t usbdStatus);

// Serialises one event: the 16-byte record header, the usbmon header, descriptors and data.
std::vector<std::uint8_t> EncodeUsbmonRecord(const UsbmonEvent& event);
// The 24-byte file header.
std::vector<std::uint8_t> EncodePcapFileHeader();

class UsbmonWriter {
public:
    UsbmonWriter() = default;
    ~UsbmonWriter() { close(); }
    UsbmonWriter(const UsbmonWriter&) = delete;
    UsbmonWriter& operator=(const UsbmonWriter&) = delete;

    // Creates (or truncates) the file and writes its header; false when it cannot be written.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return file_ != nullptr; }
    void write(const UsbmonEvent& event);

private:
    std::FILE* file_ = nullptr;
};

} // namespace platform::usb
