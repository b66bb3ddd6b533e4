// sim::portcls: a front over the Port Class layer's internal accounting, faults and records.
#include "platform/sim/portcls.h"

#include "platform/kernel/internal/utf16.h"
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/inspect.h"
#include "platform/portcls/internal/ks_front.h"
#include "platform/portcls/ks_guids.h"

#include <algorithm>

namespace sim::portcls {
namespace {

using platform::portcls::Counted;

const char* KindName(platform::portcls::PortKind kind) {
    switch (kind) {
    case platform::portcls::PortKind::WavePci:
        return "WavePci";
    case platform::portcls::PortKind::Topology:
        return "Topology";
    case platform::portcls::PortKind::WaveCyclic:
        return "WaveCyclic";
    }
    return "?";
}

// InspectSubdevices returns the total count even when the array is too small. With 11 subdevices
// the first call answers 11 for 8 slots, so the array grows to 11 and the second call fills it.
std::vector<platform::portcls::SubdeviceView> Views(PDEVICE_OBJECT adapterDevice) {
    std::vector<platform::portcls::SubdeviceView> views(8);
    ULONG count = platform::portcls::InspectSubdevices(adapterDevice, views.data(), views.size());
    if (count > views.size()) {
        views.resize(count);
        count = platform::portcls::InspectSubdevices(adapterDevice, views.data(), views.size());
    }
    // Drops unused slots. The minimum matters if more were registered between the two calls: an
    // answer of 12 for 11 slots keeps the 11 that were filled.
    views.resize(std::min<std::size_t>(count, views.size()));
    return views;
}

} // namespace

void failCall(FaultPoint point, NTSTATUS status, unsigned skip, unsigned count) {
    platform::portcls::ArmFault(point, status, skip, count);
}

void clearFaults() {
    platform::portcls::ClearFaults();
}

// Inside the body the using declaration hides the struct Live, so Live(...) calls the internal
// counter function.
Live live() {
    using platform::portcls::Live;
    // The values must follow the field order of the struct; all are long, so the compiler would
    // not notice two swapped.
    return {Live(Counted::AdapterDevices),   Live(Counted::Ports),      Live(Counted::ServiceGroups),
            Live(Counted::DmaChannels),      Live(Counted::Subdevices), Live(Counted::Connections),
            Live(Counted::Filters),          Live(Counted::Pins),       Live(Counted::StreamRequests),
            Live(Counted::UnmatchedReleases)};
}

void matchFormatsToRanges(bool on) {
    platform::portcls::SetMatchFormatsToRanges(on);
}

// Categories are copied from the view's array, using just its first categoryCount entries, so the
// result owns its data.
std::vector<Subdevice> subdevices(PDEVICE_OBJECT adapterDevice) {
    std::vector<Subdevice> out;
    for (const auto& v : Views(adapterDevice))
        out.push_back({platform::utf16::ToUtf8(v.name), KindName(v.kind),
                       std::vector<GUID>(v.categories, v.categories + v.categoryCount)});
    return out;
}

// Connections refer to subdevices by index, so the names are fetched first and looked up by
// position. Sizing the array works as in Views.
std::vector<Connection> physicalConnections(PDEVICE_OBJECT adapterDevice) {
    const std::vector<Subdevice> names = subdevices(adapterDevice);
    std::vector<platform::portcls::ConnectionView> views(8);
    ULONG count = platform::portcls::InspectConnections(adapterDevice, views.data(), views.size());
    if (count > views.size()) {
        views.resize(count);
        count = platform::portcls::InspectConnections(adapterDevice, views.data(), views.size());
    }
    std::vector<Connection> out;
    for (ULONG i = 0; i < count && i < views.size(); ++i) {
        const auto& v = views[i];
        // An index beyond the names gives "?" instead of reading past the end: with 3 names, index
        // 2 is the last and 3 gives "?". This can happen if a subdevice is registered after the
        // names were read.
        auto name = [&](ULONG index) { return index < names.size() ? names[index].name : std::string("?"); };
        out.push_back({name(v.fromSubdevice), v.fromPin, name(v.toSubdevice), v.toPin});
    }
    return out;
}

// The checks run left to right and each needs the one before: the adapter must exist, then
// SubdeviceIndexOf fills index, which PhysicalConnectionOf uses to fill peer. The first failure
// gives an empty result.
std::optional<Peer> physicalPeer(PDEVICE_OBJECT adapterDevice, const std::string& subdevice,
                                 std::uint32_t pin) {
    platform::portcls::AdapterDevice* adapter = platform::portcls::AdapterOf(adapterDevice);
    const std::u16string name = platform::utf16::FromUtf8(subdevice);
    ULONG index = 0;
    platform::portcls::PhysicalPeer peer{};
    if (adapter == nullptr || !platform::portcls::SubdeviceIndexOf(adapterDevice, name.c_str(), &index) ||
        !platform::portcls::PhysicalConnectionOf(adapter, index, pin, &peer))
        return std::nullopt;
    WCHAR link[512] = {};
    const std::vector<Subdevice> names = subdevices(adapterDevice);
    Peer out{peer.subdevice < names.size() ? names[peer.subdevice].name : "?", peer.pin, peer.outgoing, ""};
    // A peer without an audio interface link is still returned, with link left as "".
    if (NT_SUCCESS(platform::portcls::SubdeviceLinkOf(adapter, peer.subdevice, KSCATEGORY_AUDIO, link, 512)))
        out.link = platform::utf16::ToUtf8(link);
    return out;
}

} // namespace sim::portcls
