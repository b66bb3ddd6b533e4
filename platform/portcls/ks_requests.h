// The Kernel Streaming requests a program sends to a filter or a pin, with the records they carry: the
// one home of these layouts for both sides (Port Class's front end in the kernel, and user mode through
// platform/win32/ks_user.h).
//
// Filters and pins are files. A program opens a filter by the path of one of its subdevice's device
// interfaces (SetupDi lists them under KSCATEGORY_AUDIO and the subdevice's other categories) and
// creates a pin by opening, relative to the filter's handle, the name
//     KSSTRING_Pin "\" <KSPIN_CONNECT> <KSDATAFORMAT of FormatSize bytes>
// (the binary part right after the backslash; KsCreatePin builds it). Through either handle it sends:
//   IOCTL_KS_PROPERTY      input: a KSPROPERTY (KSP_PIN, KSP_NODE, ... when the item takes instance
//                          data); output: the value (read for SET, written for GET and basic support).
//                          A GET with an output of 0 bytes asks for the size: STATUS_BUFFER_OVERFLOW with
//                          the size as the byte count.
//   IOCTL_KS_ENABLE_EVENT  input: a KSEVENT. No filter here offers events: STATUS_NOT_FOUND.
// and through a pin's handle (opened for overlapped requests; each request pends until its buffers are
// done):
//   IOCTL_KS_WRITE_STREAM  (render pins) output: one or more KSSTREAM_HEADERs back to back, each naming
//                          DataUsed bytes at Data to play
//   IOCTL_KS_READ_STREAM   (capture pins) output: KSSTREAM_HEADERs naming FrameExtent bytes at Data to
//                          fill; DataUsed receives the bytes captured
// All requests use METHOD_NEITHER: the addresses are the caller's own and are checked by the front end.
#pragma once

#include "platform/kernel/io.h" // FILE_DEVICE_KS
#include "platform/kernel/nt_types.h"
#include "platform/portcls/ks_guids.h"
#include "platform/portcls/ks_types.h"

// ---- control codes ----------------------------------------------------------------------------------
inline constexpr ULONG IOCTL_KS_PROPERTY = CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_ENABLE_EVENT =
    CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_WRITE_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KS_READ_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);
static_assert(IOCTL_KS_PROPERTY == 0x002F0003);
static_assert(IOCTL_KS_ENABLE_EVENT == 0x002F0007);
static_assert(IOCTL_KS_WRITE_STREAM == 0x002F8013);
static_assert(IOCTL_KS_READ_STREAM == 0x002F4017);

// ---- requests -----------------------------------------------------------------------------------------
// A property request names (Set, Id) and its verb in Flags: exactly one of GET, SET and BASICSUPPORT,
// plus TOPOLOGY when it addresses a node (the request is then a KSP_NODE).
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSEVENT = KSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(offsetof(KSIDENTIFIER, Id) == 16);

inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// A request about one pin of a filter (the pin properties of the filter's handle).
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

// A request about one node (Flags has KSPROPERTY_TYPE_TOPOLOGY); the node's own instance data follows.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_NODE) == 32);

// The head of a list answer (or of a list in a request): Size bytes in all, this head included, holding
// Count items. Items of variable size (data ranges) each start on an 8-byte boundary.
struct KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// ---- property sets and their ids ----------------------------------------------------------------------
// {B0D81D06-4153-4E53-BDF0-A4838D327519}: what a filter tells of its pins. Every id but CTYPES takes a
// KSP_PIN.
inline constexpr GUID KSPROPSETID_Pin = {
    0xB0D81D06, 0x4153, 0x4E53, {0xBD, 0xF0, 0xA4, 0x83, 0x8D, 0x32, 0x75, 0x19}};
inline constexpr ULONG KSPROPERTY_PIN_CINSTANCES = 0;          // KSPIN_CINSTANCES on this filter
inline constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;              // ULONG: the number of pins
inline constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;            // KSPIN_DATAFLOW
inline constexpr ULONG KSPROPERTY_PIN_DATARANGES = 3;          // KSMULTIPLE_ITEM of KSDATARANGEs
inline constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;    // instance: KSMULTIPLE_ITEM of the
                                                               // client's ranges; value: a KSDATAFORMAT
inline constexpr ULONG KSPROPERTY_PIN_COMMUNICATION = 7;       // KSPIN_COMMUNICATION
inline constexpr ULONG KSPROPERTY_PIN_GLOBALCINSTANCES = 8;    // KSPIN_CINSTANCES over all filters
inline constexpr ULONG KSPROPERTY_PIN_NECESSARYINSTANCES = 9;  // ULONG
inline constexpr ULONG KSPROPERTY_PIN_PHYSICALCONNECTION = 10; // KSPIN_PHYSICALCONNECTION
inline constexpr ULONG KSPROPERTY_PIN_CATEGORY = 11;           // GUID
inline constexpr ULONG KSPROPERTY_PIN_NAME = 12;               // GUID: the pin's name id

// {C70A5A58-AFBA-46EC-BE36-2F0B63226F29}: what a filter tells of its insides.
inline constexpr GUID KSPROPSETID_Topology = {
    0xC70A5A58, 0xAFBA, 0x46EC, {0xBE, 0x36, 0x2F, 0x0B, 0x63, 0x22, 0x6F, 0x29}};
inline constexpr ULONG KSPROPERTY_TOPOLOGY_CATEGORIES = 0;  // KSMULTIPLE_ITEM of GUIDs
inline constexpr ULONG KSPROPERTY_TOPOLOGY_NODES = 1;       // KSMULTIPLE_ITEM of node type GUIDs
inline constexpr ULONG KSPROPERTY_TOPOLOGY_CONNECTIONS = 2; // KSMULTIPLE_ITEM of KSTOPOLOGY_CONNECTIONs
inline constexpr ULONG KSPROPERTY_TOPOLOGY_NAME = 3;        // KSP_NODE; GUID: the node's name id

// {AD942240-1B6B-4536-B147-BAEABEDE8EF9}: a pin's connection (pin handles).
inline constexpr GUID KSPROPSETID_Connection = {
    0xAD942240, 0x1B6B, 0x4536, {0xB1, 0x47, 0xBA, 0xEA, 0xBE, 0xDE, 0x8E, 0xF9}};
inline constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;            // KSSTATE, GET and SET
inline constexpr ULONG KSPROPERTY_CONNECTION_DATAFORMAT = 2;       // KSDATAFORMAT, GET and SET
inline constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3; // KSALLOCATOR_FRAMING, GET

// {EDE98122-165B-4BCB-A5F9-A3EB34740125}: a pin's stream (pin handles).
inline constexpr GUID KSPROPSETID_Stream = {
    0xEDE98122, 0x165B, 0x4BCB, {0xA5, 0xF9, 0xA3, 0xEB, 0x34, 0x74, 0x01, 0x25}};
inline constexpr ULONG KSPROPERTY_STREAM_PRESENTATIONTIME = 5; // KSTIME of the play position, GET

// KSPROPSETID_Audio (platform/portcls/ks_guids.h) on a pin handle:
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5; // KSAUDIO_POSITION, GET

// ---- answers ------------------------------------------------------------------------------------------
struct KSPIN_CINSTANCES {
    ULONG PossibleCount;
    ULONG CurrentCount;
};
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// A connection inside a filter; KSFILTER_NODE for FromNode or ToNode names a pin of the filter.
struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

// The other end of a pin's physical connection: Size bytes in all, the pin there, and the symbolic link
// of that filter's KSCATEGORY_AUDIO interface (null-terminated) from offset 8, in its kernel form: it
// begins "\??\" where the path a program opens begins "\\?\".
struct KSPIN_PHYSICALCONNECTION {
    ULONG Size;
    ULONG Pin;
    WCHAR SymbolicLinkName[1];
};
static_assert(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) == 8);

// Bytes: how far the device has played or captured, and how far the client has supplied buffers.
struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);

struct KSTIME {
    LONGLONG Time; // Numerator / Denominator seconds per unit; the front end answers 100 ns units
    ULONG Numerator;
    ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

// A basic-support answer (or, of 4 bytes, only its AccessFlags: the KSPROPERTY_TYPE_ verbs allowed).
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);

// What a filter says it is.
struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};
static_assert(sizeof(KSCOMPONENTID) == 72);
static_assert(offsetof(KSCOMPONENTID, Version) == 64);

// ---- pin creation -------------------------------------------------------------------------------------
// The name a pin is created under, relative to its filter (see the top of this file).
inline constexpr WCHAR KSSTRING_Pin[] = u"{79BDCD8F-1BC6-4F54-A88B-576A6AE31F9F}";

// {55A1227A-2450-42EF-88FC-C54AC4834E9B}: the standard interface set; Id 0 is streaming by requests.
inline constexpr GUID KSINTERFACESETID_Standard = {
    0x55A1227A, 0x2450, 0x42EF, {0x88, 0xFC, 0xC5, 0x4A, 0xC4, 0x83, 0x4E, 0x9B}};
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
// {3F8D974E-0AC0-4002-916F-991F91EDDCC6}: the standard medium set; Id 0 is any instance.
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x3F8D974E, 0x0AC0, 0x4002, {0x91, 0x6F, 0x99, 0x1F, 0x91, 0xED, 0xDC, 0xC6}};
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};

// What a pin creation asks for; the data format follows it directly. PinToHandle must be null (pins
// connect to programs, not to other pins).
struct KSPIN_CONNECT {
    KSPIN_INTERFACE Interface; // KSINTERFACESETID_Standard / KSINTERFACE_STANDARD_STREAMING
    KSPIN_MEDIUM Medium;       // KSMEDIUMSETID_Standard / KSMEDIUM_TYPE_ANYINSTANCE
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48);
static_assert(offsetof(KSPIN_CONNECT, PinToHandle) == 56);

// A null GUID in a range's MajorFormat, SubFormat or Specifier matches any.
inline constexpr GUID KSDATAFORMAT_WILDCARD = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- streaming ----------------------------------------------------------------------------------------
// One buffer of a streaming request. Size: this record's bytes (at least sizeof(KSSTREAM_HEADER), a
// multiple of 8; the request's headers fill its output exactly). FrameExtent: the buffer's bytes;
// DataUsed: the bytes to play (write) or, on completion, the bytes captured (read).
struct KSSTREAM_HEADER {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);
static_assert(offsetof(KSSTREAM_HEADER, DataUsed) == 36);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);
