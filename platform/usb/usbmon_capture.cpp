// Writes the bus's traffic as a pcap file with usbmon records (see usbmon_capture.h for the layout).
// Called by the host controller with its lock held, so records appear in bus order.
#include "platform/usb/internal/usbmon_capture.h"

#include "platform/usb/urb.h"

#include <algorithm>

namespace platform::usb {

namespace {

// Encodes USB transfer events as bytes and appends them to a pcap file. The Put helpers write each
// field low byte first at a fixed width, so the order of their calls is the file layout.
// UsbmonWriter::open truncates the file and writes the 24-byte file header, after which each write
// encodes one event and passes the whole record to fwrite. A null file_ means no capture is open,
// and write then does nothing.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The cast keeps the two's complement bits: -32 goes out as E0 FF FF FF.
void PutSigned32(std::vector<std::uint8_t>& out, std::int32_t v) {
    Put32(out, static_cast<std::uint32_t>(v));
}

} // namespace

// Starts from the general I/O error, so a failure code with no branch of its own is still reported
// as a failure.
std::int32_t UsbmonStatus(std::int32_t usbdStatus) {
    std::int32_t status = kUsbmonIoError;
    if (USBD_SUCCESS(usbdStatus))
        status = 0;
    else if (usbdStatus == USBD_STATUS_STALL_PID)
        status = kUsbmonStall;
    else if (usbdStatus == USBD_STATUS_DEV_NOT_RESPONDING)
        status = kUsbmonNoResponse;
    else if (usbdStatus == USBD_STATUS_CANCELED)
        status = kUsbmonUnlinked;
    else if (usbdStatus == USBD_STATUS_DEVICE_GONE)
        status = kUsbmonShutdown;
    else if (usbdStatus == USBD_STATUS_INVALID_PARAMETER || usbdStatus == USBD_STATUS_INVALID_PIPE_HANDLE ||
             usbdStatus == USBD_STATUS_INVALID_URB_FUNCTION || usbdStatus == USBD_STATUS_BAD_START_FRAME)
        status = kUsbmonInvalid;
    else if (usbdStatus == USBD_STATUS_ISOCH_REQUEST_FAILED)
        status = kUsbmonPartialIso;
    return status;
}

std::vector<std::uint8_t> EncodePcapFileHeader() {
    std::vector<std::uint8_t> out;
    Put32(out, kPcapMagic);
    Put16(out, 2); // version 2.4
    Put16(out, 4);
    Put32(out, 0); // time zone offset
    Put32(out, 0); // timestamp accuracy
    Put32(out, kPcapSnapLength);
    Put32(out, kLinkTypeUsbLinuxMmapped);
    return out;
}

std::vector<std::uint8_t> EncodeUsbmonRecord(const UsbmonEvent& e) {
    const auto ndesc = static_cast<std::uint32_t>(e.packets.size());
    // Must equal the bytes put below: 64 for the usbmon header and 16 for each packet descriptor.
    // The 16-byte pcap record header is not part of it.
    const std::uint32_t head = kUsbmonHeaderBytes + ndesc * kUsbmonIsoDescriptorBytes;
    // The subtraction is unsigned; without the test, a head above the snap length would wrap to a
    // huge room.
    const std::uint32_t room = kPcapSnapLength > head ? kPcapSnapLength - head : 0;
    // Data is kept only when dataFlag is 0 and there is a buffer, and is cut so that head plus
    // data fits the snap length.
    const std::uint32_t captured = e.dataFlag == 0 && e.data != nullptr ? std::min(e.dataLength, room) : 0u;
    const std::uint64_t seconds = e.timeUs / 1000000;
    const auto micros = static_cast<std::uint32_t>(e.timeUs % 1000000);

    std::vector<std::uint8_t> out;
    out.reserve(16 + head + captured);
    // pcap record header
    Put32(out, static_cast<std::uint32_t>(seconds));
    Put32(out, micros);
    Put32(out, head + captured);
    // The original length, which may exceed the stored one. With head 64, e.length 512 and 100
    // bytes captured, the record stores 164 and reports 576. The max keeps it from falling below
    // the stored length.
    Put32(out, head + (e.dataFlag == 0 ? std::max(captured, e.length) : captured));

    // usbmon header (64 bytes)
    Put64(out, e.id);
    out.push_back(static_cast<std::uint8_t>(e.type));
    out.push_back(e.xferType);
    out.push_back(e.epnum);
    out.push_back(e.devnum);
    Put16(out, e.busnum);
    // Zero means that setup bytes are present.
    out.push_back(e.hasSetup ? 0 : kUsbmonNoSetup);
    out.push_back(e.dataFlag);
    // The same time as in the record header, here with the seconds in full 64 bits.
    Put64(out, seconds);
    PutSigned32(out, static_cast<std::int32_t>(micros));
    PutSigned32(out, e.status);
    Put32(out, e.length);
    Put32(out, captured);
    // Each branch puts exactly 8 bytes, so the fields after it stay at the same offset for every
    // transfer type.
    if (e.hasSetup) {
        out.insert(out.end(), e.setup, e.setup + 8);
    } else if (e.xferType == kUsbmonIso) {
        PutSigned32(out, e.errorCount);
        PutSigned32(out, e.numberOfPackets);
    } else {
        Put64(out, 0);
    }
    PutSigned32(out, e.interval);
    PutSigned32(out, e.startFrame);
    Put32(out, e.xferFlags);
    Put32(out, ndesc);

    for (const UsbmonIsoDescriptor& d : e.packets) {
        PutSigned32(out, d.status);
        Put32(out, d.offset);
        Put32(out, d.length);
        // Padding that fills the descriptor to 16 bytes.
        Put32(out, 0);
    }
    if (captured > 0)
        out.insert(out.end(), e.data, e.data + captured);
    return out;
}

bool UsbmonWriter::open(const std::string& path) {
    // Lets a writer be opened again without leaking the earlier file.
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ != nullptr) {
        const std::vector<std::uint8_t> header = EncodePcapFileHeader();
        // A short header closes the file again, which makes open answer false.
        if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
            close();
    }
    return file_ != nullptr;
}

void UsbmonWriter::close() {
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
}

void UsbmonWriter::write(const UsbmonEvent& event) {
    if (file_ != nullptr) {
        const std::vector<std::uint8_t> record = EncodeUsbmonRecord(event);
        std::fwrite(record.data(), 1, record.size(), file_);
    }
}

} // namespace platform::usb
