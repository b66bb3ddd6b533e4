// The USB stack's descriptor helpers for function drivers: walking a configuration descriptor block,
// finding interface descriptors, and building a select-configuration URB from an interface list.
// Descriptor blocks come from devices and are not trusted: every walk stops at a descriptor whose
// bLength is below 2 or that would run past the block. Callable at any IRQL up to DISPATCH_LEVEL
// (USBD_CreateConfigurationRequestEx allocates nonpaged pool).
#include "platform/kernel/pool.h"
#include "platform/usb/urb.h"

namespace {

constexpr ULONG kHelperTag = PoolTag("Usbd"); // the select-configuration URBs built here
constexpr UCHAR kMinDescriptorLength = 2;     // bLength + bDescriptorType

const UCHAR* BlockEnd(PUSB_CONFIGURATION_DESCRIPTOR config) {
    return reinterpret_cast<const UCHAR*>(config) + config->wTotalLength;
}

} // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID start,
                                             LONG descriptorType) {
    PUSB_COMMON_DESCRIPTOR found = nullptr;
    auto* const begin = static_cast<UCHAR*>(descriptorBuffer);
    UCHAR* p = start ? static_cast<UCHAR*>(start) : begin;
    if (begin != nullptr && p >= begin) {
        const UCHAR* const end = begin + totalLength;
        while (found == nullptr && p < end && end - p >= kMinDescriptorLength) {
            auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
            if (d->bLength < kMinDescriptorLength || d->bLength > end - p)
                break; // malformed: a zero length would loop, an overrun would read past the block
            if (d->bDescriptorType == descriptorType)
                found = d;
            else
                p += d->bLength;
        }
    }
    return found;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                                              PVOID start, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass,
                                                              LONG interfaceProtocol) {
    PUSB_INTERFACE_DESCRIPTOR found = nullptr;
    if (config != nullptr) {
        auto* const begin = reinterpret_cast<UCHAR*>(config);
        const UCHAR* const end = BlockEnd(config);
        auto* p = static_cast<UCHAR*>(start ? start : config);
        while (found == nullptr && p != nullptr && p < end) {
            auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(
                USBD_ParseDescriptors(begin, config->wTotalLength, p, USB_INTERFACE_DESCRIPTOR_TYPE));
            if (d == nullptr)
                break;
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            const bool whole = d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR);
            if (whole && (interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
                (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
                (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
                (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
                (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
                found = i;
            else
                p = reinterpret_cast<UCHAR*>(d) + d->bLength;
        }
    }
    return found;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                       PUSBD_INTERFACE_LIST_ENTRY list) {
    PURB urb = nullptr;
    SIZE_T size = offsetof(URB_SELECT_CONFIGURATION, Interface);
    bool valid = config != nullptr && list != nullptr;
    for (ULONG n = 0; valid && list[n].InterfaceDescriptor != nullptr; ++n)
        size += GET_USBD_INTERFACE_SIZE(list[n].InterfaceDescriptor->bNumEndpoints);
    valid = valid && size <= 0xFFFF; // the URB header holds the length in 16 bits
    if (valid)
        urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kHelperTag));
    if (urb != nullptr) {
        UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), config);
        auto* record = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
        for (ULONG n = 0; list[n].InterfaceDescriptor != nullptr; ++n) {
            const PUSB_INTERFACE_DESCRIPTOR d = list[n].InterfaceDescriptor;
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
            const SIZE_T bytes = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
            info->Length = static_cast<USHORT>(bytes);
            info->InterfaceNumber = d->bInterfaceNumber;
            info->AlternateSetting = d->bAlternateSetting;
            info->NumberOfPipes = d->bNumEndpoints;
            for (ULONG p = 0; p < d->bNumEndpoints; ++p)
                info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            list[n].Interface = info;
            record += bytes;
        }
    }
    return urb;
}
