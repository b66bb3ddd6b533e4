// The link client's device (the driver side of link_client.h): one per child device it attached to.
// The records below are shared by the driver routines (client_driver.cpp) and the control API
// (client_api.cpp) of the one image.
#pragma once

#include "common/usb_link.h"
#include "common/wdm_ring_buffer.h"
#include "platform/kernel/io.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace linkclient::detail {

inline constexpr unsigned kMaxClients = 8;
inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 2;
inline constexpr ULONG kInstance = 0;
inline constexpr ULONG kCaptureBufferBytes = 2 * 4096; // channels x 4096: 1024 frames

struct Stream {
    bool running = false;
    bool suspended = false; // stopped by a power-down, opened again at D0
    WdmAudioRingBuffer ring{};
    PUCHAR storage = nullptr; // 64 KB, nonpaged
    PUCHAR buffer = nullptr;  // the capture transfer buffer
};

struct ClientDevice {
    std::mutex lock; // guards everything below but self, lower and slot; PASSIVE_LEVEL
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    unsigned slot;
    UsbLinkInterface link;
    NTSTATUS queryStatus;
    bool linked;
    Stream streams[2]; // [0] render, [1] capture
};

// Counters the notification callback writes: static, so that a call still in flight after its
// callback was withdrawn never touches a freed device.
struct SlotCounters {
    std::atomic<std::uint64_t> render{0};
    std::atomic<std::uint64_t> capture{0};
    std::atomic<std::uint64_t> other{0};
};

// Guards the client table: API calls hold it shared while they use a client (so that its removal
// waits for them), additions and removals hold it exclusively, and nobody waits for anything while
// holding it. A client's own operations (API calls, its Plug and Play and power paths) take its own
// lock, so that one client streams on while another starts. PASSIVE_LEVEL.
std::shared_mutex& TableLock();
ClientDevice*& Slot(unsigned slot); // TableLock() held
SlotCounters& Counters(unsigned slot);

// Stream operations, the device's lock held, PASSIVE_LEVEL.
bool StartStream(ClientDevice* dev, unsigned direction);
bool StopStream(ClientDevice* dev, unsigned direction);
void Send(ClientDevice* dev, ULONG code, UsbLinkParams* params);

} // namespace linkclient::detail
