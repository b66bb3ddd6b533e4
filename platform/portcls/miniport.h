// Miniports: the driver half of a subdevice, which Port Class calls. An adapter driver implements
// them; the port of the matching class binds one in IPort::Init and calls it from then on:
//   IMiniportTopology  under a topology port
//   IMiniportWavePci   under a WavePci port, with IMiniportWavePciStream for each stream it creates
//   IPowerNotify       optional, on any miniport: told of the adapter device's power changes
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/filter_descriptor.h"
#include "platform/portcls/ks_types.h"
#include "platform/portcls/port.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/unknown.h"

// {200D3762-5806-4DD2-B1E7-75E06464F542}
inline constexpr GUID IID_IMiniport = {
    0x200D3762, 0x5806, 0x4DD2, {0xB1, 0xE7, 0x75, 0xE0, 0x64, 0x64, 0xF5, 0x42}};
// {45A38681-AEAC-4056-BEC0-6FA3C821274A}
inline constexpr GUID IID_IMiniportWavePci = {
    0x45A38681, 0xAEAC, 0x4056, {0xBE, 0xC0, 0x6F, 0xA3, 0xC8, 0x21, 0x27, 0x4A}};
// {EF0D78BE-13E2-46B2-B0A5-76EBC8C07D59}
inline constexpr GUID IID_IMiniportWavePciStream = {
    0xEF0D78BE, 0x13E2, 0x46B2, {0xB0, 0xA5, 0x76, 0xEB, 0xC8, 0xC0, 0x7D, 0x59}};
// {77C8E45C-24B2-4849-B5BF-36967D0122EE}
inline constexpr GUID IID_IMiniportTopology = {
    0x77C8E45C, 0x24B2, 0x4849, {0xB5, 0xBF, 0x36, 0x96, 0x7D, 0x01, 0x22, 0xEE}};
// {13B56C88-1ACC-4B80-BFDD-639C7C649987}
inline constexpr GUID IID_IPowerNotify = {
    0x13B56C88, 0x1ACC, 0x4B80, {0xBF, 0xDD, 0x63, 0x9C, 0x7C, 0x64, 0x99, 0x87}};

struct IMiniport : IUnknown {
    // PASSIVE_LEVEL. The filter's description; it stays valid while the port holds the miniport.
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    // PASSIVE_LEVEL. The format for pinId that satisfies both ranges, written to resultantFormat
    // (outputBufferLength bytes) with its length; STATUS_NOT_IMPLEMENTED leaves the choice to the port.
    virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange,
                                           PKSDATARANGE myDataRange, ULONG outputBufferLength,
                                           PVOID resultantFormat, PULONG resultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IMiniportWavePciStream : IUnknown {
    // PASSIVE_LEVEL. dataFormat as for NewStream; it replaces the one NewStream gave once this succeeds.
    virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;                               // PASSIVE_LEVEL, one step
    virtual NTSTATUS GetPosition(ULONGLONG* position) = 0;                      // bytes
    virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) = 0; // bytes in, 100 ns out
    virtual NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING allocatorFraming) = 0;
    virtual NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) = 0;
    virtual void MappingAvailable() = 0; // DISPATCH_LEVEL, in the stream's service DPC
    virtual void Service() = 0;          // DISPATCH_LEVEL, in the stream's service DPC
};
using PMINIPORTWAVEPCISTREAM = IMiniportWavePciStream*;

struct IMiniportWavePci : IMiniport {
    // PASSIVE_LEVEL, from IPort::Init. unknownAdapter and resourceList are the ones given to IPort::Init
    // (the port never calls unknownAdapter: it may be any record of the adapter driver).
    // *serviceGroup: a group whose service requests should reach this miniport's Service, or null.
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                          PSERVICEGROUP* serviceGroup) = 0;
    // PASSIVE_LEVEL. A stream on pin; the out parameters carry a reference each. dataFormat holds
    // FormatSize bytes (checked by the port, at least a KSDATAFORMAT) and stays valid until the stream's
    // next successful SetFormat or its release. Port Class passes no outer unknown; the DMA channel may
    // be answered null.
    virtual NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                               PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture,
                               PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                               PSERVICEGROUP* serviceGroup) = 0;
    // DISPATCH_LEVEL, in the service DPC of the group Init answered.
    virtual void Service() = 0;
};
using PMINIPORTWAVEPCI = IMiniportWavePci*;

struct IMiniportTopology : IMiniport {
    // PASSIVE_LEVEL, from IPort::Init, with the arguments given there.
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

struct IPowerNotify : IUnknown {
    // PASSIVE_LEVEL. The adapter device changes its device power state: before the change reaches the
    // bus for a lower-powered state, after the bus completed it for a higher-powered one.
    virtual void PowerChangeNotify(POWER_STATE powerState) = 0;
};
using PPOWERNOTIFY = IPowerNotify*;
