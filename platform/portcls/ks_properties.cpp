// Property requests of filters and pins (internal/ks_objects.h): the request is checked and copied out
// of the program's memory, then answered by the port's own item for (set, id) when it has one, else by
// the handler of the miniport's automation table (the node's for a node request, the pin's for a pin's
// handle, the filter's otherwise). A verb the item does not allow is refused before any handler runs.
// The answer goes back to the program's value buffer; the byte count is what the handler answered (or
// the size a size query asked for).
#include "platform/kernel/user_memory.h"
#include "platform/portcls/internal/ks_objects.h"

namespace platform::portcls {
namespace {

// Compares the whole verb value instead of testing bits, so a request combining verbs fails: GET |
// SET is 3, which equals none of the three. The caller must mask TOPOLOGY off first.
bool IsVerb(ULONG verb) {
    return verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET || verb == KSPROPERTY_TYPE_BASICSUPPORT;
}

// The first match wins, and null means the port has no answer of its own, which sends Dispatch on
// to the miniport's table.
const KsPortItem* FindPortItem(const KsPortItem* items, ULONG count, const KSPROPERTY& property) {
    for (ULONG i = 0; i < count; ++i)
        if (*items[i].set == property.Set && items[i].id == property.Id)
            return &items[i];
    return nullptr;
}

// Null-tolerant at each level: a missing table, a table without properties or an entry without a
// set gives no match, so callers can pass the result of TableOf unchecked.
const PCPROPERTY_ITEM* FindAutomationItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property) {
    if (table == nullptr || table->Properties == nullptr)
        return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        if (item.Set != nullptr && *item.Set == property.Set && item.Id == property.Id)
            return &item;
    }
    return nullptr;
}

// The automation table a request goes to.
const PCAUTOMATION_TABLE* TableOf(const KsPropertyCall& call) {
    const PCFILTER_DESCRIPTOR* description = call.port->Descriptor();
    // The node is tested before the pin, so a node request through a pin's handle uses the node's
    // table. The index has no check here: KsHandleProperty must already have held it below
    // NodeCount.
    if (call.node != PCFILTER_NODE)
        return description->Nodes[call.node].AutomationTable;
    if (call.pin != nullptr)
        return call.pin->Descriptor()->AutomationTable;
    return description->AutomationTable;
}

// The pin a KSP_PIN request names, into call; STATUS_INVALID_BUFFER_SIZE for a request too short to
// hold one, STATUS_INVALID_PARAMETER for a pin past the last.
NTSTATUS PinOf(KsPropertyCall& call) {
    // KsHandleProperty guarantees only a KSPROPERTY (24 bytes), so the 32 bytes of a KSP_PIN need
    // their own check before the copy below.
    if (call.inputBytes < sizeof(KSP_PIN))
        return STATUS_INVALID_BUFFER_SIZE;
    KSP_PIN request;
    RtlCopyMemory(&request, call.input, sizeof request);
    const PCFILTER_DESCRIPTOR* description = call.port->Descriptor();
    // With a PinCount of 2, ids 0 and 1 pass and 2 is refused. Both pin fields of the call are set
    // only after this check, so a handler that takes a pin can use them directly.
    if (request.PinId >= description->PinCount)
        return STATUS_INVALID_PARAMETER;
    call.pinId = request.PinId;
    call.pinDescriptor = &description->Pins[request.PinId];
    return STATUS_SUCCESS;
}

// Basic support of a port item: its verbs as access flags.
NTSTATUS PortBasicSupport(KsPropertyCall& call, const KsPortItem& item) {
    // BASICSUPPORT is added because Dispatch answers it for port items whether or not their verbs
    // list it: GET | SET (0x3) is reported as 0x203.
    const ULONG access = item.verbs | KSPROPERTY_TYPE_BASICSUPPORT;
    return KsAnswer(call, &access, sizeof access);
}

NTSTATUS Dispatch(KsPropertyCall& call) {
    // Node requests skip the port's items even if set and id would match one. For the rest, a
    // pin's handle searches only the pin items and a filter's handle only the filter items; a miss
    // falls through to the automation table.
    if (call.node == PCFILTER_NODE) {
        const KsPortItem* items = call.pin != nullptr ? kKsPinItems : kKsFilterItems;
        const ULONG count = call.pin != nullptr ? kKsPinItemCount : kKsFilterItemCount;
        if (const KsPortItem* item = FindPortItem(items, count, call.property)) {
            if (call.verb == KSPROPERTY_TYPE_BASICSUPPORT)
                return PortBasicSupport(call, *item);
            if ((item->verbs & call.verb) == 0)
                return STATUS_INVALID_DEVICE_REQUEST;
            if (item->takesPin) {
                const NTSTATUS named = PinOf(call);
                if (!NT_SUCCESS(named))
                    return named;
            }
            return item->handler(call);
        }
    }
    const PCPROPERTY_ITEM* item = FindAutomationItem(TableOf(call), call.property);
    if (item == nullptr || item->Handler == nullptr)
        return STATUS_NOT_FOUND;
    // Unlike a port item, a miniport item must list BASICSUPPORT in its Flags to receive that
    // verb, since its own handler produces the answer.
    if ((item->Flags & call.verb) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = call.port->UnknownMiniport();
    request.MinorTarget = call.pin != nullptr ? call.pin->StreamUnknown() : nullptr;
    request.Node = call.node;
    request.PropertyItem = item;
    request.Verb = call.verb;
    request.InstanceSize = call.instanceBytes;
    request.Instance = call.instanceBytes != 0 ? call.instance : nullptr;
    // ValueSize goes in as the buffer's size and is read back after the call, so a handler that
    // leaves it alone reports the whole buffer. Value is the kernel copy, and is null when the
    // size is 0.
    request.ValueSize = call.valueBytes;
    request.Value = call.value;
    request.Irp = call.irp;
    const NTSTATUS status = item->Handler(&request);
    call.answered = request.ValueSize;
    return status;
}

} // namespace

// Shared answer path for fixed data. For an 8-byte answer, a buffer of 0 gets the size 8 with
// STATUS_BUFFER_OVERFLOW, one of 4 gets STATUS_BUFFER_TOO_SMALL and no bytes, and one of 16 gets 8
// bytes and a count of 8.
NTSTATUS KsAnswer(KsPropertyCall& call, const void* data, ULONG bytes) {
    if (call.valueBytes == 0) {
        call.answered = bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (call.valueBytes < bytes) {
        call.answered = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(call.value, data, bytes);
    call.answered = bytes;
    return STATUS_SUCCESS;
}

// Compares only the three GUIDs, with a wildcard on either side matching. Channels, sample size
// and frequency are not looked at, so a true result does not say that those lie within an audio
// range.
bool KsFormatMatchesRange(const KSDATAFORMAT& format, const KSDATARANGE& range) {
    auto same = [](const GUID& a, const GUID& b) {
        return a == KSDATAFORMAT_WILDCARD || b == KSDATAFORMAT_WILDCARD || a == b;
    };
    return same(format.MajorFormat, range.MajorFormat) && same(format.SubFormat, range.SubFormat) &&
           same(format.Specifier, range.Specifier);
}

// One matching range is enough. Null range entries are skipped, and a pin without ranges fits no
// format.
bool KsFormatFitsPin(const KSDATAFORMAT& format, const PCPIN_DESCRIPTOR& pin) {
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i)
        if (ks.DataRanges[i] != nullptr && KsFormatMatchesRange(format, *ks.DataRanges[i]))
            return true;
    return false;
}

NTSTATUS KsHandleProperty(PortBase* port, KsFilter* filter, KsPin* pin, PIRP irp, ULONG_PTR* information) {
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG inBytes = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outBytes = s->Parameters.DeviceIoControl.OutputBufferLength;
    const void* userIn = s->Parameters.DeviceIoControl.Type3InputBuffer;
    void* userOut = irp->UserBuffer;
    *information = 0;
    // The limits bound both pool allocations below. Returning directly is possible only because
    // nothing is allocated yet; later failures go through status so that the frees at the end run.
    if (inBytes < sizeof(KSPROPERTY) || inBytes > KS_MAX_PROPERTY_REQUEST || outBytes > KS_MAX_PROPERTY_VALUE)
        return STATUS_INVALID_BUFFER_SIZE;

    KsPropertyCall call{};
    call.port = port;
    call.filter = filter;
    call.pin = pin;
    call.node = PCFILTER_NODE;
    call.irp = irp;
    call.inputBytes = inBytes;
    call.valueBytes = outBytes;
    call.input = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, inBytes, KS_REQUEST_TAG));
    if (outBytes != 0)
        call.value = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, outBytes, KS_REQUEST_TAG));
    NTSTATUS status = STATUS_SUCCESS;
    if (call.input == nullptr || (outBytes != 0 && call.value == nullptr))
        status = STATUS_INSUFFICIENT_RESOURCES;
    else
        status = CopyFromUser(call.input, userIn, inBytes);
    if (NT_SUCCESS(status)) {
        // Taken from the kernel copy, not from the program's memory again, so the header that is
        // checked is the one dispatched even if the program changes its buffer meanwhile.
        RtlCopyMemory(&call.property, call.input, sizeof call.property);
        call.verb = call.property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        ULONG head = sizeof(KSPROPERTY);
        if (!IsVerb(call.verb)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
            KSP_NODE node;
            if (inBytes < sizeof node) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                RtlCopyMemory(&node, call.input, sizeof node);
                // This bound is what lets TableOf index Nodes. On failure call.node still receives
                // the bad id, but Dispatch is then not reached.
                status =
                    node.NodeId < port->Descriptor()->NodeCount ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
                call.node = node.NodeId;
                head = sizeof node;
            }
        }
        // Instance data is whatever follows the head: a 40-byte node request leaves 8 bytes after
        // its KSP_NODE, while a 32-byte KSP_PIN leaves 8 bytes that begin with the pin id, as only
        // the KSPROPERTY counts as its head.
        call.instance = call.input + head;
        call.instanceBytes = inBytes - head;
    }
    if (NT_SUCCESS(status) && outBytes != 0) {
        // Checked whole before anything runs: a value that cannot come back is refused up front.
        if (call.verb == KSPROPERTY_TYPE_SET) {
            status = CopyFromUser(call.value, userOut, outBytes);
        } else {
            status = ProbeForWrite(userOut, outBytes, 1);
            // Zeroed so that bytes a handler counts but never writes reach the program as zeros,
            // not as old pool contents.
            RtlZeroMemory(call.value, outBytes);
        }
    }
    if (NT_SUCCESS(status))
        status = Dispatch(call);
    // A handler that succeeds with a ValueSize of 40 for a 16-byte buffer is cut to 16, which
    // keeps the copy below inside call.value. STATUS_BUFFER_OVERFLOW is exempt because its count
    // is a needed size and no value is copied for it.
    if (call.answered > outBytes && status != STATUS_BUFFER_OVERFLOW)
        call.answered = outBytes; // never more than the buffer holds
    if (status == STATUS_SUCCESS && call.verb != KSPROPERTY_TYPE_SET && call.answered != 0)
        status = CopyToUser(userOut, call.value, call.answered);
    // Other statuses, including a failed copy back, leave the byte count at the 0 set on entry.
    if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW)
        *information = call.answered;
    if (call.value != nullptr)
        ExFreePoolWithTag(call.value, KS_REQUEST_TAG);
    if (call.input != nullptr)
        ExFreePoolWithTag(call.input, KS_REQUEST_TAG);
    return status;
}

NTSTATUS KsHandleEnableEvent(PortBase* port, KsPin* pin, PIRP irp) {
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    KSEVENT event;
    if (s->Parameters.DeviceIoControl.InputBufferLength < sizeof event)
        return STATUS_INVALID_BUFFER_SIZE;
    const NTSTATUS copied =
        CopyFromUser(&event, s->Parameters.DeviceIoControl.Type3InputBuffer, sizeof event);
    if (!NT_SUCCESS(copied))
        return copied;
    const PCFILTER_DESCRIPTOR* description = port->Descriptor();
    // A pin's handle looks only in the pin's own table, without falling back to the filter's.
    const PCAUTOMATION_TABLE* table =
        pin != nullptr ? pin->Descriptor()->AutomationTable : description->AutomationTable;
    if (table != nullptr && table->Events != nullptr)
        for (ULONG i = 0; i < table->EventCount; ++i)
            if (table->Events[i].Set != nullptr && *table->Events[i].Set == event.Set &&
                table->Events[i].Id == event.Id)
                return STATUS_NOT_SUPPORTED; // listed, but events are not signalled here
    return STATUS_NOT_FOUND;
}

} // namespace platform::portcls
