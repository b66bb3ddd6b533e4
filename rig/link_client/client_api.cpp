// The link client's control API (link_client.h): lookups of the client table and the stream and ring
// operations, each under the client's lock.
#include "rig/link_client/link_client.h"

#include "platform/sim/pnp.h"
#include "rig/link_client/client_device.h"

#include <cstring>

namespace linkclient {
namespace {

using detail::ClientDevice;

// Runs fn(device) under the client's lock when the client exists; answers fallback otherwise.
template <class T, class Fn>
T With(unsigned client, T fallback, Fn fn) {
    // Slot() indexes the table without a range check, so this test has to come before it.
    if (client >= detail::kMaxClients)
        return fallback;
    // Held shared until fn returns: ClientPnp needs this lock exclusively to clear the slot, so
    // the device cannot be freed during the call. The order is table lock first, then the client's
    // own; code that holds a client's lock must not ask for the table.
    std::shared_lock table(detail::TableLock());
    ClientDevice* dev = detail::Slot(client);
    if (dev == nullptr)
        return fallback;
    std::lock_guard own(dev->lock);
    return fn(dev);
}

} // namespace

void registerDrivers() {
    sim::pnp::registerDriver(kUsbDriverService, kUsbDriverImage, {kDeviceHardwareId}, "", kUsbDriverPackage);
    sim::pnp::registerDriver(kServiceName, kImageFile, {kChildHardwareId});
}

// Counts occupied slots, linked or not; only the pointers are looked at, so no client's own lock
// is needed.
std::size_t clientCount() {
    std::shared_lock table(detail::TableLock());
    std::size_t n = 0;
    for (unsigned i = 0; i < detail::kMaxClients; ++i)
        n += detail::Slot(i) != nullptr ? 1 : 0;
    return n;
}

bool exists(unsigned client) {
    return With(client, false, [](ClientDevice*) { return true; });
}

// STATUS_NOT_SUPPORTED has two sources: no such client, or a client whose device has not started
// yet, since ClientAddDevice stores that value until StartDevice runs the query.
NTSTATUS queryStatus(unsigned client) {
    return With(client, STATUS_NOT_SUPPORTED, [](ClientDevice* d) { return d->queryStatus; });
}

// The record is copied even when the link query failed, so its contents count only when the answer
// is true. Without a client it is left untouched.
bool linkInterface(unsigned client, UsbLinkInterface* record) {
    return With(client, false, [record](ClientDevice* d) {
        std::memcpy(record, &d->link, sizeof *record);
        return d->linked;
    });
}

// No reference is taken on the object, so the pointer is good only until the client is removed.
PDEVICE_OBJECT deviceObject(unsigned client) {
    return With(client, PDEVICE_OBJECT{nullptr}, [](ClientDevice* d) { return d->self; });
}

bool dispatch(unsigned client, std::uint32_t code, UsbLinkParams* params) {
    return With(client, false, [&](ClientDevice* d) {
        detail::Send(d, code, params);
        return d->linked;
    });
}

bool start(unsigned client, Direction direction) {
    return With(client, false,
                [&](ClientDevice* d) { return detail::StartStream(d, direction == Direction::Capture); });
}

bool stop(unsigned client, Direction direction) {
    return With(client, false,
                [&](ClientDevice* d) { return detail::StopStream(d, direction == Direction::Capture); });
}

// Reports the client's own record. It stays true through a power-down, which marks the stream
// suspended but does not end it.
bool running(unsigned client, Direction direction) {
    return With(client, false,
                [&](ClientDevice* d) { return d->streams[direction == Direction::Capture].running; });
}

// The result is preset to the same 0xFFFFFFFF that a missing client gives, because Send does
// nothing on an unlinked client and leaves the parameters as they were.
std::uint32_t setFormat(unsigned client, std::uint32_t rate, std::uint32_t bits, bool capture) {
    return With(client, 0xFFFFFFFFu, [&](ClientDevice* d) {
        UsbLinkParams p{};
        p.setFormat = {detail::kInstance, rate, kChannels, bits, 0, capture ? 1u : 0u, 0xFFFFFFFFu};
        detail::Send(d, LINK_SET_FORMAT, &p);
        return p.setFormat.result;
    });
}

std::uint32_t sampleRate(unsigned client, std::uint32_t fallback) {
    return With(client, fallback, [&](ClientDevice* d) {
        UsbLinkParams p{};
        p.getSampleRate = {fallback, fallback};
        detail::Send(d, LINK_GET_SAMPLE_RATE, &p);
        return p.getSampleRate.result;
    });
}

std::uint32_t bufferFrames(unsigned client) {
    return With(client, 0u, [](ClientDevice* d) {
        UsbLinkParams p{};
        detail::Send(d, LINK_GET_BUFFER_FRAMES, &p);
        return p.single.result;
    });
}

std::uint32_t streamActive(unsigned client, std::int32_t kind, std::int32_t direction) {
    return With(client, 0u, [&](ClientDevice* d) {
        UsbLinkParams p{};
        p.queryStreamActive = {kind, direction, 0};
        detail::Send(d, LINK_QUERY_STREAM_ACTIVE, &p);
        return p.queryStreamActive.result;
    });
}

// Only the link is told: the records stay running and the rings attached, so each stream still
// needs stop() to release its memory.
bool stopAll(unsigned client) {
    return With(client, false, [](ClientDevice* d) {
        UsbLinkParams p{};
        p.stream = {LINK_STOP_ALL_DIRECTION, 0, 0, 0};
        detail::Send(d, LINK_STOP_STREAM, &p);
        return d->linked;
    });
}

std::size_t writeRender(unsigned client, const std::int32_t* samples, std::size_t count) {
    return With(client, std::size_t{0}, [&](ClientDevice* d) -> std::size_t {
        detail::Stream& s = d->streams[0];
        if (!s.running)
            return 0;
        // Clamped before the cast, so that a huge count cannot turn into a negative LONG.
        LONG n = static_cast<LONG>(count > kRingSamples ? kRingSamples : count);
        const LONG room = GetRingFreeCount(&s.ring);
        // Rounded down to an even count so that a two-channel frame is never split: with 10
        // samples offered and room for 7, 6 are written. The answer is in samples, which the
        // caller divides by kChannels.
        n = (n < room ? n : room) & ~LONG{1};
        return static_cast<std::size_t>(WriteRingBuffer(&s.ring, samples, n));
    });
}

// A stopped stream answers 0, just like a full ring, so a caller topping up sees no room.
std::size_t renderFree(unsigned client) {
    return With(client, std::size_t{0}, [](ClientDevice* d) -> std::size_t {
        return d->streams[0].running ? static_cast<std::size_t>(GetRingFreeCount(&d->streams[0].ring)) : 0;
    });
}

std::size_t readCapture(unsigned client, std::int32_t* samples, std::size_t count) {
    return With(client, std::size_t{0}, [&](ClientDevice* d) -> std::size_t {
        detail::Stream& s = d->streams[1];
        if (!s.running)
            return 0;
        LONG n = static_cast<LONG>(count > kRingSamples ? kRingSamples : count);
        const LONG fill = GetRingFillCount(&s.ring);
        // A lone sample stays in the ring until its partner arrives: a fill of 1 becomes a request
        // for 0, a fill of 5 one for 4.
        n = (n < fill ? n : fill) & ~LONG{1};
        return static_cast<std::size_t>(ReadRingBuffer(&s.ring, samples, n));
    });
}

std::size_t captureFill(unsigned client) {
    return With(client, std::size_t{0}, [](ClientDevice* d) -> std::size_t {
        return d->streams[1].running ? static_cast<std::size_t>(GetRingFillCount(&d->streams[1].ring)) : 0;
    });
}

// Takes no lock, because the counters are static and outlive the device. Counts of a removed
// client stay readable until ClientAddDevice reuses its slot and zeroes them; the three loads are
// separate, not one snapshot.
Notifications notifications(unsigned client) {
    if (client >= detail::kMaxClients)
        return {};
    const detail::SlotCounters& c = detail::Counters(client);
    return {c.render.load(), c.capture.load(), c.other.load()};
}

} // namespace linkclient
