// The topology miniport and its filter description (topology_miniport.h).
#include "wdmdriver/topology_miniport.h"

#include "platform/portcls/ks_guids.h"
#include "wdmdriver/filter_pins.h"

namespace {

// Builds a constant-shaped filter description from nested static tables and answers it to the
// port: the analog range goes into the pins, and pins and connections go into the descriptor.
// These tables are shared by all instances of the miniport, so what GetDescription writes into a
// pin is seen by each of them. Until Init runs, link_ is all zero, which GetDescription takes as
// instance 0. Init keeps a reference on the port, and the destructor gives it back.
KSDATARANGE g_analogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// The three instance counts are 0 because a bridge pin stands for a fixed connection and is not
// opened as a stream.
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID* category) {
    return {0,
            0,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, 1, g_analogRanges, flow, KSPIN_COMMUNICATION_NONE, category, nullptr, 0,
             nullptr}};
}

// GetDescription writes the categories and names of pins 1 and 2.
PCPIN_DESCRIPTOR g_pins[TOPOLOGY_PIN_COUNT] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR),
    BridgePin(KSPIN_DATAFLOW_OUT, nullptr),
    BridgePin(KSPIN_DATAFLOW_IN, nullptr),
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR),
};

// Each entry runs from source to sink. With PCFILTER_NODE on both sides, a filter input pin is
// joined straight to a filter output pin.
const PCCONNECTION_DESCRIPTOR g_connections[] = {
    {PCFILTER_NODE, TOPOLOGY_PIN_WAVE_IN, PCFILTER_NODE, TOPOLOGY_PIN_SPEAKER},
    {PCFILTER_NODE, TOPOLOGY_PIN_LINE_IN, PCFILTER_NODE, TOPOLOGY_PIN_WAVE_OUT},
};

const PCAUTOMATION_TABLE g_automation = {0, nullptr, 0, nullptr};

// The literal 2 is the length of g_connections and must change with it.
PCFILTER_DESCRIPTOR g_descriptor = {
    0, &g_automation, TOPOLOGY_PIN_COUNT, g_pins, 0, nullptr, 2, g_connections, 0, nullptr};

} // namespace

PhysicalConnectionTable g_physicalConnections = PHYSICAL_CONNECTIONS;

TopologyMiniport::~TopologyMiniport() {
    // port_ is still null when the object goes away without Init having run.
    if (port_ != nullptr)
        port_->Release();
}

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology)
        return Answer(static_cast<IMiniportTopology*>(this), object);
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    g_physicalConnections = PHYSICAL_CONNECTIONS;
    if (link_.instance == 0) {
        g_pins[TOPOLOGY_PIN_SPEAKER].KsPinDescriptor.Category = &KSNODETYPE_SPEAKER;
        g_pins[TOPOLOGY_PIN_LINE_IN].KsPinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
        g_pins[TOPOLOGY_PIN_SPEAKER].KsPinDescriptor.Name = &VESKA_PIN_NAME;
        g_pins[TOPOLOGY_PIN_LINE_IN].KsPinDescriptor.Name = &VESKA_PIN_NAME;
    }
    *description = &g_descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
    // The adapter argument is read as a link record, not called as a COM object, so the caller
    // must pass a UsbLinkInterface here.
    const auto* record = reinterpret_cast<const UsbLinkInterface*>(unknownAdapter);
    link_ = {record->Dispatch, record->DispatchContext, record->Instance};
    port_ = port;
    port_->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    return CreateWdmObject<TopologyMiniport, IMiniportTopology>(unknown, outerUnknown, poolType);
}
