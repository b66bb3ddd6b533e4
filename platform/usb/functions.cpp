// The functions of a composite device as devices of their own. The driver of a device selects its
// configuration for the whole device; while a configuration with several interfaces is selected, each
// of its HID interfaces is also offered to Plug and Play as a child of the device (its bus relations,
// which pass the bus's PDO on their way down the device's stack), with identifiers of its own, so that
// the HID class driver loads on it beside the device's driver. A function's requests reach the same
// device: its select-configuration only answers its interface's pipes (configuration.cpp).
//
// A function lives from the selection of its configuration until the configuration goes (another
// selection, the device unconfigured or unplugged): it is then no longer listed, Plug and Play is asked
// to enumerate the device again and removes it, and its PDO is deleted once removed and detached (on the
// Plug and Play thread, after the request that removed it).
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/usb/internal/host_controller.h"

#include "platform/kernel/internal/io_manager.h"

#include <cstdio>
#include <string>

namespace platform::usb {

namespace {

constexpr UCHAR kHidClass = 3;
constexpr ULONG kIdTag = PoolTag("UsbF"); // identifier answers, freed by Plug and Play
const char16_t kDescription[] = u"USB HID interface";

USHORT Read16(const std::vector<UCHAR>& b, std::size_t at) {
    return static_cast<USHORT>(b[at] | (b[at + 1] << 8));
}

// The HID interfaces (alternate 0) of a configuration of several interfaces.
std::vector<const USB_INTERFACE_DESCRIPTOR*> HidInterfaces(std::vector<UCHAR>& configuration) {
    std::vector<const USB_INTERFACE_DESCRIPTOR*> out;
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return out;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    if (config->bNumInterfaces < 2)
        return out;
    for (PVOID at = config;;) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(config, at, -1, 0, kHidClass, -1, -1);
        if (d == nullptr)
            break;
        out.push_back(d);
        at = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
    return out;
}

// Takes the functions to delete out of the device (bus lock held): all, or the unlisted ones that were
// removed and have nothing attached any more.
std::vector<std::unique_ptr<UsbFunction>> TakeFunctions(UsbDevice& dev, bool all) {
    std::vector<std::unique_ptr<UsbFunction>> taken;
    for (auto it = dev.functions.begin(); it != dev.functions.end();) {
        UsbFunction& f = **it;
        const bool finished = !f.listed && !f.naming &&
                              (f.pdo == nullptr || (f.removed && !platform::io::HasUpperDevice(f.pdo)));
        if (all || finished) {
            if (f.pdo != nullptr) {
                auto* ext = static_cast<PdoExtension*>(f.pdo->DeviceExtension);
                ext->device = nullptr;
                ext->function = nullptr;
            }
            taken.push_back(std::move(*it));
            it = dev.functions.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void DeleteTaken(std::vector<std::unique_ptr<UsbFunction>>& taken) {
    for (auto& f : taken)
        if (f->pdo != nullptr)
            IoDeleteDevice(f->pdo);
}

// Deletes the finished functions of every device, on the Plug and Play thread once the request at hand
// (the removal of a function) is over.
void PostCleanup() {
    platform::pnp::PostToPnpThread([] {
        HostController& bus = Bus();
        std::vector<std::unique_ptr<UsbFunction>> taken;
        {
            std::lock_guard<std::mutex> guard(bus.lock);
            for (auto& dev : bus.devices)
                for (auto& f : TakeFunctions(*dev, false))
                    taken.push_back(std::move(f));
        }
        DeleteTaken(taken);
    });
}

// A multi-string (or, with one entry, a string) in pool memory for an identifier answer.

std::u16string Text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
    return platform::utf16::FromUtf8(buffer);
}

// IRP_MN_QUERY_ID of a function: identifiers made of the device's ids and the interface's number and
// class, as a composite device's interfaces are named.
NTSTATUS QueryId(HostController& bus, UsbDevice& dev, const UsbFunction& f, BUS_QUERY_ID_TYPE type,
                 ULONG_PTR* answer) {
    if (dev.deviceDescriptor.empty()) {
        // The device's driver configured it without reading its identity (every driver reads it first).
        std::vector<UCHAR> bytes(sizeof(USB_DEVICE_DESCRIPTOR));
        ULONG got = 0;
        ControlTransfer(bus, dev, reinterpret_cast<std::uintptr_t>(&f),
                        {0x80, 6, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof(USB_DEVICE_DESCRIPTOR)},
                        bytes.data(), &got);
    }
    const std::vector<UCHAR>& d = dev.deviceDescriptor;
    if (d.size() < sizeof(USB_DEVICE_DESCRIPTOR))
        return STATUS_NOT_SUPPORTED;
    const unsigned vid = Read16(d, offsetof(USB_DEVICE_DESCRIPTOR, idVendor));
    const unsigned pid = Read16(d, offsetof(USB_DEVICE_DESCRIPTOR, idProduct));
    const unsigned rev = Read16(d, offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice));
    const std::u16string id = Text("USB\\VID_%04X&PID_%04X&MI_%02X", vid, pid, f.interfaceNumber);
    switch (type) {
    case BusQueryDeviceID:
        *answer = platform::pnp::StringAnswer({id}, false, kIdTag);
        break;
    case BusQueryHardwareIDs:
        *answer = platform::pnp::StringAnswer(
            {Text("USB\\VID_%04X&PID_%04X&REV_%04X&MI_%02X", vid, pid, rev, f.interfaceNumber), id}, true,
            kIdTag);
        break;
    case BusQueryCompatibleIDs:
        *answer = platform::pnp::StringAnswer(
            {Text("USB\\Class_%02X&SubClass_%02X&Prot_%02X", f.interfaceClass, f.interfaceSubClass,
                  f.interfaceProtocol),
             Text("USB\\Class_%02X&SubClass_%02X", f.interfaceClass, f.interfaceSubClass),
             Text("USB\\Class_%02X", f.interfaceClass)},
            true, kIdTag);
        break;
    case BusQueryInstanceID:
        *answer = platform::pnp::StringAnswer({Text("%u&%02X", dev.port, f.interfaceNumber)}, false, kIdTag);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    return *answer != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

} // namespace

void UpdateFunctions(UsbDevice& dev) {
    bool changed = false;
    for (auto& f : dev.functions) {
        changed = changed || f->listed;
        f->listed = false; // a configuration's functions go with it
    }
    const std::vector<const USB_INTERFACE_DESCRIPTOR*> hid =
        !dev.gone() && dev.configurationValue != 0 ? HidInterfaces(dev.configuration)
                                                   : std::vector<const USB_INTERFACE_DESCRIPTOR*>{};
    for (const USB_INTERFACE_DESCRIPTOR* d : hid) {
        auto f = std::make_unique<UsbFunction>();
        f->interfaceNumber = d->bInterfaceNumber;
        f->interfaceClass = d->bInterfaceClass;
        f->interfaceSubClass = d->bInterfaceSubClass;
        f->interfaceProtocol = d->bInterfaceProtocol;
        dev.functions.push_back(std::move(f));
        changed = true;
    }
    if (changed) {
        IoInvalidateDeviceRelations(dev.pdo, BusRelations);
        PostCleanup();
    }
}

NTSTATUS AddFunctionRelations(UsbDevice* dev, PIRP irp) {
    HostController& bus = Bus();
    // PDOs for the listed functions that have none yet, made outside the bus lock.
    std::vector<UsbFunction*> unnamed;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        for (auto& f : dev->functions) {
            if (f->listed && f->pdo == nullptr) {
                f->naming = true; // stays in the device until named
                unnamed.push_back(f.get());
            }
        }
    }
    for (UsbFunction* f : unnamed) {
        PDEVICE_OBJECT pdo = nullptr;
        const bool made =
            NT_SUCCESS(IoCreateDevice(bus.driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                      FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo));
        if (made) {
            *static_cast<PdoExtension*>(pdo->DeviceExtension) = {dev, f, true};
            pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        std::lock_guard<std::mutex> guard(bus.lock);
        f->pdo = pdo;
        f->naming = false;
    }

    std::vector<PDEVICE_OBJECT> listed;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        for (auto& f : dev->functions)
            if (f->listed && f->pdo != nullptr)
                listed.push_back(f->pdo);
    }
    if (listed.empty())
        return irp->IoStatus.Status; // the relations stay as the drivers above made them
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG oldCount = old != nullptr ? old->Count : 0;
    const ULONG count = oldCount + static_cast<ULONG>(listed.size());
    const SIZE_T bytes = offsetof(DEVICE_RELATIONS, Objects) + count * sizeof(PDEVICE_OBJECT);
    auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kIdTag));
    if (list == nullptr)
        return irp->IoStatus.Status;
    list->Count = count;
    for (ULONG i = 0; i < oldCount; ++i)
        list->Objects[i] = old->Objects[i];
    for (std::size_t i = 0; i < listed.size(); ++i) {
        ObReferenceObject(listed[i]);
        list->Objects[oldCount + i] = listed[i];
    }
    if (old != nullptr)
        ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchFunctionPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
    HostController& bus = Bus();
    NTSTATUS status = irp->IoStatus.Status;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        UsbDevice* dev = ext->device;
        switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            if (dev != nullptr && ext->function != nullptr) {
                ULONG_PTR answer = 0;
                status = QueryId(bus, *dev, *ext->function, stack->Parameters.QueryId.IdType, &answer);
                if (NT_SUCCESS(status))
                    irp->IoStatus.Information = answer;
                else if (status == STATUS_NOT_SUPPORTED)
                    status = irp->IoStatus.Status;
            }
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                const ULONG_PTR answer = platform::pnp::StringAnswer({kDescription}, false, kIdTag);
                status = answer != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
                if (answer != 0)
                    irp->IoStatus.Information = answer;
            }
            break;
        case IRP_MN_REMOVE_DEVICE:
            if (ext->function != nullptr)
                ext->function->removed = true;
            status = STATUS_SUCCESS;
            break;
        default:
            if (AnsweredWithSuccess(stack->MinorFunction))
                status = STATUS_SUCCESS;
            break;
        }
    }
    irp->IoStatus.Status = status;
    const bool removal = stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (removal)
        PostCleanup();
    return status;
}

void DeleteFunctions(UsbDevice& dev, bool all) {
    HostController& bus = Bus();
    std::vector<std::unique_ptr<UsbFunction>> taken;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        taken = TakeFunctions(dev, all);
    }
    DeleteTaken(taken);
}

} // namespace platform::usb
