// Writes stereo audio (32-bit samples aligned to the most significant byte) as a PCM WAV file of 24
// or 32 bits per sample, for the rig's report of what the device played.
#pragma once

#include "device/wire_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdev {

// False when bits is neither 24 nor 32 or the file cannot be written.
bool writeWavFile(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
                  std::uint32_t bits);

} // namespace vdev
