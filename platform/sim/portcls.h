// Control API of the Port Class layer, for the rig and tests: injected failures of its calls, the
// accounting of what it has alive (its Kernel Streaming files and streams included), the format check
// of pin creation, and what an adapter device has registered (subdevices with the
// categories of their device interfaces, physical connections).
#pragma once

#include "platform/kernel/io.h"
#include "platform/portcls/internal/faults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::portcls {

using FaultPoint = platform::portcls::FaultPoint;

// From now on the call at point fails with status, `count` times, after `skip` calls that succeed.
// Cleared when a machine boots.
void failCall(FaultPoint point, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES, unsigned skip = 0,
              unsigned count = 1);
void clearFaults();

struct Live {
    long adapterDevices;
    long ports;
    long serviceGroups;
    long dmaChannels;
    long subdevices;        // registrations
    long connections;       // physical connections recorded
    long filters;           // filter files open
    long pins;              // pin objects (a pin file, or a stream still holding its port stream)
    long streamRequests;    // streaming requests queued on pins
    long unmatchedReleases; // ReleaseMapping calls that named no mapping handed out (since boot)
};
Live live();

// Whether pin creation and format changes through a pin's handle require the format to match one of
// the pin's data ranges by its identifiers (on when a machine boots). Off, formats reach the
// miniport's NewStream and SetFormat as the program sent them.
void matchFormatsToRanges(bool on);

struct Subdevice {
    std::string name;
    std::string port; // "WavePci", "Topology" or "WaveCyclic"
    std::vector<GUID> categories;
};
// The subdevices registered on an adapter device, in registration order (empty for any other device).
std::vector<Subdevice> subdevices(PDEVICE_OBJECT adapterDevice);

struct Connection {
    std::string from; // subdevice names
    std::uint32_t fromPin;
    std::string to;
    std::uint32_t toPin;
};
std::vector<Connection> physicalConnections(PDEVICE_OBJECT adapterDevice);

// What Port Class answers a client about one pin of a subdevice: the other end of its physical
// connection, with the symbolic link of that subdevice's KSCATEGORY_AUDIO interface. Empty when the
// pin has none.
struct Peer {
    std::string subdevice;
    std::uint32_t pin;
    bool outgoing; // data flows from the pin asked about to the peer
    std::string link;
};
std::optional<Peer> physicalPeer(PDEVICE_OBJECT adapterDevice, const std::string& subdevice,
                                 std::uint32_t pin);

} // namespace sim::portcls
