// Platform-internal: what the engine does to each buffer a stream plays or records: the endpoint's
// level and mute per channel (unity leaves the samples bit for bit), and the peaks of the result for
// its meter. Not for system code.
#pragma once

#include "platform/win32/win_types.h"

#include <cstdint>
#include <string>

namespace platform::audio {

// data: bytes of interleaved stereo frames of little-endian signed samples in containers of
// sampleBytes (2, 3 or 4), aligned to the top; a partial frame at the end is left alone.
void ApplyEndpointControls(const std::u16string& endpointId, unsigned sampleBytes, std::uint8_t* data,
                           ULONG bytes);

} // namespace platform::audio
