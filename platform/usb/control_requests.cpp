// Control URBs become standard setup packets on the device's endpoint 0: descriptor requests to the
// device, an interface or an endpoint, class requests to an interface or an endpoint, and the
// endpoint-halt clear of a pipe reset. Selection URBs go to configuration.cpp. Every transfer that
// reaches the device is kept in the control log and the capture; HID output reports also in a log of
// their own. Runs with the bus lock held, at the
// caller's IRQL (PASSIVE_LEVEL for synchronous requests, DISPATCH_LEVEL from the control DPC).
#include "platform/usb/internal/host_controller.h"

#include <algorithm>
#include <cstring>

namespace platform::usb {

namespace {

// bmRequestType bits.
constexpr UCHAR kDeviceToHost = 0x80;
// Zero, like kRecipientDevice, so it adds no bits when ORed in: a standard read addressed to the
// device comes to plain 0x80.
constexpr UCHAR kTypeStandard = 0x00;
constexpr UCHAR kTypeClass = 0x20;
constexpr UCHAR kRecipientDevice = 0;
constexpr UCHAR kRecipientInterface = 1;
constexpr UCHAR kRecipientEndpoint = 2;

// Standard requests.
constexpr UCHAR kClearFeature = 1;
constexpr UCHAR kGetDescriptor = 6;
// Feature selector sent in wValue of the clear-feature request that ResetPipe builds.
constexpr USHORT kEndpointHalt = 0;

// HID class: SET_REPORT, and the report type of an output report (the high byte of wValue).
constexpr UCHAR kHidSetReport = 0x09;
constexpr UCHAR kHidOutputReport = 2;

// Writes the 'S' event of a transfer before the device model runs. It shares its id with the 'C'
// event of CaptureComplete, which is how a reader of the capture pairs the two.
void CaptureSubmit(HostController& bus, UsbDevice& dev, std::uint64_t id, const SetupPacket& s,
                   const UCHAR* buffer) {
    if (!bus.capture.isOpen())
        return;
    const bool in = (s.bmRequestType & kDeviceToHost) != 0;
    UsbmonEvent e;
    e.id = id;
    e.type = 'S';
    e.xferType = kUsbmonControl;
    // Control traffic is on endpoint 0, so only the direction bit is left to show.
    e.epnum = in ? 0x80 : 0x00;
    e.devnum = dev.address;
    e.busnum = kBusNumber;
    e.hasSetup = true;
    e.setup[0] = s.bmRequestType;
    e.setup[1] = s.bRequest;
    // The setup packet is stored as it travels on the wire, low byte first: wValue 0x0302 becomes
    // 02 in setup[2] and 03 in setup[3].
    e.setup[2] = static_cast<UCHAR>(s.wValue);
    e.setup[3] = static_cast<UCHAR>(s.wValue >> 8);
    e.setup[4] = static_cast<UCHAR>(s.wIndex);
    e.setup[5] = static_cast<UCHAR>(s.wIndex >> 8);
    e.setup[6] = static_cast<UCHAR>(s.wLength);
    e.setup[7] = static_cast<UCHAR>(s.wLength >> 8);
    // At submission a read has no bytes yet, so it is flagged as incoming with dataLength 0, while
    // length still tells how much was asked for. A write carries its whole data stage here.
    e.dataFlag = in ? kUsbmonDataIncoming : 0;
    e.timeUs = NowMicroseconds();
    e.status = kUsbmonInProgress;
    e.length = s.wLength;
    e.data = buffer;
    e.dataLength = in ? 0 : s.wLength;
    e.xferFlags = in ? kUsbmonDirIn : 0;
    bus.capture.write(e);
}

// Writes the 'C' event once the result is known. No setup bytes are filled in, since the 'S' event
// with the same id has them.
void CaptureComplete(HostController& bus, UsbDevice& dev, std::uint64_t id, const SetupPacket& s,
                     const UCHAR* buffer, ULONG transferred, USBD_STATUS status) {
    if (!bus.capture.isOpen())
        return;
    const bool in = (s.bmRequestType & kDeviceToHost) != 0;
    UsbmonEvent e;
    e.id = id;
    e.type = 'C';
    e.xferType = kUsbmonControl;
    e.epnum = in ? 0x80 : 0x00;
    e.devnum = dev.address;
    e.busnum = kBusNumber;
    // The mirror image of the submit event: a write's bytes were captured there, so only a read
    // attaches data now, and only the bytes that arrived.
    e.dataFlag = in ? 0 : kUsbmonDataOutgoing;
    e.timeUs = NowMicroseconds();
    e.status = UsbmonStatus(status);
    e.length = transferred;
    e.data = buffer;
    e.dataLength = in ? transferred : 0;
    e.xferFlags = in ? kUsbmonDirIn : 0;
    bus.capture.write(e);
}

// What the bus keeps of a control transfer beside its log: the device descriptor (the functions' ids
// come from it) and every HID output report with its time.
void NoteHidTraffic(HostController& bus, UsbDevice& dev, const SetupPacket& s,
                    const std::vector<std::uint8_t>& stage, std::uint32_t actual, USBD_STATUS status) {
    // Three tests single out the device descriptor: the request type, the request code and the
    // descriptor type in the high byte of wValue. The index in the low byte is not looked at.
    const bool deviceDescriptor = s.bmRequestType == (kDeviceToHost | kTypeStandard | kRecipientDevice) &&
                                  s.bRequest == kGetDescriptor &&
                                  (s.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
    // A short read, such as the first 8 of the 18 bytes, leaves the stored copy alone. QueryId in
    // functions.cpp reads vendor, product and revision from it by offset and so needs it complete.
    if (deviceDescriptor && USBD_SUCCESS(status) && actual >= sizeof(USB_DEVICE_DESCRIPTOR))
        dev.deviceDescriptor.assign(stage.begin(), stage.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
    if (s.bmRequestType == (kTypeClass | kRecipientInterface) && s.bRequest == kHidSetReport &&
        (s.wValue >> 8) == kHidOutputReport) {
        // Recorded whether or not the device accepted the report; the delivered field tells the
        // two cases apart.
        OutputReportRecord report;
        report.timeUs = NowMicroseconds();
        report.frame = bus.lastFrame;
        report.interfaceNumber = static_cast<std::uint8_t>(s.wIndex);
        // The low byte of wValue goes in front of the data: wValue 0x0205 with data 11 22 is kept
        // as 05 11 22. An id of 0 is stored as well.
        report.report.push_back(static_cast<std::uint8_t>(s.wValue)); // the report id
        report.report.insert(report.report.end(), stage.begin(), stage.end());
        report.delivered = USBD_SUCCESS(status);
        dev.outputReports.push_back(std::move(report));
    }
}

// A buffer the URB names for its data stage: the transfer buffer (an MDL alone is not offered here).
bool DataBuffer(PVOID buffer, ULONG length, UCHAR** out) {
    *out = static_cast<UCHAR*>(buffer);
    // A null buffer is acceptable only for an empty data stage; ControlTransfer does not touch the
    // buffer when wLength is 0.
    return length == 0 || buffer != nullptr;
}

// Stores the USB status in the URB and derives the IRP status from the same value, so the two
// cannot disagree.
NTSTATUS Finish(PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    return NtStatusOfControl(status);
}

// Turns a descriptor URB into a GET_DESCRIPTOR packet; the three URB functions that lead here
// differ only in the recipient bits.
NTSTATUS GetDescriptor(HostController& bus, UsbDevice& dev, PURB urb, UCHAR recipient) {
    URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    UCHAR* buffer = nullptr;
    // The URB's length is tested first, so the fields behind the header are read only if they
    // exist. The 0xFFFF limit matches the 16-bit wLength: 0x10000 would otherwise be cut to 0.
    if (urb->UrbHeader.Length < sizeof(URB_CONTROL_DESCRIPTOR_REQUEST) || r.TransferBufferLength > 0xFFFF ||
        !DataBuffer(r.TransferBuffer, r.TransferBufferLength, &buffer))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    // wValue holds the descriptor type above the index: string descriptor (type 3) number 2 gives
    // 0x0302. The language id travels in wIndex.
    const SetupPacket setup{static_cast<UCHAR>(kDeviceToHost | kTypeStandard | recipient), kGetDescriptor,
                            static_cast<USHORT>((r.DescriptorType << 8) | r.Index), r.LanguageId,
                            static_cast<USHORT>(r.TransferBufferLength)};
    ULONG transferred = 0;
    // The URB's address serves as the transfer id in the capture.
    const USBD_STATUS status =
        ControlTransfer(bus, dev, reinterpret_cast<std::uintptr_t>(urb), setup, buffer, &transferred);
    // The length field is both input and output: a request for 255 bytes answered with 34 comes
    // back as 34, and a failed one as 0.
    r.TransferBufferLength = transferred;
    return Finish(urb, status);
}

// Passes the caller's request code, value and index through unchanged; only the request type is
// put together here.
NTSTATUS ClassRequest(HostController& bus, UsbDevice& dev, PURB urb, UCHAR recipient) {
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    UCHAR* buffer = nullptr;
    if (urb->UrbHeader.Length < sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST) ||
        r.TransferBufferLength > 0xFFFF || !DataBuffer(r.TransferBuffer, r.TransferBufferLength, &buffer))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // Example: a write to an interface gets request type 0x21, a read from an endpoint 0xA2.
    const SetupPacket setup{static_cast<UCHAR>((in ? kDeviceToHost : 0) | kTypeClass | recipient), r.Request,
                            r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
    ULONG transferred = 0;
    const USBD_STATUS status =
        ControlTransfer(bus, dev, reinterpret_cast<std::uintptr_t>(urb), setup, buffer, &transferred);
    r.TransferBufferLength = transferred;
    return Finish(urb, status);
}

// Clears the halt on the device's side only, with a packet that has no data stage; nothing in the
// Pipe itself is changed here.
NTSTATUS ResetPipe(HostController& bus, UsbDevice& dev, PURB urb) {
    NTSTATUS result = STATUS_SUCCESS;
    // A URB too short to hold a pipe handle is treated like an unknown handle, without reading the
    // field.
    Pipe* pipe = urb->UrbHeader.Length >= sizeof(URB_PIPE_REQUEST)
                     ? FindPipe(dev, urb->UrbPipeRequest.PipeHandle)
                     : nullptr;
    if (pipe == nullptr) {
        result = Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    } else {
        // wIndex names the endpoint to clear. With wLength 0 the null buffer passed below is never
        // dereferenced.
        const SetupPacket setup{static_cast<UCHAR>(kTypeStandard | kRecipientEndpoint), kClearFeature,
                                kEndpointHalt, pipe->endpoint, 0};
        ULONG transferred = 0;
        result = Finish(urb, ControlTransfer(bus, dev, reinterpret_cast<std::uintptr_t>(urb), setup, nullptr,
                                             &transferred));
    }
    return result;
}

} // namespace

NTSTATUS NtStatusOfControl(USBD_STATUS status) {
    // The answer for every failure not named below, among them a stall and a device that does not
    // respond.
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    if (USBD_SUCCESS(status))
        result = STATUS_SUCCESS;
    else if (status == USBD_STATUS_DEVICE_GONE)
        result = STATUS_DEVICE_NOT_CONNECTED;
    else if (status == USBD_STATUS_CANCELED)
        result = STATUS_CANCELLED;
    else if (status == USBD_STATUS_INVALID_PARAMETER || status == USBD_STATUS_INVALID_PIPE_HANDLE ||
             status == USBD_STATUS_INVALID_URB_FUNCTION)
        result = STATUS_INVALID_PARAMETER;
    return result;
}

// Runs one control transfer to its end against the device model. The buffer must hold wLength
// bytes unless wLength is 0, and transferred is set on every path.
USBD_STATUS ControlTransfer(HostController& bus, UsbDevice& dev, std::uint64_t id, const SetupPacket& setup,
                            UCHAR* buffer, ULONG* transferred) {
    *transferred = 0;
    // Leaves before the capture and the log, so a transfer to a device that is gone appears in
    // neither.
    if (dev.gone())
        return USBD_STATUS_DEVICE_GONE;

    const bool in = (setup.bmRequestType & kDeviceToHost) != 0;
    // The device answers into a buffer of its own, so that it can never write past wLength.
    std::vector<std::uint8_t> stage(setup.wLength, 0);
    // The guard keeps memcpy away from the null buffer that an empty data stage may have.
    if (!in && setup.wLength > 0)
        std::memcpy(stage.data(), buffer, setup.wLength);
    CaptureSubmit(bus, dev, id, setup, stage.data());

    std::uint32_t actual = 0;
    const ControlResult result = dev.model->control(setup, stage.data(), &actual);
    // The count reported by the model is capped: 300 for a wLength of 255 counts as 255, which
    // keeps the copies below inside both buffers.
    actual = std::min<std::uint32_t>(actual, setup.wLength);
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (result == ControlResult::Stall)
        status = USBD_STATUS_STALL_PID;
    else if (result == ControlResult::NoResponse)
        status = USBD_STATUS_DEV_NOT_RESPONDING;
    // A failed transfer moves no data, whatever the model reported, so the caller's buffer stays
    // as it was.
    if (!USBD_SUCCESS(status))
        actual = 0;
    if (in && actual > 0)
        std::memcpy(buffer, stage.data(), actual);
    *transferred = actual;
    CaptureComplete(bus, dev, id, setup, stage.data(), actual, status);

    ControlRecord record{setup, {}, result, status, bus.lastFrame};
    // A write is logged in full even when it fails; a read only as far as it was answered. A
    // stalled 8-byte write logs 8 bytes, a stalled read none.
    const std::uint32_t logged = in ? actual : setup.wLength;
    record.data.assign(stage.begin(), stage.begin() + logged);
    dev.controlLog.push_back(std::move(record));
    // Reads from the stage because the record has just been moved into the log.
    NoteHidTraffic(bus, dev, setup, stage, actual, status);
    return status;
}

// Carries out one control URB and returns the status for its IRP. Completing the IRP is left to
// the caller, which first has to release the bus lock.
NTSTATUS ExecuteControlUrb(HostController& bus, UsbDevice& dev, PURB urb) {
    const USHORT function = urb->UrbHeader.Function;
    auto fault = dev.controlFaults.find(function);
    // Prepared results are queued per URB function and each is used once, so two entries answer
    // the next two URBs of that function. They take precedence even over a device that is gone,
    // and the request never reaches the device.
    if (fault != dev.controlFaults.end() && !fault->second.empty()) {
        const ControlFault f = fault->second.front();
        fault->second.pop_front();
        urb->UrbHeader.Status = f.urbStatus;
        return f.irpStatus;
    }
    if (dev.gone())
        return Finish(urb, USBD_STATUS_DEVICE_GONE);

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = SelectConfiguration(bus, dev, urb);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        status = SelectInterface(bus, dev, urb);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        status = GetDescriptor(bus, dev, urb, kRecipientDevice);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        status = GetDescriptor(bus, dev, urb, kRecipientInterface);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        status = GetDescriptor(bus, dev, urb, kRecipientEndpoint);
        break;
    case URB_FUNCTION_CLASS_INTERFACE:
        status = ClassRequest(bus, dev, urb, kRecipientInterface);
        break;
    case URB_FUNCTION_CLASS_ENDPOINT:
        status = ClassRequest(bus, dev, urb, kRecipientEndpoint);
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        status = ResetPipe(bus, dev, urb);
        break;
    default:
        status = Finish(urb, USBD_STATUS_INVALID_URB_FUNCTION);
        break;
    }
    return status;
}

} // namespace platform::usb
