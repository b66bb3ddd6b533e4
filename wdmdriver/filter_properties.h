// The Kernel Streaming properties the driver's filters answer themselves, beside what Port Class
// answers for their pins: the wave filter's component identity and the channel configuration of its
// DAC node. PASSIVE_LEVEL.
#pragma once

#include "platform/portcls/portcls.h"

// KSPROPSETID_General / KSPROPERTY_GENERAL_COMPONENTID of the wave filter (GET, basic support).
NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request);
// KSPROPSETID_Audio / KSPROPERTY_AUDIO_CHANNEL_CONFIG of the wave filter's DAC node (SET).
NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST request);
