// Selecting a configuration and interface alternate settings: the bus parses the configuration
// descriptor the function driver passes, sends SET_CONFIGURATION / SET_INTERFACE to the device, opens a
// pipe per endpoint of each selected alternate and answers the interface records with handles. Handle
// values are never reused during a boot, so a URB that names a closed pipe is recognised and fails with
// USBD_STATUS_INVALID_PIPE_HANDLE. Runs with the bus lock held, at the caller's IRQL.
#include "platform/usb/internal/host_controller.h"

#include <cstring>

namespace platform::usb {

namespace {

constexpr UCHAR kSetConfiguration = 9;
constexpr UCHAR kSetInterface = 11;
constexpr UCHAR kRecipientInterface = 1;
constexpr USHORT kFullSpeedPacketMask = 0x07FF; // wMaxPacketSize bits 0-10

// The pointers refer to bytes inside the descriptor block that was walked, so a list is valid only
// as long as that block's storage.
struct EndpointList {
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// The endpoint descriptors that follow an interface descriptor, up to its bNumEndpoints, stopping at the
// next interface descriptor, the end of the block or a malformed descriptor.
EndpointList EndpointsOf(const std::vector<UCHAR>& block, const USB_INTERFACE_DESCRIPTOR* iface) {
    EndpointList list;
    const UCHAR* const end = block.data() + block.size();
    // Starts just past the interface descriptor. With a 9-byte interface descriptor, a 9-byte
    // class descriptor and two 7-byte endpoints, p visits offsets 9, 18 and 25, and the class
    // descriptor is stepped over.
    const UCHAR* p = reinterpret_cast<const UCHAR*>(iface) + iface->bLength;
    while (p + 2 <= end && list.endpoints.size() < iface->bNumEndpoints) {
        const auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
        // A length below 2 would not cover the descriptor's own header, and 0 would keep the loop
        // on the same spot for ever. A length beyond the end would lead to reads outside the
        // block.
        if (d->bLength < 2 || d->bLength > end - p || d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            break;
        // An endpoint descriptor that is too short is skipped, not treated as the end of the list,
        // so the result can hold fewer entries than bNumEndpoints.
        if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            list.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
        p += d->bLength;
    }
    return list;
}

// The -1 arguments leave class, subclass and protocol open, so only the interface number and
// alternate decide the match. The result points into block, or is null when there is no such
// alternate.
const USB_INTERFACE_DESCRIPTOR* FindInterface(std::vector<UCHAR>& block, UCHAR number, UCHAR alternate) {
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data());
    return USBD_ParseConfigurationDescriptorEx(config, config, number, alternate, -1, -1, -1);
}

// A record fits when it lies inside the URB and has room for the alternate's pipes.
bool RecordFits(const USBD_INTERFACE_INFORMATION* info, SIZE_T room, std::size_t pipes) {
    // The room test comes first because Length may be read only when the fixed part of the record
    // lies inside the URB. The last test makes sure that writing Pipes[0] to Pipes[pipes - 1]
    // stays within the record.
    return room >= offsetof(USBD_INTERFACE_INFORMATION, Pipes) && info->Length <= room &&
           info->Length >= GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(pipes));
}

// Opens the alternate's pipes and answers them in the record.
void OpenInterface(HostController& bus, UsbDevice& dev, const USB_INTERFACE_DESCRIPTOR* d,
                   const EndpointList& eps, PUSBD_INTERFACE_INFORMATION info) {
    // Creates the entry on first use. When SelectInterface changes the alternate the entry already
    // exists, so the interface keeps its handle while its pipes get new ones; after Unconfigure it
    // gets a new handle.
    Interface& iface = dev.interfaces[d->bInterfaceNumber];
    if (iface.handle == nullptr)
        iface.handle = HandleValue<USBD_INTERFACE_HANDLE_TAG>(NewHandle(bus));
    iface.number = d->bInterfaceNumber;
    iface.alternate = d->bAlternateSetting;
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    info->InterfaceHandle = iface.handle;
    info->NumberOfPipes = static_cast<ULONG>(eps.endpoints.size());
    for (std::size_t i = 0; i < eps.endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR* e = eps.endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        const std::uintptr_t value = NewHandle(bus);
        pipe->handle = HandleValue<USBD_PIPE_HANDLE_TAG>(value);
        pipe->endpoint = e->bEndpointAddress;
        pipe->interfaceNumber = d->bInterfaceNumber;
        pipe->alternateSetting = d->bAlternateSetting;
        pipe->type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        // Bits above 10 are not part of the size: 0x1064 becomes 0x0064, or 100 bytes.
        pipe->maximumPacketSize = static_cast<USHORT>(e->wMaxPacketSize & kFullSpeedPacketMask);
        pipe->interval = e->bInterval;
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = pipe->maximumPacketSize;
        p.EndpointAddress = pipe->endpoint;
        p.Interval = pipe->interval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe->handle;
        // The map key is the number behind the handle, which is what FindPipe looks up. The move
        // comes last because it leaves pipe null, and the record above is filled from it.
        dev.pipes[value] = std::move(pipe);
    }
}

// Sends a request without a data stage, so wLength is 0 and there is no buffer. Setting interface
// 2 to alternate 1, for example, goes out as type 1, request 11, value 1, index 2.
USBD_STATUS SendStandard(HostController& bus, UsbDevice& dev, PURB urb, UCHAR requestType, UCHAR request,
                         USHORT value, USHORT index) {
    ULONG transferred = 0;
    return ControlTransfer(bus, dev, reinterpret_cast<std::uintptr_t>(urb),
                           SetupPacket{requestType, request, value, index, 0}, nullptr, &transferred);
}

// Forgets the configuration on the bus side only; callers send SET_CONFIGURATION first and come
// here once it succeeded. Clearing the handle makes SelectInterface refuse requests until a
// configuration is selected again.
void Unconfigure(HostController& bus, UsbDevice& dev) {
    ClosePipes(bus, dev, -1);
    dev.interfaces.clear();
    dev.configuration.clear();
    dev.configurationValue = 0;
    dev.configurationHandle = nullptr;
}

} // namespace

// Null for a handle that is not open on this device, including one closed earlier. The handle is
// used only as a number and is not dereferenced.
Pipe* FindPipe(UsbDevice& dev, USBD_PIPE_HANDLE handle) {
    auto it = dev.pipes.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == dev.pipes.end() ? nullptr : it->second.get();
}

// A negative interfaceNumber closes the pipes of all interfaces. Each pipe is flushed with the
// cancelled statuses before it is erased, because the queue of URBs is part of the Pipe object.
void ClosePipes(HostController& bus, UsbDevice& dev, int interfaceNumber) {
    for (auto it = dev.pipes.begin(); it != dev.pipes.end();) {
        Pipe& pipe = *it->second;
        if (interfaceNumber < 0 || pipe.interfaceNumber == interfaceNumber) {
            FlushPipe(bus, dev, pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            it = dev.pipes.erase(it);
        } else {
            ++it;
        }
    }
}

NTSTATUS SelectConfiguration(HostController& bus, UsbDevice& dev, PURB urb) {
    URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    const SIZE_T head = offsetof(URB_SELECT_CONFIGURATION, Interface);
    // A URB shorter than the fixed part fails here, before the descriptor pointer in it is read.
    if (urb->UrbHeader.Length < head)
        status = USBD_STATUS_INVALID_PARAMETER;

    // A null descriptor asks for the unconfigured state, sent as configuration value 0. If the
    // device refuses, its pipes and interfaces stay as they were, though the caller's handle is
    // still set to null.
    if (USBD_SUCCESS(status) && r.ConfigurationDescriptor == nullptr) {
        status = SendStandard(bus, dev, urb, 0, kSetConfiguration, 0, 0);
        if (USBD_SUCCESS(status)) {
            Unconfigure(bus, dev);
            UpdateFunctions(dev);
        }
        r.ConfigurationHandle = nullptr;
    } else if (USBD_SUCCESS(status)) {
        const PUSB_CONFIGURATION_DESCRIPTOR config = r.ConfigurationDescriptor;
        std::vector<UCHAR> block;
        // The lengths are checked before the copy because wTotalLength decides how many bytes are
        // read from the caller's memory. On failure block stays empty, which also keeps the record
        // loop below from running.
        if (config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config->bLength < 9 ||
            config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
            status = USBD_STATUS_INVALID_PARAMETER;
        else
            block.assign(reinterpret_cast<const UCHAR*>(config),
                         reinterpret_cast<const UCHAR*>(config) + config->wTotalLength);

        // Check every record against the descriptor before anything is sent.
        struct Selected {
            PUSBD_INTERFACE_INFORMATION info;
            const USB_INTERFACE_DESCRIPTOR* descriptor;
            EndpointList endpoints;
        };
        std::vector<Selected> selected;
        SIZE_T offset = head;
        const UCHAR numInterfaces = block.empty() ? 0 : config->bNumInterfaces;
        // Stops at the first bad record, after bNumInterfaces records, or at the end of the URB. A
        // URB that carries fewer records than the configuration has interfaces is accepted, and
        // only the interfaces it names are opened.
        while (USBD_SUCCESS(status) && selected.size() < numInterfaces && offset < urb->UrbHeader.Length) {
            auto* info =
                reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(urb) + offset);
            const SIZE_T room = urb->UrbHeader.Length - offset;
            const USB_INTERFACE_DESCRIPTOR* d = nullptr;
            // The interface number and alternate are read only when the fixed part of the record
            // lies inside the URB; otherwise d stays null and the request fails.
            if (room >= offsetof(USBD_INTERFACE_INFORMATION, Pipes))
                d = FindInterface(block, info->InterfaceNumber, info->AlternateSetting);
            if (d == nullptr) {
                status = USBD_STATUS_INVALID_PARAMETER;
            } else {
                Selected s{info, d, EndpointsOf(block, d)};
                // A record that passes has a Length no greater than room, so offset cannot run
                // past the URB. A 100-byte record at offset 40 of a 140-byte URB just fits and
                // moves offset to 140, which ends the loop.
                if (!RecordFits(info, room, s.endpoints.endpoints.size()))
                    status = USBD_STATUS_INVALID_PARAMETER;
                else
                    offset += info->Length;
                selected.push_back(std::move(s));
            }
        }

        // The device is asked before any bus state changes, so a refused request leaves the
        // previous configuration, its pipes and its handles in use.
        if (USBD_SUCCESS(status))
            status = SendStandard(bus, dev, urb, 0, kSetConfiguration, config->bConfigurationValue, 0);
        if (USBD_SUCCESS(status)) {
            // Must come before the new state is stored, as it closes the old pipes and clears the
            // very fields that are set next.
            Unconfigure(bus, dev);
            dev.configuration = std::move(block);
            dev.configurationValue = config->bConfigurationValue;
            // A new value for every selection, so a configuration handle from an earlier one no
            // longer matches in SelectInterface, even if the same configuration is selected again.
            dev.configurationHandle = HandleValue<USBD_CONFIGURATION_HANDLE_TAG>(NewHandle(bus));
            // The descriptors now point into the old copy; find them again in the kept one.
            for (Selected& s : selected) {
                s.descriptor = FindInterface(dev.configuration, s.descriptor->bInterfaceNumber,
                                             s.descriptor->bAlternateSetting);
                s.endpoints = EndpointsOf(dev.configuration, s.descriptor);
                // Alternate 0 is what SET_CONFIGURATION itself puts each interface in, so only
                // other alternates need a SET_INTERFACE.
                if (s.descriptor->bAlternateSetting != 0 && USBD_SUCCESS(status))
                    status = SendStandard(bus, dev, urb, kRecipientInterface, kSetInterface,
                                          s.descriptor->bAlternateSetting, s.descriptor->bInterfaceNumber);
                OpenInterface(bus, dev, s.descriptor, s.endpoints, s.info);
            }
            r.ConfigurationHandle = dev.configurationHandle;
            UpdateFunctions(dev);
        }
    }
    urb->UrbHeader.Status = status;
    return NtStatusOfControl(status);
}

NTSTATUS SelectInterface(HostController& bus, UsbDevice& dev, PURB urb) {
    URB_SELECT_INTERFACE& r = urb->UrbSelectInterface;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    const SIZE_T head = offsetof(URB_SELECT_INTERFACE, Interface);
    const USB_INTERFACE_DESCRIPTOR* d = nullptr;
    EndpointList eps;
    // The null test on the device's handle is needed because an unconfigured device would
    // otherwise match a request whose handle is null too.
    if (urb->UrbHeader.Length < head + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        dev.configurationHandle == nullptr || r.ConfigurationHandle != dev.configurationHandle)
        status = USBD_STATUS_INVALID_PARAMETER;
    if (USBD_SUCCESS(status)) {
        d = FindInterface(dev.configuration, r.Interface.InterfaceNumber, r.Interface.AlternateSetting);
        if (d != nullptr)
            eps = EndpointsOf(dev.configuration, d);
        // The record is checked against the new alternate's endpoint count, not the current one:
        // moving from an alternate without endpoints to one with two needs a record with room for
        // two pipes.
        if (d == nullptr || !RecordFits(&r.Interface, urb->UrbHeader.Length - head, eps.endpoints.size()))
            status = USBD_STATUS_INVALID_PARAMETER;
    }
    if (USBD_SUCCESS(status))
        status = SendStandard(bus, dev, urb, kRecipientInterface, kSetInterface, d->bAlternateSetting,
                              d->bInterfaceNumber);
    // The old pipes are closed only after the device accepted the change, so a failed
    // SET_INTERFACE leaves them usable. Pipes of other interfaces are not touched.
    if (USBD_SUCCESS(status)) {
        ClosePipes(bus, dev, d->bInterfaceNumber);
        OpenInterface(bus, dev, d, eps, &r.Interface);
    }
    urb->UrbHeader.Status = status;
    return NtStatusOfControl(status);
}

// Sends nothing to the device and opens nothing: the function is given the handles of the
// interface and pipes that the device's own configuration already has. A function can therefore
// only select the configuration value that is active now.
NTSTATUS SelectFunctionConfiguration(HostController&, UsbDevice& dev, const UsbFunction& function, PURB urb) {
    URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    const SIZE_T head = offsetof(URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < head) {
        status = USBD_STATUS_INVALID_PARAMETER;
    } else if (r.ConfigurationDescriptor == nullptr) {
        r.ConfigurationHandle = nullptr; // the function lets go; the device stays configured
    } else if (!function.listed || dev.configurationValue == 0 ||
               r.ConfigurationDescriptor->bConfigurationValue != dev.configurationValue ||
               urb->UrbHeader.Length < head + offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
        status = USBD_STATUS_INVALID_PARAMETER;
    } else {
        // One record: the function's interface, at the alternate the device has it in.
        PUSBD_INTERFACE_INFORMATION info = &r.Interface;
        auto iface = dev.interfaces.find(function.interfaceNumber);
        // Looks in the configuration kept by the device, not in the descriptor the caller passed.
        // The end() test comes first so that iface is dereferenced only when the interface exists.
        const USB_INTERFACE_DESCRIPTOR* d =
            iface == dev.interfaces.end() || info->InterfaceNumber != function.interfaceNumber
                ? nullptr
                : FindInterface(dev.configuration, iface->second.number, iface->second.alternate);
        std::vector<const Pipe*> open;
        for (const auto& [value, pipe] : dev.pipes)
            if (pipe->interfaceNumber == function.interfaceNumber)
                open.push_back(pipe.get());
        // A function cannot change the alternate here. If the device has the interface in
        // alternate 1, a record asking for 0 fails. The record's size is measured against the
        // pipes that are open now.
        if (d == nullptr || info->AlternateSetting != d->bAlternateSetting ||
            !RecordFits(info, urb->UrbHeader.Length - head, open.size())) {
            status = USBD_STATUS_INVALID_PARAMETER;
        } else {
            info->Class = d->bInterfaceClass;
            info->SubClass = d->bInterfaceSubClass;
            info->Protocol = d->bInterfaceProtocol;
            info->InterfaceHandle = iface->second.handle;
            info->NumberOfPipes = static_cast<ULONG>(open.size());
            for (std::size_t i = 0; i < open.size(); ++i) {
                USBD_PIPE_INFORMATION& p = info->Pipes[i];
                p.MaximumPacketSize = open[i]->maximumPacketSize;
                p.EndpointAddress = open[i]->endpoint;
                p.Interval = open[i]->interval;
                p.PipeType = open[i]->type;
                p.PipeHandle = open[i]->handle;
            }
            r.ConfigurationHandle = dev.configurationHandle;
        }
    }
    urb->UrbHeader.Status = status;
    return NtStatusOfControl(status);
}

} // namespace platform::usb
