// The VESKA-2's descriptors as tables, and their assembly into bytes. Everything the device says
// about itself lives in the tables below; buildVeskaDescriptors only walks them.
#include "device/veska_descriptors.h"

#include "device/descriptor_builder.h"
#include "device/hid_panel.h"
#include "device/usb_codes.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace vdev {
namespace {

// ---- identity --------------------------------------------------------------------------------------
constexpr std::uint16_t kUsbRelease = 0x0110;    // full speed only: no device qualifier
constexpr std::uint16_t kDeviceRelease = 0x0100; // firmware 1.00
constexpr std::uint8_t kControlPacketBytes = 64; // bMaxPacketSize0
// These are positions in DescriptorSet::strings, where entry 0 is the language list, so kStrings
// has to keep the same order.
constexpr std::uint8_t kManufacturerString = 1, kProductString = 2;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
constexpr std::u16string_view kStrings[] = {u"ORVANTIS", u"VESKA-2"}; // string indices 1, 2
constexpr std::uint8_t kConfigAttributes = 0x80;                      // bus powered
constexpr std::uint8_t kMaxPower = 50;                                // in 2 mA units: 100 mA

// ---- HID function (interface 0) -------------------------------------------------------------------
constexpr std::uint16_t kHidRelease = 0x0111;
constexpr std::uint8_t kHidPollMs = 10;

// ---- audio function (interfaces 1 to 3) -----------------------------------------------------------
// Terminals: playback runs USB streaming IT 1 -> line out OT 2, capture line in IT 3 -> USB
// streaming OT 4. Levels are not audio-class controls (the panel writes them over HID), so there
// is no feature unit.
struct TerminalEntry {
    std::uint8_t subtype; // input or output terminal
    std::uint8_t id;
    std::uint16_t type;
    // Left at 0 for input terminals, whose descriptors have no such field.
    std::uint8_t source; // output terminals: the entity feeding it
};
constexpr std::uint8_t kPlaybackUsbTerminal = 1, kCaptureUsbTerminal = 4;
constexpr TerminalEntry kTerminals[] = {
    {kAcInputTerminal, kPlaybackUsbTerminal, kTerminalUsbStreaming, 0},
    {kAcOutputTerminal, 2, kTerminalLineConnector, kPlaybackUsbTerminal},
    {kAcInputTerminal, 3, kTerminalLineConnector, 0},
    {kAcOutputTerminal, kCaptureUsbTerminal, kTerminalUsbStreaming, 3},
};
constexpr std::uint8_t kChannels = 2;
constexpr std::uint16_t kChannelConfigLeftRight = 0x0003;
constexpr std::uint16_t kAudioClassRelease = 0x0100;
// The audio control header lists these interfaces and takes their count from the array's size.
constexpr std::uint8_t kStreamingInterfaces[] = {kCaptureInterface, kPlaybackInterface};

// Streaming alternates with an endpoint (alternate 0 of interfaces 2 and 3 has none).
struct StreamingAltEntry {
    std::uint8_t interface;
    std::uint8_t alternate;
    std::uint8_t endpoint;
    std::uint8_t terminalLink;
    std::uint8_t subframeBytes; // bytes per sample on the wire
    std::uint8_t bits;
    // A pointer to member, because the packet size comes from the layout at run time while the
    // table itself is constant.
    std::uint16_t DescriptorLayout::*maxPacket;
};
// Rows of one interface are emitted in this order, so their alternate numbers should rise from 1.
constexpr StreamingAltEntry kStreamingAlts[] = {
    {kCaptureInterface, 1, kCaptureEndpoint, kCaptureUsbTerminal, 2, 16,
     &DescriptorLayout::captureMaxPacket16},
    {kCaptureInterface, 2, kCaptureEndpoint, kCaptureUsbTerminal, 3, 24,
     &DescriptorLayout::captureMaxPacket24},
    {kPlaybackInterface, 1, kPlaybackEndpoint, kPlaybackUsbTerminal, 2, 16,
     &DescriptorLayout::playbackMaxPacket16},
    {kPlaybackInterface, 2, kPlaybackEndpoint, kPlaybackUsbTerminal, 3, 24,
     &DescriptorLayout::playbackMaxPacket24},
};
constexpr std::uint8_t kTerminalDelayMs = 1;
constexpr std::uint8_t kIsoInterval = 1; // every 1 ms frame

// ---- the vendor interface of the many-pipes variant ------------------------------------------------
constexpr std::uint16_t kVendorBulkPacket = 64;
// Each of the 12 numbers serves both directions, which gives 24 distinct addresses.
constexpr std::uint8_t kVendorFirstEndpoint = 4, kVendorEndpointsPerDirection = 12; // 0x04..0x0F

// ---- assembly --------------------------------------------------------------------------------------

std::vector<std::uint8_t> stringDescriptor(std::u16string_view text) {
    // USB strings have no terminator; the descriptor's length byte bounds them. The seven
    // characters of the product name make 2 + 14 = 16 bytes.
    DescriptorBuilder b;
    b.open(kDescString);
    for (char16_t c : text) {
        b.u16(static_cast<std::uint16_t>(c));
    }
    b.close();
    return b.bytes();
}

// The endpoint count is taken from alt.endpoints, so that list must be complete before the call.
// The endpoint descriptors themselves are left to the caller, who must write exactly as many as
// the list holds.
void interfaceDescriptor(DescriptorBuilder& b, AlternateInfo& alt, std::uint8_t subclass) {
    b.open(kDescInterface)
        .u8(alt.interface)
        .u8(alt.alternate)
        .u8(static_cast<std::uint8_t>(alt.endpoints.size()))
        .u8(alt.interfaceClass)
        .u8(subclass)
        .u8(0) // protocol
        .u8(0) // no string
        .close();
}

// Needs set.hidReport to be filled already, because the HID descriptor states its length.
// Interface, HID and endpoint descriptors follow in the order HID 1.11 prescribes.
void hidFunction(DescriptorBuilder& b, DescriptorSet& set, const DescriptorLayout& layout) {
    const auto packet = static_cast<std::uint16_t>(layout.hidReportBytes);
    AlternateInfo alt{kHidInterface, 0, kHidClass, 0, {{kHidEndpoint, kEpInterrupt, packet}}};
    interfaceDescriptor(b, alt, 0);
    // Marks where the HID descriptor starts, so its bytes can also be stored alone in set.hid. The
    // copy is made before the endpoint descriptor is appended; otherwise it would include that as
    // well.
    const std::size_t hidAt = b.size();
    b.open(kDescHid)
        .u16(kHidRelease)
        .u8(0) // country code: none
        .u8(1) // one class descriptor follows: the report descriptor
        .u8(kDescHidReport)
        .u16(static_cast<std::uint16_t>(set.hidReport.size()))
        .close();
    set.hid.assign(b.bytes().begin() + static_cast<std::ptrdiff_t>(hidAt), b.bytes().end());
    b.open(kDescEndpoint).u8(kHidEndpoint).u8(kEpInterrupt).u16(packet).u8(kHidPollMs).close();
    set.alternates.push_back(alt);
}

// Writes the audio control interface: a header naming the streaming interfaces, then one
// descriptor per terminal. The header's total length covers the terminals too, so it is written as
// 0 and patched once they are all in place.
void controlInterface(DescriptorBuilder& b, DescriptorSet& set) {
    AlternateInfo alt{kControlInterface, 0, kAudioClass, 0, {}};
    interfaceDescriptor(b, alt, kSubclassAudioControl);
    const std::size_t headerAt = b.size();
    b.open(kDescCsInterface).u8(kAcHeader).u16(kAudioClassRelease);
    const std::size_t totalAt = b.size();
    b.u16(0).u8(static_cast<std::uint8_t>(std::size(kStreamingInterfaces)));
    for (std::uint8_t n : kStreamingInterfaces) {
        b.u8(n);
    }
    b.close();
    for (const TerminalEntry& t : kTerminals) {
        b.open(kDescCsInterface).u8(t.subtype).u8(t.id).u16(t.type).u8(0); // no associated terminal
        // The two kinds differ after the associated terminal: an input describes its channels, an
        // output names the entity that feeds it.
        if (t.subtype == kAcInputTerminal) {
            b.u8(kChannels).u16(kChannelConfigLeftRight).u8(0).u8(0); // channel names, terminal name
        } else {
            b.u8(t.source).u8(0);
        }
        b.close();
    }
    // With the tables above: a 10-byte header, two input terminals of 12 and two output terminals
    // of 9 give 52. The standard interface descriptor before headerAt is not counted.
    b.patchU16(totalAt, static_cast<std::uint16_t>(b.size() - headerAt));
    set.alternates.push_back(alt);
}

// Emits one streaming interface: the idle alternate first, then the rows of kStreamingAlts that
// belong to it. Each alternate is also recorded in set.alternates, in the same order as in the
// configuration bytes.
void streamingInterface(DescriptorBuilder& b, DescriptorSet& set, const DescriptorLayout& layout,
                        std::uint8_t interface) {
    // The idle alternate has no endpoint, so selecting it reserves no isochronous bandwidth.
    AlternateInfo idle{interface, 0, kAudioClass, 0, {}};
    interfaceDescriptor(b, idle, kSubclassAudioStreaming);
    set.alternates.push_back(idle);
    for (const StreamingAltEntry& s : kStreamingAlts) {
        // Only the 24-bit capture alternate is optional. It is the last of its interface, so
        // leaving it out makes no gap in the alternate numbers.
        const bool dropped = s.interface == kCaptureInterface && s.alternate == 2 && !layout.captureAlt2;
        if (s.interface != interface || dropped) {
            continue;
        }
        // Read once and used for both the recorded endpoint and its descriptor, so the two cannot
        // disagree.
        const std::uint16_t maxPacket = layout.*s.maxPacket;
        AlternateInfo alt{interface,
                          s.alternate,
                          kAudioClass,
                          s.subframeBytes,
                          {{s.endpoint, kEpIsoSynchronous, maxPacket}}};
        interfaceDescriptor(b, alt, kSubclassAudioStreaming);
        b.open(kDescCsInterface)
            .u8(kAsGeneral)
            .u8(s.terminalLink)
            .u8(kTerminalDelayMs)
            .u16(kFormatPcm)
            .close();
        // The length is 8 bytes plus 3 per rate, so two rates give 14. In Audio Class 1.0 a rate
        // count of 0 announces a continuous range instead of a list, so layout.rates needs at
        // least one entry.
        b.open(kDescCsInterface)
            .u8(kAsFormatType)
            .u8(kFormatTypeI)
            .u8(kChannels)
            .u8(s.subframeBytes)
            .u8(s.bits)
            .u8(static_cast<std::uint8_t>(layout.rates.size()));
        for (std::uint32_t rate : layout.rates) {
            b.u24(rate);
        }
        b.close();
        // Audio Class endpoints carry bRefresh and bSynchAddress (9 bytes); no feedback endpoint.
        b.open(kDescEndpoint)
            .u8(s.endpoint)
            .u8(kEpIsoSynchronous)
            .u16(maxPacket)
            .u8(kIsoInterval)
            .u8(0)
            .u8(0)
            .close();
        // Sampling-frequency control, no lock delay.
        b.open(kDescCsEndpoint).u8(kEpGeneral).u8(kEpControlSamplingFreq).u8(0).u16(0).close();
        set.alternates.push_back(alt);
    }
}

// Builds a vendor interface with bulk endpoints that alternate between OUT and IN. The endpoint
// list is filled in a first pass because the interface descriptor, which comes before the
// endpoints, states their count.
void vendorInterface(DescriptorBuilder& b, DescriptorSet& set, const DescriptorLayout& layout,
                     std::uint8_t interface) {
    AlternateInfo alt{interface, 0, kVendorClass, 0, {}};
    for (std::uint32_t i = 0; i < layout.vendorEndpoints; ++i) {
        // Slots 0, 1, 2 and 23 give addresses 0x04, 0x84, 0x05 and 0x8F. From the 25th endpoint
        // on, the addresses repeat from 0x04.
        const std::uint32_t slot = i % (2u * kVendorEndpointsPerDirection);
        const std::uint8_t number = static_cast<std::uint8_t>(kVendorFirstEndpoint + slot / 2);
        const std::uint8_t address = static_cast<std::uint8_t>((slot % 2) ? (number | kDirIn) : number);
        alt.endpoints.push_back({address, kEpBulk, kVendorBulkPacket});
    }
    interfaceDescriptor(b, alt, 0);
    for (const EndpointInfo& e : alt.endpoints) {
        b.open(kDescEndpoint).u8(e.address).u8(e.attributes).u16(e.maxPacket).u8(0).close();
    }
    set.alternates.push_back(alt);
}

} // namespace

// Returns null when the pair does not exist, for example capture alternate 2 in a layout without
// it. The pointer refers into alternates, so it is valid only while that vector is unchanged.
const AlternateInfo* DescriptorSet::find(std::uint8_t interface, std::uint8_t alternate) const {
    const AlternateInfo* found = nullptr;
    for (const AlternateInfo& a : alternates) {
        if (a.interface == interface && a.alternate == alternate) {
            found = &a;
            break;
        }
    }
    return found;
}

// Alternates of one streaming interface share an endpoint address but may differ in packet size.
// The first match in table order is returned, so this tells whether an address exists, not the
// packet size of the alternate in use. Null when no alternate has it.
const EndpointInfo* DescriptorSet::anyEndpoint(std::uint8_t address) const {
    const EndpointInfo* found = nullptr;
    for (const AlternateInfo& a : alternates) {
        for (const EndpointInfo& e : a.endpoints) {
            if (e.address == address && found == nullptr) {
                found = &e;
            }
        }
    }
    return found;
}

// Builds the device, string and configuration descriptors from one layout. The configuration is
// assembled front to back while interfaces are counted, and its total length and interface count
// are filled in at the end, when both are known.
DescriptorSet buildVeskaDescriptors(const DescriptorLayout& layout) {
    DescriptorSet set;
    if (layout.hidInterface) {
        // Made first, since hidFunction puts its size into the HID descriptor.
        set.hidReport = hidReportDescriptor(layout.hidReportBytes);
    }

    DescriptorBuilder device;
    device.open(kDescDevice)
        .u16(kUsbRelease)
        .u8(0) // class, subclass, protocol: per interface
        .u8(0)
        .u8(0)
        .u8(kControlPacketBytes)
        .u16(layout.vendorId)
        .u16(layout.productId)
        .u16(kDeviceRelease)
        .u8(kManufacturerString)
        .u8(kProductString)
        .u8(0) // no serial number
        .u8(1) // one configuration
        .close();
    set.device = device.bytes();

    DescriptorBuilder languages;
    // String index 0 is reserved by USB for the list of language ids, so it has to be pushed
    // before the texts.
    languages.open(kDescString).u16(kLanguageEnglishUs).close();
    set.strings.push_back(languages.bytes());
    for (std::u16string_view s : kStrings) {
        set.strings.push_back(stringDescriptor(s));
    }

    DescriptorBuilder config;
    // The first two values, total length and number of interfaces, are placeholders at offsets 2
    // and 4.
    config.open(kDescConfiguration)
        .u16(0)
        .u8(0)
        .u8(kConfigurationValue)
        .u8(0)
        .u8(kConfigAttributes)
        .u8(kMaxPower)
        .close();
    std::uint8_t interfaces = 0;
    // Interface numbers are constants, so leaving this function out does not renumber the audio
    // interfaces.
    if (layout.hidInterface) {
        hidFunction(config, set, layout);
        ++interfaces;
    }
    controlInterface(config, set);
    streamingInterface(config, set, layout, kCaptureInterface);
    streamingInterface(config, set, layout, kPlaybackInterface);
    // Audio control, capture and playback, which are present in every layout.
    interfaces += 3;
    if (layout.vendorEndpoints > 0) {
        vendorInterface(config, set, layout, static_cast<std::uint8_t>(kPlaybackInterface + 1));
        ++interfaces;
    }
    // Must follow the last append, or the size would be too small. A layout that sets
    // totalLengthField gets that value in the descriptor even if it differs from the real size;
    // the bytes themselves are neither cut nor padded.
    config.patchU16(2, layout.totalLengthField.value_or(static_cast<std::uint16_t>(config.size())));
    set.configuration = config.bytes();
    // Offset 4 is a single byte, so it is set in the finished copy instead of through the 16-bit
    // patch. A full layout with HID and vendor interfaces gives 1 + 3 + 1 = 5.
    set.configuration[4] = interfaces;
    set.numInterfaces = interfaces;
    return set;
}

} // namespace vdev
