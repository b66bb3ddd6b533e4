// Service groups: a port's way of running deferred work. A service sink is anything that wants a call
// of RequestService; a service group is a sink that, asked for service, queues its DPC once and from
// that DPC calls RequestService of each of its members, at DISPATCH_LEVEL on a DPC thread, never inside
// the caller's call. Requests that arrive while the DPC is queued are merged into that one run; one
// that arrives while the DPC runs queues it again.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/portcls/unknown.h"

// {73E2F4E8-8FE3-4C3D-9894-D5AFBE895931}
inline constexpr GUID IID_IServiceSink = {
    0x73E2F4E8, 0x8FE3, 0x4C3D, {0x98, 0x94, 0xD5, 0xAF, 0xBE, 0x89, 0x59, 0x31}};
// {9D71DCC4-AA8C-4542-A8C8-0DAB2DFE7E05}
inline constexpr GUID IID_IServiceGroup = {
    0x9D71DCC4, 0xAA8C, 0x4542, {0xA8, 0xC8, 0x0D, 0xAB, 0x2D, 0xFE, 0x7E, 0x05}};

struct IServiceSink : IUnknown {
    // <= DISPATCH_LEVEL, any thread.
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

struct IServiceGroup : IServiceSink {
    // <= DISPATCH_LEVEL. The group references the member until RemoveMember or the group's end. A
    // member that is already in the group stays in it once (STATUS_SUCCESS);
    // STATUS_INSUFFICIENT_RESOURCES when the group is full (PC_SERVICE_GROUP_MEMBERS members).
    virtual NTSTATUS AddMember(PSERVICESINK member) = 0;
    // PASSIVE_LEVEL. Takes the member out and releases it once a run of the group's DPC that may still
    // be calling it has finished. A sink that is not a member is ignored. Never from a member's own
    // RequestService.
    virtual void RemoveMember(PSERVICESINK member) = 0;
};
using PSERVICEGROUP = IServiceGroup*;

inline constexpr ULONG PC_SERVICE_GROUP_MEMBERS = 8;

// <= DISPATCH_LEVEL. A new, empty service group with one reference. outerUnknown must be null (Port
// Class objects do not aggregate): STATUS_INVALID_PARAMETER otherwise; STATUS_INSUFFICIENT_RESOURCES
// when the pool is out.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown);
