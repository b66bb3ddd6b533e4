// How a miniport describes its filter to Port Class: pins with their data ranges, nodes, the
// connections inside the filter, and automation tables of property and event items whose handlers
// Port Class calls with a request record. The miniport owns the records (usually driver-global data)
// and keeps them unchanged while its port holds it; Port Class reads them from the answer of
// IMiniport::GetDescription.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/ks_types.h"
#include "platform/portcls/unknown.h"

// ---- automation: properties and events -------------------------------------------------------------
struct PCPROPERTY_ITEM;
struct PCEVENT_ITEM;

// Verbs of a property request, and the flags of an item that allow them.
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = 0x00000001;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = 0x00000002;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = 0x00000200;

// Verbs of an event request.
inline constexpr ULONG PCEVENT_VERB_ADD = 1;
inline constexpr ULONG PCEVENT_VERB_REMOVE = 2;
inline constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

// The node of a request that addresses the filter or a pin rather than a node.
inline constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;

// One property request as a handler receives it. The handler answers in Value and sets ValueSize to the
// bytes it answered (or needs, for a size query).
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport, as the port was given it in IPort::Init
    PUNKNOWN MinorTarget; // the miniport's stream for a pin request on a stream, else null
    ULONG Node;           // PCFILTER_NODE unless the request addresses a node
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;         // one PCPROPERTY_ITEM_FLAG_ value
    ULONG InstanceSize; // bytes of Instance
    PVOID Instance;
    ULONG ValueSize; // in: bytes of Value; out: bytes answered
    PVOID Value;
    PIRP Irp;
};
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb; // PCEVENT_VERB_
    PIRP Irp;
};
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;

// PASSIVE_LEVEL.
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST request);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST request);

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // the verbs the handler serves
    PCPFNPROPERTY_HANDLER Handler;
};

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};

struct PCAUTOMATION_TABLE {
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
};

// ---- pins ---------------------------------------------------------------------------------------------
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount; // 0: the standard streaming interface
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount; // 0: the standard medium
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category; // null: none
    const GUID* Name;     // null: none
    ULONG ConstrainedDataRangesCount;
    const PKSDATARANGE* ConstrainedDataRanges;
};

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount; // streams on this pin at once, over all filters of the subdevice
    ULONG MaxFilterInstanceCount; // streams at once on one filter
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable; // null: none
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

// ---- nodes and connections ----------------------------------------------------------------------------
struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable; // null: none
    const GUID* Type;
    const GUID* Name; // null: none
};

// A connection inside the filter; FromNode or ToNode PCFILTER_NODE names a pin of the filter (the pin
// number in FromNodePin / ToNodePin) rather than a node's pin.
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// ---- the filter -----------------------------------------------------------------------------------------
struct PCFILTER_DESCRIPTOR {
    ULONG Version;                             // 0
    const PCAUTOMATION_TABLE* AutomationTable; // filter properties and events; null: none
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount; // 0: the port's own categories
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;
