// The kernel-link client: a driver image (libveska_link_client.so) that loads on usbdriver's child
// device in place of the audio adapter driver and drives the kernel link the way that driver does:
// at start it asks the child for the link with IRP_MN_QUERY_INTERFACE (GUID_DEVINTERFACE_CONTROL,
// Size 56, Version 1) and sets the record's Instance to 0; a render stream attaches its ring
// (code 22), registers its notification callback (code 0) and opens its channels (code 3); a capture
// stream also registers its transfer buffer (code 2); stops withdraw all of it (codes 0, 4, 2, 22);
// formats go through code 5. Device power D3 (or a system sleep) stops all streaming with code 4
// direction 4, and D0 opens the running streams' channels again. Its removal stops what still runs.
//
// This header is the client's control API for the rig and tests (namespace linkclient). Clients are
// numbered in the order their devices started (0 first); a removed client's number is free again.
// Every call is made at PASSIVE_LEVEL from a rig or test thread while a machine runs, and answers
// false, 0 or an empty result for a client that does not exist. Samples are 32-bit, interleaved stereo,
// the sample in the most significant bytes (the rings' slot format).
#pragma once

#include "common/usb_link.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/sim/pnp.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace linkclient {

inline constexpr const char* kImageFile = "libveska_link_client.so";
inline constexpr const char* kServiceName = "veska_link_client";
inline constexpr const char* kChildHardwareId = "ORVANTIS\\VESKA-2_01";
// usbdriver's image and the hardware id of the VESKA-2 it serves.
inline constexpr const char* kUsbDriverImage = "libusbdriver.so";
inline constexpr const char* kUsbDriverService = "VESKA-2";
inline constexpr const char* kDeviceHardwareId = "USB\\VID_9E61&PID_0005";
// What usbdriver's installation says of it: the driver database shows it for the VESKA-2.
inline const sim::pnp::DriverPackage kUsbDriverPackage{
    "VESKA-2 Controller driver", "ORVANTIS", "ORVANTIS", sim::pnp::driverVersion(1, 0, 0, 0), 2026, 12, 1};

inline constexpr std::uint32_t kRingSamples = 16384; // each stream's ring: 8192 stereo frames
inline constexpr std::uint32_t kChannels = 2;

// Registers usbdriver for the VESKA-2 and this client for the child with the running machine's Plug and
// Play manager (images from the image folder, sim::pnp::setImageDirectory).
void registerDrivers();

// Clients started and not removed.
std::size_t clientCount();
bool exists(unsigned client);

// What the start's interface query answered, and the record it filled (Instance as the client set it).
NTSTATUS queryStatus(unsigned client);
bool linkInterface(unsigned client, UsbLinkInterface* record);
// The device object of the client (the top of the child's stack), or null.
PDEVICE_OBJECT deviceObject(unsigned client);

// One link command as the client sends it (Dispatch, DispatchContext, code, block).
bool dispatch(unsigned client, std::uint32_t code, UsbLinkParams* params);

// ---- streams -----------------------------------------------------------------------------------
enum class Direction { Render, Capture };

// Starts a stream (fresh ring, registrations, channels opened); false when it runs already or the
// client has no link. Stop withdraws it in the order the adapter does.
bool start(unsigned client, Direction direction);
bool stop(unsigned client, Direction direction);
bool running(unsigned client, Direction direction);

// The format command (code 5) with stereo PCM; answers its result member (0).
std::uint32_t setFormat(unsigned client, std::uint32_t rate, std::uint32_t bits, bool capture = false);
std::uint32_t sampleRate(unsigned client, std::uint32_t fallback = 0); // code 6
std::uint32_t bufferFrames(unsigned client);                           // code 12
// Code 23 (kind and direction, -1 for any).
std::uint32_t streamActive(unsigned client, std::int32_t kind, std::int32_t direction);
// Code 4 with direction 4: stop all streaming.
bool stopAll(unsigned client);

// The render ring: puts up to count samples (whole frames) and answers how many went in.
std::size_t writeRender(unsigned client, const std::int32_t* samples, std::size_t count);
std::size_t renderFree(unsigned client);
// The capture ring: takes up to count samples (whole frames) and answers how many came out.
std::size_t readCapture(unsigned client, std::int32_t* samples, std::size_t count);
std::size_t captureFill(unsigned client);

// Notification callbacks received since the client started (render: per OUT transfer, capture: per
// input period), by pin.
struct Notifications {
    std::uint64_t render = 0;  // pin 0
    std::uint64_t capture = 0; // pin 2
    std::uint64_t other = 0;   // any other pin
};
Notifications notifications(unsigned client);

} // namespace linkclient
