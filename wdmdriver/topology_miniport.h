// TopologyMiniport: the miniport of the topology subdevice under Port Class's topology port, a
// pass-through filter of four bridge pins and no nodes: the render signal enters at pin 0 from the
// wave filter and leaves at the speaker pin 1; the line input at pin 2 passes to pin 3, which feeds the
// wave filter's capture bridge. It offers no volume, mute or source control (the panel sets the
// device's levels through the device's own interface). Port Class calls it at PASSIVE_LEVEL.
#pragma once

#include "platform/portcls/portcls.h"
#include "wdmdriver/unknown_base.h"
#include "wdmdriver/usbdriver_link.h"

class TopologyMiniport final : public WdmObject<IMiniportTopology> {
public:
    explicit TopologyMiniport(PUNKNOWN outerUnknown) : WdmObject(outerUnknown) {}
    ~TopologyMiniport() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    // Writes the physical connection table and, for Instance 0, the speaker and line pins' categories
    // and names again (the same values every time), then answers the filter description.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    // STATUS_NOT_IMPLEMENTED: Port Class intersects the analog ranges itself.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

private:
    PPORTTOPOLOGY port_ = nullptr;
    LinkTarget link_ = {}; // only the instance is used
};

// Port Class's creation function of the topology miniport: its IMiniportTopology in *unknown.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                POOL_TYPE poolType);

// The product's own name of the speaker and line pins; the text behind it is registered outside the
// driver. {71E4C2D8-B90F-4A3B-8E56-0F2C9D7A4B13}
inline constexpr GUID VESKA_PIN_NAME = {
    0x71E4C2D8, 0xB90F, 0x4A3B, {0x8E, 0x56, 0x0F, 0x2C, 0x9D, 0x7A, 0x4B, 0x13}};
