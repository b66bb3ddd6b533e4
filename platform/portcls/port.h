// Port Class ports: the system half of a subdevice. A port is created by class id (PcNewPort), bound
// to its miniport and the adapter device by IPort::Init, and registered as a subdevice under a name
// (platform/portcls/adapter.h). Three port classes exist:
//   CLSID_PortWavePci   a wave port that moves data by mappings; IPortWavePci, IPortEvents
//   CLSID_PortTopology  a topology port (no data); IPortTopology, IPortEvents
//   CLSID_PortWaveCyclic answers its interface queries (IPortWaveCyclic, IPortEvents) and binds to no
//                        miniport: its Init answers STATUS_NOT_SUPPORTED
// Every port answers IID_IUnknown and IID_IPort as well.
//
// A bound port holds its miniport and the miniport usually holds its port; Port Class breaks that
// cycle when the adapter device stops or goes: each port bound on it then releases its miniport.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/ks_types.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/unknown.h"

// {52F62A7B-2880-452E-9BB3-B80C4B34BD93}
inline constexpr GUID CLSID_PortWavePci = {
    0x52F62A7B, 0x2880, 0x452E, {0x9B, 0xB3, 0xB8, 0x0C, 0x4B, 0x34, 0xBD, 0x93}};
// {0A0222A7-2197-466B-9746-30122361B67D}
inline constexpr GUID CLSID_PortTopology = {
    0x0A0222A7, 0x2197, 0x466B, {0x97, 0x46, 0x30, 0x12, 0x23, 0x61, 0xB6, 0x7D}};
// {45A6490D-D3CA-424F-91F6-8F6BB7DD912C}
inline constexpr GUID CLSID_PortWaveCyclic = {
    0x45A6490D, 0xD3CA, 0x424F, {0x91, 0xF6, 0x8F, 0x6B, 0xB7, 0xDD, 0x91, 0x2C}};

// {0565DD20-CBCB-4FB8-AE5A-29A3F44D520F}
inline constexpr GUID IID_IPort = {
    0x0565DD20, 0xCBCB, 0x4FB8, {0xAE, 0x5A, 0x29, 0xA3, 0xF4, 0x4D, 0x52, 0x0F}};
// {8529EF70-01DB-40E6-BEC2-5B3CA2A56BA5}
inline constexpr GUID IID_IPortWavePci = {
    0x8529EF70, 0x01DB, 0x40E6, {0xBE, 0xC2, 0x5B, 0x3C, 0xA2, 0xA5, 0x6B, 0xA5}};
// {F2BB3216-6351-45A5-9CAD-65683C5BA25C}
inline constexpr GUID IID_IPortTopology = {
    0xF2BB3216, 0x6351, 0x45A5, {0x9C, 0xAD, 0x65, 0x68, 0x3C, 0x5B, 0xA2, 0x5C}};
// {BB1AC5DE-93EF-4C08-850D-33B1A4DBDAC9}
inline constexpr GUID IID_IPortWaveCyclic = {
    0xBB1AC5DE, 0x93EF, 0x4C08, {0x85, 0x0D, 0x33, 0xB1, 0xA4, 0xDB, 0xDA, 0xC9}};
// {9EB95BF6-88E3-4E6A-BA6E-E3DFE61C3060}
inline constexpr GUID IID_IPortEvents = {
    0x9EB95BF6, 0x88E3, 0x4E6A, {0xBA, 0x6E, 0xE3, 0xDF, 0xE6, 0x1C, 0x30, 0x60}};
// {F8AE7335-14C8-4A97-96B9-301C432F11B2}
inline constexpr GUID IID_IPortWavePciStream = {
    0xF8AE7335, 0x14C8, 0x4A97, {0x96, 0xB9, 0x30, 0x1C, 0x43, 0x2F, 0x11, 0xB2}};

// The hardware resources of a start; the simulated buses assign none, and Port Class passes null.
struct IResourceList;
using PRESOURCELIST = IResourceList*;

struct IPort : IUnknown {
    // PASSIVE_LEVEL, once. Binds the port to deviceObject (an adapter device of PcAddAdapterDevice) and
    // to the miniport: queries unknownMiniport for the port's miniport interface (and IID_IPowerNotify),
    // then calls the miniport's Init with unknownAdapter and resourceList exactly as given here. The
    // miniport's failure is answered and leaves the port unbound. STATUS_INVALID_PARAMETER for a device
    // that is no adapter device or a miniport without the interface; STATUS_INVALID_DEVICE_REQUEST when
    // the port is bound already.
    virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                          PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) = 0;
};
using PPORT = IPort*;

// Events a miniport hands to its port for the port to signal later.
struct IPortEvents : IUnknown {
    // <= DISPATCH_LEVEL. The port keeps the entry (its owner takes it back when the event is disabled).
    virtual void AddEventToEventList(PKSEVENT_ENTRY eventEntry) = 0;
};
using PPORTEVENTS = IPortEvents*;

struct IPortWavePci : IPort {
    // <= DISPATCH_LEVEL, any thread: asks serviceGroup for service (its DPC runs its members later).
    // Null does nothing.
    virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
    // PASSIVE_LEVEL, bound ports only. A DMA channel over the DMA adapter of the adapter device's bus
    // (the standard bus interface of its stack), with one reference. outerUnknown must be null;
    // resourceList, ignoreCount, dmaWidth, dmaSpeed and dmaPort are not used by a master channel.
    // STATUS_INVALID_DEVICE_REQUEST for an unbound port; the bus's failure to answer the interface (or
    // STATUS_INSUFFICIENT_RESOURCES when it gives no adapter) otherwise.
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                         PRESOURCELIST resourceList, BOOLEAN scatterGather,
                                         BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                                         BOOLEAN ignoreCount, DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed,
                                         ULONG maximumLength, ULONG dmaPort) = 0;
};
using PPORTWAVEPCI = IPortWavePci*;

struct IPortTopology : IPort {};
using PPORTTOPOLOGY = IPortTopology*;

struct IPortWaveCyclic : IPort {};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

// A WavePci port's stream: the queue of client buffers cut into mappings that the miniport's stream
// takes and gives back. Implemented by the Kernel Streaming front end.
struct IPortWavePciStream : IUnknown {
    // <= DISPATCH_LEVEL. The next mapping, recorded as handed out under tag; an error when none is left
    // (the port then calls the stream's MappingAvailable once one is).
    virtual NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                                PULONG byteCount, PULONG flags) = 0;
    // <= DISPATCH_LEVEL. Gives back the oldest mapping handed out under tag.
    virtual NTSTATUS ReleaseMapping(PVOID tag) = 0;
};
using PPORTWAVEPCISTREAM = IPortWavePciStream*;

// PASSIVE_LEVEL. A new, unbound port of class classId with one reference (as IPort).
// STATUS_INVALID_PARAMETER for another class id, STATUS_INSUFFICIENT_RESOURCES when the pool is out.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
