// The Kernel Streaming properties the driver's filters answer themselves, beside what Port Class
// answers for their pins: the wave filter's component identity and the channel configuration of its
// DAC node, and the two request checks they share. Port Class calls every routine here at
// PASSIVE_LEVEL, after it checked that the item serves the request's verb.
#pragma once

#include "platform/portcls/portcls.h"

// The type id that asks FillBasicSupport for the access flags only, whatever the buffer's size.
inline constexpr ULONG BASIC_SUPPORT_FLAGS_ONLY = 0xFFFF;

// A basic-support answer: with at least a KSPROPERTY_DESCRIPTION's 40 bytes and a type id other than
// BASIC_SUPPORT_FLAGS_ONLY, the whole description (type set KSPROPTYPESETID_General, no members);
// with at least 4 bytes, the access flags alone; with 0 bytes, the size 40 and STATUS_BUFFER_OVERFLOW;
// with 1 to 3 bytes, nothing and STATUS_BUFFER_TOO_SMALL. Sets request->ValueSize to what it answers.
NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId);

// The size check of a GET or SET, in this order: no request or a needed size of 0,
// STATUS_INVALID_PARAMETER; a size query (value size 0), the needed size and STATUS_BUFFER_OVERFLOW;
// a value or instance smaller than needed, STATUS_BUFFER_TOO_SMALL; exactly the needed value size with
// a buffer, STATUS_SUCCESS; anything else (a larger value, no buffer), STATUS_UNSUCCESSFUL. Every
// answer but STATUS_SUCCESS and STATUS_BUFFER_OVERFLOW sets the value size to 0.
NTSTATUS ValidatePropertyValueSize(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize);

// KSPROPSETID_General / KSPROPERTY_GENERAL_COMPONENTID of the wave filter: basic support answers the
// access flags (GET | basic support); GET answers the KSCOMPONENTID (72 bytes). A size query answers
// the size with STATUS_BUFFER_OVERFLOW, a smaller buffer STATUS_BUFFER_TOO_SMALL; a larger buffer
// receives the 72 bytes.
NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request);

// KSPROPSETID_Audio / KSPROPERTY_AUDIO_CHANNEL_CONFIG of the wave filter's DAC node: a SET of at least
// 4 bytes whose first ULONG is one of the speaker masks below records the mask and its channel count
// in the wave miniport (MajorTarget); anything else is STATUS_INVALID_PARAMETER and changes nothing.
// Formats stay stereo whatever is recorded.
NTSTATUS PropertyHandler_ChannelConfig(PPCPROPERTY_REQUEST request);

struct SpeakerConfiguration {
    ULONG mask; // KSAUDIO_SPEAKER_ bits
    USHORT channels;
};
inline constexpr SpeakerConfiguration SPEAKER_CONFIGURATIONS[] = {
    {0xFF, 8}, {0x63F, 8}, {0x70F, 7}, {0x3F, 6}, {0x60F, 6}, {0x33, 4}, {0x107, 4}, {0x3, 2},
};
