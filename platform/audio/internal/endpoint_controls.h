// Platform-internal: the controls of each audio endpoint that belong to the machine, not to one
// program: per channel its level (dB) and the mute, the callbacks registered for their changes, and the
// peaks of what the engine played or recorded through it. The endpoint volume objects and the engine's
// streams share them; a machine's boot starts every endpoint at 0 dB, not muted, with no callbacks.
// Not for system code.
#pragma once

#include "platform/audio/core_audio.h"

#include <string>

namespace platform::audio {

// Every endpoint offers two channels and this range of levels.
inline constexpr UINT kEndpointChannels = 2;
inline constexpr float kMinLevelDB = -96.0f;
inline constexpr float kMaxLevelDB = 0.0f;
inline constexpr float kLevelStepDB = 0.5f;

// The id every control is kept under: the endpoint's id (IMMDevice::GetId).
std::u16string EndpointId(const std::u16string& filterPath, ULONG pin);

float ChannelLevel(const std::u16string& id, UINT channel);
bool Muted(const std::u16string& id);
// Set the control and call every callback of the endpoint (outside every lock, on this thread) with
// the new state and the context given (null: GUID_NULL).
void SetChannelLevel(const std::u16string& id, UINT channel, float levelDB, LPCGUID context);
void SetMuted(const std::u16string& id, bool muted, LPCGUID context);

// Callbacks hold a reference while registered; registering one again changes nothing. Unregister
// answers false for one that is not registered.
void RegisterCallback(const std::u16string& id, IAudioEndpointVolumeCallback* callback);
bool UnregisterCallback(const std::u16string& id, IAudioEndpointVolumeCallback* callback);

// What the engine applies to each channel: the linear gain of its level, 0 while muted. One read of
// the controls gives every channel's gain.
void ChannelGains(const std::u16string& id, float gain[kEndpointChannels]);
// The engine adds the peaks (0..1) of a buffer's channels, all in one go; reading a channel's peak
// gives the highest since the last read and starts again from 0.
void AddPeaks(const std::u16string& id, const float peak[kEndpointChannels]);
float TakePeak(const std::u16string& id, UINT channel);

} // namespace platform::audio
