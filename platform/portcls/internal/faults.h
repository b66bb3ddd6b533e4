// Platform-internal: the calls of Port Class whose failure the simulation can inject
// (sim::portcls::failCall), and the check each of them makes first. Reset when a machine boots. Any
// IRQL. Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"

namespace platform::portcls {

enum class FaultPoint : ULONG {
    NewPort,                    // PcNewPort
    NewMasterDmaChannel,        // IPortWavePci::NewMasterDmaChannel
    NewServiceGroup,            // PcNewServiceGroup
    RegisterSubdevice,          // PcRegisterSubdevice
    RegisterPhysicalConnection, // PcRegisterPhysicalConnection
    PortEventsQuery,            // a port's QueryInterface for IID_IPortEvents
    Count
};

// From now on, the call at point fails with status `count` times after `skip` calls that succeed.
void ArmFault(FaultPoint point, NTSTATUS status, ULONG skip, ULONG count);
void ClearFaults();
// The status an injected failure gives the call now, or STATUS_SUCCESS (no failure due).
NTSTATUS InjectedFault(FaultPoint point);

} // namespace platform::portcls
