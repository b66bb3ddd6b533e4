// The Plug and Play requests the manager sends, and the reading of their answers. Each request goes to
// the top of the device's stack as a synchronous request with its status set to STATUS_NOT_SUPPORTED
// (so that a request nobody answers says so) and is waited for. Answers in pool (strings, lists, bus
// information, resource lists) are freed here once read. PASSIVE_LEVEL, on the Plug and Play thread.
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"

#include <algorithm>

namespace platform::pnp {

ULONG_PTR StringAnswer(const std::vector<std::u16string>& entries, bool multi, ULONG tag) {
    std::size_t units = multi ? 1 : 0;
    for (const std::u16string& e : entries)
        units += e.size() + 1;
    auto* block = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, units * sizeof(char16_t), tag));
    if (block == nullptr)
        return 0;
    char16_t* at = block;
    for (const std::u16string& e : entries) {
        at = std::copy(e.begin(), e.end(), at);
        *at++ = 0;
    }
    if (multi)
        *at = 0;
    return reinterpret_cast<ULONG_PTR>(block);
}

Answer SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill,
               ULONG_PTR information) {
    Answer answer{STATUS_INSUFFICIENT_RESOURCES, 0};
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    if (top == nullptr)
        return answer;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
    if (irp != nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = information;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        if (fill)
            fill(*next);
        if (IoCallDriver(top, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        answer = {iosb.Status, iosb.Information};
    }
    ObDereferenceObject(top);
    return answer;
}

NTSTATUS QueryStrings(PDEVICE_OBJECT pdo, UCHAR minor, LONG type, std::vector<std::u16string>* out) {
    out->clear();
    const Answer a = SendPnp(pdo, minor, [minor, type](IO_STACK_LOCATION& s) {
        if (minor == IRP_MN_QUERY_ID)
            s.Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
        else
            s.Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
    });
    auto* text = reinterpret_cast<const WCHAR*>(a.information);
    if (NT_SUCCESS(a.status) && text != nullptr) {
        // A multi-string ends with an empty entry; a plain string is one entry. The pool block tells how
        // far the answer may be read: never beyond its first double null.
        while (*text != 0) {
            std::u16string entry;
            for (; *text != 0; ++text)
                entry.push_back(*text);
            out->push_back(std::move(entry));
            ++text;
        }
    }
    if (a.information != 0 && NT_SUCCESS(a.status))
        ExFreePool(reinterpret_cast<PVOID>(a.information));
    return a.status;
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    const Answer a = SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, [&caps](IO_STACK_LOCATION& s) {
        s.Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    if (NT_SUCCESS(a.status))
        *capabilities = caps;
    return a.status;
}

NTSTATUS QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type, std::vector<PDEVICE_OBJECT>* objects) {
    objects->clear();
    const Answer a = SendPnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                             [type](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = type; });
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(a.information);
    if (list != nullptr) {
        // The references travel with the list whatever the status: a failed answer's are dropped here.
        for (ULONG i = 0; i < list->Count; ++i) {
            if (NT_SUCCESS(a.status))
                objects->push_back(list->Objects[i]);
            else
                ObDereferenceObject(list->Objects[i]);
        }
        ExFreePool(list);
    }
    return a.status;
}

NTSTATUS QueryAndFree(PDEVICE_OBJECT pdo, UCHAR minor) {
    const Answer a = SendPnp(pdo, minor);
    if (NT_SUCCESS(a.status) && a.information != 0)
        ExFreePool(reinterpret_cast<PVOID>(a.information));
    return a.status;
}

NTSTATUS QueryDeviceState(PDEVICE_OBJECT pdo, PNP_DEVICE_STATE* state) {
    const Answer a = SendPnp(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    *state = NT_SUCCESS(a.status) ? static_cast<PNP_DEVICE_STATE>(a.information) : 0;
    return a.status;
}

} // namespace platform::pnp
