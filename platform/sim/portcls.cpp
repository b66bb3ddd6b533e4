// sim::portcls: a front over the Port Class layer's internal accounting, faults and records.
#include "platform/sim/portcls.h"

#include "platform/kernel/internal/utf16.h"
#include "platform/portcls/internal/accounting.h"
#include "platform/portcls/internal/inspect.h"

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

std::vector<platform::portcls::SubdeviceView> Views(PDEVICE_OBJECT adapterDevice) {
    std::vector<platform::portcls::SubdeviceView> views(8);
    ULONG count = platform::portcls::InspectSubdevices(adapterDevice, views.data(), views.size());
    if (count > views.size()) {
        views.resize(count);
        count = platform::portcls::InspectSubdevices(adapterDevice, views.data(), views.size());
    }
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

Live live() {
    using platform::portcls::Live;
    return {Live(Counted::AdapterDevices), Live(Counted::Ports),      Live(Counted::ServiceGroups),
            Live(Counted::DmaChannels),    Live(Counted::Subdevices), Live(Counted::Connections)};
}

bool nothingLive() {
    const Live l = live();
    return l.adapterDevices == 0 && l.ports == 0 && l.serviceGroups == 0 && l.dmaChannels == 0 &&
           l.subdevices == 0 && l.connections == 0;
}

std::vector<Subdevice> subdevices(PDEVICE_OBJECT adapterDevice) {
    std::vector<Subdevice> out;
    for (const auto& v : Views(adapterDevice))
        out.push_back({platform::utf16::ToUtf8(v.name), KindName(v.kind),
                       std::vector<GUID>(v.categories, v.categories + v.categoryCount)});
    return out;
}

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
        auto name = [&](ULONG index) { return index < names.size() ? names[index].name : std::string("?"); };
        out.push_back({name(v.fromSubdevice), v.fromPin, name(v.toSubdevice), v.toPin});
    }
    return out;
}

} // namespace sim::portcls
