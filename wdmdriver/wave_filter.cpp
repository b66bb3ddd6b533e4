// The wave filter's description: pin 0 takes the render stream into the DAC node, whose output leaves
// at bridge pin 1; the ADC node takes bridge pin 3's signal out to the capture stream of pin 2. Both
// streaming pins carry the PCM range; the bridge pins the analog range. Driver-global, constant.
#include "platform/portcls/portcls.h"
#include "wdmdriver/filter_pins.h"
#include "wdmdriver/filter_properties.h"
#include "wdmdriver/wave_format_rules.h"
#include "wdmdriver/wave_miniport.h"

namespace {

enum WaveNode : ULONG { NODE_DAC = 0, NODE_ADC = 1 };

KSDATARANGE_AUDIO g_pcmRange = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                WAVE_CHANNELS,
                                16,             // bits per sample, least
                                32,             // most
                                WAVE_RATES[0],  // Hz, least
                                WAVE_RATES[2]}; // most
KSDATARANGE g_analogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};

const PKSDATARANGE g_pcmRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_pcmRange)};
const PKSDATARANGE g_analogRanges[] = {&g_analogRange};

constexpr KSPIN_DESCRIPTOR Pin(const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication, const GUID* name) {
    return {0, nullptr, 0, nullptr, 1, ranges, flow, communication, &KSCATEGORY_AUDIO, name, 0, nullptr};
}

const PCPIN_DESCRIPTOR g_pins[WAVE_PIN_COUNT] = {
    {1, 1, 0, nullptr, Pin(g_pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_PC_SPEAKER)},
    {0, 0, 0, nullptr, Pin(g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr)},
    {1, 1, 0, nullptr,
     Pin(g_pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_RECORDING_CONTROL)},
    {0, 0, 0, nullptr, Pin(g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr)},
};

const PCPROPERTY_ITEM g_filterProperties[] = {{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                               PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                               PropertyHandler_ComponentId}};
const PCAUTOMATION_TABLE g_filterAutomation = {1, g_filterProperties, 0, nullptr};

const PCPROPERTY_ITEM g_dacProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                                            PCPROPERTY_ITEM_FLAG_SET, PropertyHandler_ChannelConfig}};
const PCAUTOMATION_TABLE g_dacAutomation = {1, g_dacProperties, 0, nullptr};

const PCNODE_DESCRIPTOR g_nodes[] = {
    {0, &g_dacAutomation, &KSNODETYPE_DAC, nullptr},
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};

// A node's input is its pin 1, its output its pin 0.
const PCCONNECTION_DESCRIPTOR g_connections[] = {
    {PCFILTER_NODE, WAVE_PIN_RENDER, NODE_DAC, 1},
    {NODE_DAC, 0, PCFILTER_NODE, WAVE_PIN_RENDER_BRIDGE},
    {PCFILTER_NODE, WAVE_PIN_CAPTURE_BRIDGE, NODE_ADC, 1},
    {NODE_ADC, 0, PCFILTER_NODE, WAVE_PIN_CAPTURE},
};

} // namespace

PCFILTER_DESCRIPTOR g_waveFilterDescriptor = {
    0, &g_filterAutomation, WAVE_PIN_COUNT, g_pins, 2, g_nodes, 4, g_connections, 0, nullptr};
