// What a filter's handle answers of the filter description itself (internal/ks_objects.h): its pins
// (KSPROPSETID_Pin) and its insides (KSPROPSETID_Topology), read from the miniport's
// PCFILTER_DESCRIPTOR and Port Class's records; and the data intersection, where the miniport chooses
// first and the port's generic answer stands in when the miniport leaves it (STATUS_NOT_IMPLEMENTED).
#include "platform/kernel/rtl_string.h"
#include "platform/portcls/internal/adapter_device.h"
#include "platform/portcls/internal/ks_objects.h"
#include "platform/portcls/ks_guids.h"

namespace platform::portcls {
namespace {

// Answers read requests about a filter's pins, nodes and connections from the static description
// its miniport supplies. The table at the end ties property identifiers to handlers, which receive
// the request as a KsPropertyCall. Fixed-size values go out through KsAnswer and lists through
// ListAnswer, which also serves size queries. DataIntersection differs: it validates a list of
// ranges from the client and lets the miniport write straight into the answer buffer. The stream
// counts change while the filter is in use and are read under the port's lock.
const PCFILTER_DESCRIPTOR& DescriptionOf(const KsPropertyCall& call) {
    return *call.port->Descriptor();
}

// Multiples of 8 stay as they are: 64 gives 64, while 82 gives 88.
ULONG RoundUp8(ULONG bytes) {
    return (bytes + 7) & ~7u;
}

NTSTATUS PinCount(KsPropertyCall& call) {
    const ULONG count = DescriptionOf(call).PinCount;
    return KsAnswer(call, &count, sizeof count);
}

// Streams on the pin: on this filter (possible: the filter's limit) or on all filters of the subdevice.
NTSTATUS Instances(KsPropertyCall& call, bool global) {
    const PCPIN_DESCRIPTOR* pin = call.pinDescriptor;
    KSPIN_CINSTANCES answer{global ? pin->MaxGlobalInstanceCount : pin->MaxFilterInstanceCount, 0};
    // A pin numbered KS_MAX_PINS or higher has no counter, and CreatePin refuses to open one, so
    // its current count stays 0.
    if (call.pinId < KS_MAX_PINS) {
        KIRQL irql;
        // The lock covers just the read; the answer is written after it is released.
        KeAcquireSpinLock(&call.port->ks.lock, &irql);
        answer.CurrentCount = static_cast<ULONG>(global ? call.port->ks.globalInstances[call.pinId]
                                                        : call.filter->instances[call.pinId]);
        KeReleaseSpinLock(&call.port->ks.lock, irql);
    }
    return KsAnswer(call, &answer, sizeof answer);
}
NTSTATUS FilterInstances(KsPropertyCall& call) {
    return Instances(call, false);
}
NTSTATUS GlobalInstances(KsPropertyCall& call) {
    return Instances(call, true);
}

NTSTATUS NecessaryInstances(KsPropertyCall& call) {
    return KsAnswer(call, &call.pinDescriptor->MinFilterInstanceCount, sizeof(ULONG));
}

NTSTATUS DataFlow(KsPropertyCall& call) {
    return KsAnswer(call, &call.pinDescriptor->KsPinDescriptor.DataFlow, sizeof(KSPIN_DATAFLOW));
}

NTSTATUS Communication(KsPropertyCall& call) {
    return KsAnswer(call, &call.pinDescriptor->KsPinDescriptor.Communication, sizeof(KSPIN_COMMUNICATION));
}

NTSTATUS GuidAnswer(KsPropertyCall& call, const GUID* id) {
    // A missing identifier is reported as not found, unlike in the node list, where a zero GUID
    // holds the place.
    if (id == nullptr)
        return STATUS_NOT_FOUND;
    return KsAnswer(call, id, sizeof(GUID));
}
NTSTATUS Category(KsPropertyCall& call) {
    return GuidAnswer(call, call.pinDescriptor->KsPinDescriptor.Category);
}
NTSTATUS Name(KsPropertyCall& call) {
    return GuidAnswer(call, call.pinDescriptor->KsPinDescriptor.Name);
}

// A list answer: the head, then count items written by item(i, destination), each itemBytes(i) long
// and placed at an 8-byte boundary when align8.
template <class Bytes, class Write>
NTSTATUS ListAnswer(KsPropertyCall& call, ULONG count, bool align8, Bytes itemBytes, Write item) {
    // The size is worked out before anything is written, so the answer is either whole or absent.
    // Two aligned ranges of 64 and 82 bytes need 8 + 64 + 88 = 160, the 8 being the head.
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; ++i)
        total += align8 ? RoundUp8(itemBytes(i)) : itemBytes(i);
    // An empty buffer is a size query: the caller learns the total through answered, together with
    // STATUS_BUFFER_OVERFLOW.
    if (call.valueBytes == 0) {
        call.answered = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (call.valueBytes < total)
        return STATUS_BUFFER_TOO_SMALL;
    const KSMULTIPLE_ITEM head{total, count};
    RtlCopyMemory(call.value, &head, sizeof head);
    ULONG at = sizeof head;
    for (ULONG i = 0; i < count; ++i) {
        item(i, call.value + at);
        // This step must round exactly as the sum above did, or the items would run past total.
        at += align8 ? RoundUp8(itemBytes(i)) : itemBytes(i);
    }
    call.answered = total;
    return STATUS_SUCCESS;
}

NTSTATUS DataRanges(KsPropertyCall& call) {
    const KSPIN_DESCRIPTOR& ks = call.pinDescriptor->KsPinDescriptor;
    auto bytes = [&](ULONG i) { return ks.DataRanges[i] != nullptr ? ks.DataRanges[i]->FormatSize : 0u; };
    // Aligned to 8 bytes, the same layout DataIntersection expects in a client's list. A
    // description without ranges gives an empty list, just the head with Size 8 and Count 0.
    return ListAnswer(call, ks.DataRanges != nullptr ? ks.DataRangesCount : 0, true, bytes,
                      [&](ULONG i, PUCHAR to) { RtlCopyMemory(to, ks.DataRanges[i], bytes(i)); });
}

NTSTATUS PhysicalConnection(KsPropertyCall& call) {
    // The peer is the subdevice and pin at the other end of the connection; a pin without one ends
    // here with STATUS_NOT_FOUND.
    PhysicalPeer peer{};
    if (!PhysicalConnectionOf(call.filter->adapter, call.filter->subdevice, call.pinId, &peer))
        return STATUS_NOT_FOUND;
    constexpr ULONG kLinkChars = 512;
    // Scratch space for the longest link accepted. The length is not known until SubdeviceLinkOf
    // has written it, so the final size is set afterwards.
    auto* answer = static_cast<KSPIN_PHYSICALCONNECTION*>(ExAllocatePoolWithTag(
        NonPagedPool, offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + kLinkChars * sizeof(WCHAR),
        KS_REQUEST_TAG));
    if (answer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubdeviceLinkOf(call.filter->adapter, peer.subdevice, KSCATEGORY_AUDIO,
                                      answer->SymbolicLinkName, kLinkChars);
    if (NT_SUCCESS(status)) {
        const auto chars = static_cast<ULONG>(RtlUtf16Length(answer->SymbolicLinkName));
        // Size covers the characters in use and the terminator, not the whole block: a link of 40
        // characters adds 41 * 2 = 82 bytes to the fixed part.
        answer->Size = offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (chars + 1) * sizeof(WCHAR);
        answer->Pin = peer.pin;
        status = KsAnswer(call, answer, answer->Size);
    }
    // Freed on success and failure alike, after KsAnswer has used it.
    ExFreePoolWithTag(answer, KS_REQUEST_TAG);
    return status;
}

// The generic intersection: the pin's range as a format head, with the client's identifiers where the
// pin's range leaves them open.
NTSTATUS GenericIntersection(KsPropertyCall& call, const KSDATARANGE& client, const KSDATARANGE& own) {
    KSDATAFORMAT format = own;
    // The pin's range may be longer than a format head, as audio ranges are, so the copied size is
    // replaced by that of the head alone.
    format.FormatSize = sizeof(KSDATAFORMAT);
    // The three identifiers are treated separately. Where the client's is a wildcard as well, the
    // wildcard remains in the answer.
    if (format.MajorFormat == KSDATAFORMAT_WILDCARD)
        format.MajorFormat = client.MajorFormat;
    if (format.SubFormat == KSDATAFORMAT_WILDCARD)
        format.SubFormat = client.SubFormat;
    if (format.Specifier == KSDATAFORMAT_WILDCARD)
        format.Specifier = client.Specifier;
    return KsAnswer(call, &format, sizeof format);
}

// Instance after the KSP_PIN: a KSMULTIPLE_ITEM of the client's ranges, each whole inside it and at an
// 8-byte boundary. For each client range in order, each of the pin's ranges it matches is offered to
// the miniport; the first answer other than STATUS_NO_MATCH stands.
NTSTATUS DataIntersection(KsPropertyCall& call) {
    const PCPIN_DESCRIPTOR* pin = call.pinDescriptor;
    const PUCHAR list = call.input + sizeof(KSP_PIN);
    // Relies on inputBytes being at least sizeof(KSP_PIN); with less the subtraction would wrap.
    const ULONG listRoom = call.inputBytes - static_cast<ULONG>(sizeof(KSP_PIN));
    KSMULTIPLE_ITEM head;
    if (listRoom < sizeof head)
        return STATUS_INVALID_BUFFER_SIZE;
    RtlCopyMemory(&head, list, sizeof head);
    // Size is the client's own figure for head and ranges together, so it is held to the bytes
    // that arrived before it serves as the limit below.
    if (head.Size < sizeof head || head.Size > listRoom)
        return STATUS_INVALID_BUFFER_SIZE;
    // Every range is checked before any is offered. They are used in place: the pool copy is 8-byte
    // aligned, and so is every range in it.
    ULONG at = sizeof head;
    for (ULONG c = 0; c < head.Count; ++c) {
        // Rounding can carry the position past the end, so that is tested before the subtraction,
        // which would wrap. With Size 90 and one range of 82 bytes, the position goes from 8 to
        // 96: fine for a Count of 1, refused for a Count of 2.
        if (at > head.Size || head.Size - at < sizeof(KSDATARANGE))
            return STATUS_INVALID_BUFFER_SIZE;
        const ULONG formatSize = reinterpret_cast<KSDATARANGE*>(list + at)->FormatSize;
        // Each accepted range advances the position by at least a whole KSDATARANGE, so an
        // exaggerated Count runs into the end of the list instead of looping on.
        if (formatSize < sizeof(KSDATARANGE) || formatSize > head.Size - at)
            return STATUS_INVALID_BUFFER_SIZE;
        at += RoundUp8(formatSize);
    }
    PMINIPORT miniport = call.port->Miniport();
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // The second walk repeats the steps of the first without checks, so the two must advance in
    // the same way.
    at = sizeof head;
    for (ULONG c = 0; c < head.Count; ++c) {
        auto* client = reinterpret_cast<KSDATARANGE*>(list + at);
        // The position moves on before the miniport is handed a writable pointer to this range.
        at += RoundUp8(client->FormatSize);
        for (ULONG r = 0; ks.DataRanges != nullptr && r < ks.DataRangesCount; ++r) {
            KSDATARANGE* own = ks.DataRanges[r];
            if (own == nullptr || !KsFormatMatchesRange(*client, *own))
                continue;
            ULONG resultBytes = 0;
            // The miniport gets the buffer as it is, even with a length of 0, and can then report
            // the size it needs with STATUS_BUFFER_OVERFLOW.
            NTSTATUS answer = miniport->DataRangeIntersection(call.pinId, client, own, call.valueBytes,
                                                              call.value, &resultBytes);
            // This ends the search: the generic answer is built from the first pair for which the
            // miniport declines to choose, and later ranges are not tried.
            if (answer == STATUS_NOT_IMPLEMENTED)
                return GenericIntersection(call, *client, *own);
            // Moves to the pin's next range, and after the last one to the client's next range.
            if (answer == STATUS_NO_MATCH)
                continue;
            if (answer == STATUS_SUCCESS && resultBytes > call.valueBytes)
                answer = STATUS_BUFFER_TOO_SMALL; // the miniport claims more than the buffer held
            // A size is passed on for success and for overflow, where it may exceed the buffer. If
            // the miniport reports success with 82 bytes for a 64-byte buffer, the status has
            // become STATUS_BUFFER_TOO_SMALL and the size is 0.
            call.answered = answer == STATUS_SUCCESS || answer == STATUS_BUFFER_OVERFLOW ? resultBytes : 0;
            return answer;
        }
    }
    // Reached when no pair matched, when the miniport turned down those that did, or when the
    // client's list was empty.
    return STATUS_NO_MATCH;
}

NTSTATUS Categories(KsPropertyCall& call) {
    const PCFILTER_DESCRIPTOR& d = DescriptionOf(call);
    const GUID* categories = d.Categories;
    ULONG count = d.CategoryCount;
    // A description without categories falls back on the port's own, and the call redirects the
    // pointer along with the count.
    if (count == 0 || categories == nullptr)
        count = call.port->DefaultCategories(&categories);
    return ListAnswer(
        call, count, false, [](ULONG) { return static_cast<ULONG>(sizeof(GUID)); },
        [&](ULONG i, PUCHAR to) { RtlCopyMemory(to, &categories[i], sizeof(GUID)); });
}

NTSTATUS Nodes(KsPropertyCall& call) {
    const PCFILTER_DESCRIPTOR& d = DescriptionOf(call);
    return ListAnswer(
        call, d.Nodes != nullptr ? d.NodeCount : 0, false,
        [](ULONG) { return static_cast<ULONG>(sizeof(GUID)); },
        [&](ULONG i, PUCHAR to) {
            // A node without a type is answered as a zero GUID, so that position i in the list
            // remains node i, the number NodeName and the connections use.
            const GUID none{};
            RtlCopyMemory(to, d.Nodes[i].Type != nullptr ? d.Nodes[i].Type : &none, sizeof(GUID));
        });
}

NTSTATUS Connections(KsPropertyCall& call) {
    const PCFILTER_DESCRIPTOR& d = DescriptionOf(call);
    // The node numbers are passed on unconverted, which is right only while both sides use the
    // same value for the filter itself. The size check guards against the two records drifting
    // apart.
    static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == sizeof(KSTOPOLOGY_CONNECTION));
    static_assert(PCFILTER_NODE == KSFILTER_NODE);
    return ListAnswer(
        call, d.Connections != nullptr ? d.ConnectionCount : 0, false,
        [](ULONG) { return static_cast<ULONG>(sizeof(KSTOPOLOGY_CONNECTION)); },
        [&](ULONG i, PUCHAR to) {
            const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
            // Built member by member, so the answer does not depend on the two structures ordering
            // their fields alike.
            const KSTOPOLOGY_CONNECTION answer{c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin};
            RtlCopyMemory(to, &answer, sizeof answer);
        });
}

// KSP_NODE layout without the topology flag: the node id after the KSPROPERTY.
NTSTATUS NodeName(KsPropertyCall& call) {
    if (call.inputBytes < sizeof(KSP_NODE))
        return STATUS_INVALID_BUFFER_SIZE;
    KSP_NODE request;
    RtlCopyMemory(&request, call.input, sizeof request);
    const PCFILTER_DESCRIPTOR& d = DescriptionOf(call);
    // Node ids are positions in the description's array, so the count itself is already out of
    // range. A valid node without a name gives STATUS_NOT_FOUND through GuidAnswer.
    if (request.NodeId >= d.NodeCount)
        return STATUS_INVALID_PARAMETER;
    return GuidAnswer(call, d.Nodes[request.NodeId].Name);
}

} // namespace

// The last member is true in the rows whose handler reads pinId or pinDescriptor and false in the
// others. A new handler that uses either needs true, since the handlers use pinDescriptor without
// testing it for null.
const KsPortItem kKsFilterItems[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, PinCount, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, FilterInstances, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_TYPE_GET, GlobalInstances, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, KSPROPERTY_TYPE_GET, NecessaryInstances, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, DataFlow, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, Communication, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, DataRanges, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, DataIntersection, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, PhysicalConnection, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, Category, true},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, Name, true},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET, Categories, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, Nodes, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, Connections, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET, NodeName, false},
};
// Derived from the array, so that adding a row needs no second change.
const ULONG kKsFilterItemCount = sizeof(kKsFilterItems) / sizeof(kKsFilterItems[0]);

} // namespace platform::portcls
