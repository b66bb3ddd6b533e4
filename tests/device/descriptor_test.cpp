// The configuration the device answers, walked the way a host parses it: every descriptor's length
// adds up to wTotalLength, interfaces and endpoints are where their counts say, and the Audio Class
// and HID descriptors are well formed; for the shipping layout and each malformed variant.
#include "device/hid_panel.h"
#include "device/usb_codes.h"
#include "device/veska_descriptors.h"
#include "device/wire_format.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vdev {
namespace {

// The bytes of one descriptor, its length first and its type second. Multi-byte fields are
// little-endian, so u24 reads 00 77 01 as 96000. The offset passed in must leave room for the
// whole field; type() relies on split() storing at least two bytes.
struct Desc {
    std::vector<std::uint8_t> b;
    std::uint8_t type() const { return b[1]; }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
    std::uint32_t u24(std::size_t at) const { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
};

// Splits a configuration into its descriptors; fails the test on a length that runs past the end.
std::vector<Desc> split(const std::vector<std::uint8_t>& config) {
    std::vector<Desc> out;
    std::size_t at = 0;
    while (at < config.size()) {
        const std::size_t len = config[at];
        EXPECT_GE(len, 2u) << "descriptor at " << at;
        EXPECT_LE(at + len, config.size()) << "descriptor at " << at;
        // The EXPECTs above only record the failure, so the loop has to be left here: a length of
        // 0 would never advance `at`, and one past the end would make the copy below read outside
        // the buffer.
        if (len < 2 || at + len > config.size()) {
            break;
        }
        out.push_back({{config.begin() + static_cast<std::ptrdiff_t>(at),
                        config.begin() + static_cast<std::ptrdiff_t>(at + len)}});
        at += len;
    }
    return out;
}

// What walk() finds, for the tests to compare with the layout they asked for. An alternate without
// endpoints still gets a key with an empty list, so it can be told from a missing alternate.
// endpointsAtAlt0 adds up the declared endpoint counts, not the endpoint descriptors seen.
struct Shape {
    std::set<std::uint8_t> interfaces;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<std::uint8_t>>
        endpoints; // (if, alt) -> addrs
    std::size_t endpointsAtAlt0 = 0;
};

// Walks a whole configuration and checks its structure; `shape` receives what it found.
void walk(const std::vector<std::uint8_t>& config, std::size_t expectedTotal, Shape& shape) {
    const std::vector<Desc> ds = split(config);
    std::size_t sum = 0;
    for (const Desc& d : ds) {
        sum += d.b.size();
    }
    EXPECT_EQ(sum, expectedTotal);
    EXPECT_EQ(ds.at(0).type(), kDescConfiguration);
    EXPECT_EQ(ds[0].b.size(), 9u);

    std::set<std::uint8_t> terminals, usbStreamingTerminals;
    // 0xFF stands for "no interface yet". An endpoint arriving this early is not filed under this
    // key: it fails on endpointsLeft, which starts at 0.
    std::pair<std::uint8_t, std::uint8_t> current{0xFF, 0xFF};
    std::uint8_t currentClass = 0, currentSubclass = 0;
    std::size_t endpointsLeft = 0;
    std::size_t acHeaderAt = 0, acDeclared = 0;
    bool sawGeneral = false, sawFormat = false;
    std::uint8_t formatSubframe = 0;
    for (std::size_t i = 1; i < ds.size(); ++i) {
        const Desc& d = ds[i];
        switch (d.type()) {
        case kDescInterface:
            EXPECT_EQ(endpointsLeft, 0u) << "interface before the previous one's endpoints";
            EXPECT_EQ(d.b.size(), 9u);
            current = {d.b[2], d.b[3]};
            currentClass = d.b[5];
            currentSubclass = d.b[6];
            endpointsLeft = d.b[4];
            shape.interfaces.insert(d.b[2]);
            shape.endpoints[current];
            if (current.second == 0) {
                shape.endpointsAtAlt0 += d.b[4];
            }
            // Each alternate must bring its own AS_GENERAL and FORMAT_TYPE; those of the previous
            // one must not satisfy the check at its endpoint.
            sawGeneral = sawFormat = false;
            break;
        case kDescEndpoint: {
            // An ASSERT, because the unsigned count would wrap at the decrement below. It returns
            // from walk() only; the calling test carries on with what `shape` holds so far.
            ASSERT_GT(endpointsLeft, 0u) << "endpoint beyond bNumEndpoints";
            --endpointsLeft;
            const bool audio = currentClass == kAudioClass && currentSubclass == kSubclassAudioStreaming;
            EXPECT_EQ(d.b.size(), audio ? 9u : 7u);
            shape.endpoints[current].push_back(d.b[2]);
            if (audio) {
                EXPECT_TRUE(sawGeneral && sawFormat) << "AS_GENERAL and FORMAT_TYPE precede the endpoint";
                EXPECT_EQ(d.b[3] & 0x03, 1) << "isochronous";
                EXPECT_EQ(d.b[6], 1) << "bInterval";
                // The next descriptor is the class-specific endpoint with the sampling-frequency control.
                ASSERT_LT(i + 1, ds.size());
                const Desc& cs = ds[i + 1];
                EXPECT_EQ(cs.type(), kDescCsEndpoint);
                EXPECT_EQ(cs.b.size(), 7u);
                EXPECT_EQ(cs.b[2], kEpGeneral);
                EXPECT_EQ(cs.b[3] & kEpControlSamplingFreq, kEpControlSamplingFreq);
                // A packet at the fastest rate fits (capture at 24 bits is the exception the driver avoids).
                const std::uint32_t fb = frameBytes(formatSubframe);
                // The sample size comes from the FORMAT_TYPE seen before this endpoint. At 3 bytes
                // per sample a stereo frame is 6 bytes, so a size of 288 would pass as 48 frames
                // and 290 would fail with 2 bytes over.
                EXPECT_EQ(d.u16(4) % fb, 0u) << "wMaxPacketSize holds whole frames";
            }
            break;
        }
        // The audio endpoint case has already checked this one by looking ahead; it is accepted
        // here so that it does not reach the default failure.
        case kDescCsEndpoint:
            break;
        case kDescHid:
            EXPECT_EQ(currentClass, kHidClass);
            EXPECT_EQ(d.b.size(), 9u);
            EXPECT_EQ(d.b[5], 1);
            EXPECT_EQ(d.b[6], kDescHidReport);
            // A host learns the size of the report descriptor from this field before fetching it,
            // so the two must agree.
            EXPECT_EQ(d.u16(7), hidReportDescriptor().size());
            break;
        case kDescCsInterface:
            // Control and streaming interfaces share this descriptor type, and the audio class
            // reuses subtype numbers between them: 1 is the header in one and AS_GENERAL in the
            // other. The class and subclass of the interface being walked therefore decide how
            // byte 2 is read.
            if (currentClass == kAudioClass && currentSubclass == kSubclassAudioControl) {
                if (d.b[2] == kAcHeader) {
                    acHeaderAt = i;
                    acDeclared = d.u16(5);
                    EXPECT_EQ(d.u16(3), 0x0100);
                    EXPECT_EQ(d.b[7], 2);
                    EXPECT_EQ(d.b.size(), 8u + d.b[7]);
                    EXPECT_EQ(d.b[8], kCaptureInterface);
                    EXPECT_EQ(d.b[9], kPlaybackInterface);
                } else if (d.b[2] == kAcInputTerminal) {
                    EXPECT_EQ(d.b.size(), 12u);
                    EXPECT_EQ(d.b[7], 2) << "stereo";
                    terminals.insert(d.b[3]);
                    if (d.u16(4) == kTerminalUsbStreaming) {
                        usbStreamingTerminals.insert(d.b[3]);
                    }
                } else if (d.b[2] == kAcOutputTerminal) {
                    EXPECT_EQ(d.b.size(), 9u);
                    // The source must be a terminal already seen, so an input has to come before
                    // the output it feeds. The output's own id is added only afterwards, so it
                    // cannot pass by naming itself.
                    EXPECT_TRUE(terminals.count(d.b[7])) << "source entity exists";
                    terminals.insert(d.b[3]);
                    if (d.u16(4) == kTerminalUsbStreaming) {
                        usbStreamingTerminals.insert(d.b[3]);
                    }
                } else {
                    ADD_FAILURE() << "unexpected AC descriptor subtype " << int(d.b[2]);
                }
            } else {
                EXPECT_EQ(currentSubclass, kSubclassAudioStreaming);
                if (d.b[2] == kAsGeneral) {
                    EXPECT_EQ(d.b.size(), 7u);
                    // The audio control interface must come first, as its terminals fill this set.
                    // A link to a terminal that exists but is not of the USB streaming type fails.
                    EXPECT_TRUE(usbStreamingTerminals.count(d.b[3])) << "terminal link";
                    EXPECT_EQ(d.u16(5), kFormatPcm);
                    sawGeneral = true;
                } else if (d.b[2] == kAsFormatType) {
                    EXPECT_EQ(d.b[3], kFormatTypeI);
                    EXPECT_EQ(d.b[4], 2);
                    formatSubframe = d.b[5];
                    EXPECT_EQ(d.b[6], current.second == 1 ? 16 : 24);
                    EXPECT_EQ(d.b[5], current.second == 1 ? 2 : 3);
                    // An ASSERT, since the loop below reads three bytes for each declared rate.
                    // With three rates the descriptor is 8 + 9 = 17 bytes long.
                    ASSERT_EQ(d.b.size(), 8u + 3u * d.b[7]);
                    std::vector<std::uint32_t> rates;
                    for (std::size_t r = 0; r < d.b[7]; ++r) {
                        rates.push_back(d.u24(8 + 3 * r));
                    }
                    EXPECT_EQ(rates, (std::vector<std::uint32_t>{44100, 48000, 96000}));
                    sawFormat = true;
                }
            }
            break;
        default:
            ADD_FAILURE() << "unexpected descriptor type " << int(d.type());
        }
    }
    // Inside the loop an interface is checked for missing endpoints when the next one begins; the
    // last has no successor and is checked here.
    EXPECT_EQ(endpointsLeft, 0u);
    // The AC header's total covers itself and the terminals that follow it.
    std::size_t acBytes = 0;
    for (std::size_t i = acHeaderAt; i < ds.size() && ds[i].type() == kDescCsInterface; ++i) {
        acBytes += ds[i].b.size();
    }
    EXPECT_EQ(acBytes, acDeclared);
    EXPECT_EQ(config[4], shape.interfaces.size()) << "bNumInterfaces";
}

using Alt = std::pair<std::uint8_t, std::uint8_t>;
using Endpoints = std::vector<std::uint8_t>;

struct LayoutCase {
    std::string name;
    DescriptorLayout layout;
    std::map<Alt, Endpoints> expected;
};

// Takes a pointer to the flag, so one helper can switch off whichever part a case is about while
// the other options keep their defaults.
DescriptorLayout without(bool DescriptorLayout::*flag) {
    DescriptorLayout l;
    l.*flag = false;
    return l;
}

// Interface 1 is audio control and has no endpoints. Interfaces 2 and 3 are capture and playback:
// alternate 0 is empty, and alternates 1 and 2 share one address. Bit 7 marks the direction to the
// host, so 0x82 is IN and 0x03 is OUT.
const std::map<Alt, Endpoints> kAudio = {
    {{1, 0}, {}}, {{2, 0}, {}},     {{2, 1}, {0x82}}, {{2, 2}, {0x82}},
    {{3, 0}, {}}, {{3, 1}, {0x03}}, {{3, 2}, {0x03}},
};

std::map<Alt, Endpoints> withHid(std::map<Alt, Endpoints> m) {
    m[{0, 0}] = {0x81};
    return m;
}

TEST(DeviceDescriptors, ConfigurationsWalkCleanlyInEveryLayout) {
    DescriptorLayout shortLength;
    shortLength.totalLengthField = 4;
    std::map<Alt, Endpoints> noAlt2 = withHid(kAudio);
    noAlt2.erase({2, 2});
    const std::vector<LayoutCase> cases = {
        {"shipping", {}, withHid(kAudio)},
        {"without HID", without(&DescriptorLayout::hidInterface), kAudio},
        {"capture without alternate 2", without(&DescriptorLayout::captureAlt2), noAlt2},
        {"total length field 4", shortLength, withHid(kAudio)},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSet set = buildVeskaDescriptors(c.layout);
        Shape shape;
        // The real size is passed, not the wTotalLength field, because one layout declares 4 there
        // on purpose. The field is checked on its own below, against the override if there is one
        // and the real size otherwise.
        walk(set.configuration, set.configuration.size(), shape);
        EXPECT_EQ(shape.endpoints, c.expected);
        EXPECT_EQ(set.numInterfaces, shape.interfaces.size());
        const std::uint16_t field =
            static_cast<std::uint16_t>(set.configuration[2] | set.configuration[3] << 8);
        EXPECT_EQ(field,
                  c.layout.totalLengthField.value_or(static_cast<std::uint16_t>(set.configuration.size())));
    }
}

TEST(DeviceDescriptors, VendorInterfaceCarriesMoreThanThirtyPipes) {
    DescriptorLayout layout;
    layout.vendorEndpoints = 32;
    const DescriptorSet set = buildVeskaDescriptors(layout);
    Shape shape;
    walk(set.configuration, set.configuration.size(), shape);
    EXPECT_EQ(set.numInterfaces, 5);
    EXPECT_EQ(shape.endpoints.at({4, 0}).size(), 32u);
    // The 32 vendor endpoints and the HID one make 33; the audio interfaces add none, as their
    // alternate 0 is empty.
    EXPECT_GT(shape.endpointsAtAlt0, 30u);
}

TEST(DeviceDescriptors, DeviceDescriptorIdentifiesTheVeska) {
    const DescriptorSet set = buildVeskaDescriptors({});
    const std::vector<std::uint8_t>& d = set.device;
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], kDescDevice);
    EXPECT_EQ(d[7], 64) << "bMaxPacketSize0";
    EXPECT_EQ(d[8] | d[9] << 8, 0x9E61);
    EXPECT_EQ(d[10] | d[11] << 8, 0x0005);
    EXPECT_EQ(d[17], 1) << "bNumConfigurations";
    // Its string indices exist; string 0 lists US English.
    ASSERT_GT(set.strings.size(), std::max(d[14], d[15]));
    EXPECT_EQ(set.strings[0], (std::vector<std::uint8_t>{4, kDescString, 0x09, 0x04}));
    EXPECT_EQ(set.strings[d[15]][0], set.strings[d[15]].size());
}

// Packet room per rate: each alternate's wMaxPacketSize holds the largest packet of the rates the
// driver streams it at (capture 24-bit at 44.1/48 kHz, 16-bit at 96 kHz; playback 24-bit at all).
TEST(DeviceDescriptors, MaxPacketSizesHoldTheLargestPacketOfEachRate) {
    const DescriptorSet set = buildVeskaDescriptors({});
    struct Use {
        std::uint8_t interface, alt;
        std::uint32_t rate;
    };
    const Use uses[] = {{2, 2, 44100}, {2, 2, 48000}, {2, 1, 96000},
                        {3, 2, 44100}, {3, 2, 48000}, {3, 2, 96000}};
    for (const Use& u : uses) {
        SCOPED_TRACE(testing::Message()
                     << "interface " << int(u.interface) << " alt " << int(u.alt) << " " << u.rate);
        const AlternateInfo* alt = set.find(u.interface, u.alt);
        ASSERT_NE(alt, nullptr);
        // A packet covers one millisecond, and the frame count is rounded up because 44100 Hz
        // gives 44.1 frames: (44100 + 999) / 1000 = 45, times 6 bytes is 270. At 48000 Hz and 24
        // bits it is 288, and at 96000 Hz and 16 bits 96 * 4 = 384.
        const std::uint32_t largest = (u.rate + 999) / 1000 * frameBytes(alt->bytesPerSample);
        EXPECT_GE(alt->endpoints.at(0).maxPacket, largest);
    }
    EXPECT_LT(set.find(2, 2)->endpoints[0].maxPacket, 96u * 6u) << "24-bit capture at 96 kHz does not fit";
}

// The report descriptor's items: one 8-bit output report of at least 23 bytes, no report ids.
TEST(DeviceDescriptors, HidReportDescriptorDeclaresTheRegisterReport) {
    const std::vector<std::uint8_t>& r = hidReportDescriptor();
    std::uint32_t size = 0, count = 0, outputBits = 0, inputBits = 0, depth = 0;
    bool reportIds = false;
    for (std::size_t i = 0; i < r.size();) {
        const std::uint8_t prefix = r[i];
        // The low two bits of the prefix give the data size, with 3 standing for 4 bytes. The
        // switch masks them off with 0xFC, so an item is recognised whatever its size.
        const std::size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        ASSERT_LE(i + 1 + n, r.size());
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            v |= static_cast<std::uint32_t>(r[i + 1 + k]) << (8 * k);
        }
        switch (prefix & 0xFC) {
        case 0x74:
            size = v;
            break;
        case 0x94:
            count = v;
            break;
        case 0x84:
            reportIds = true;
            break;
        case 0x90:
            // Report size and count are global items that stay in force until replaced, so they
            // are not reset here: a later input or output item may rely on the same values.
            outputBits += size * count;
            break;
        case 0x80:
            inputBits += size * count;
            break;
        case 0xA0:
            ++depth;
            break;
        case 0xC0:
            // The depth is unsigned, so an end without a matching start wraps it to a huge value
            // instead of going below 0.
            --depth;
            break;
        default:
            break;
        }
        i += 1 + n;
    }
    EXPECT_FALSE(reportIds);
    EXPECT_EQ(depth, 0u);
    EXPECT_EQ(outputBits, kHidReportBytes * 8);
    EXPECT_GE(outputBits / 8, 23u);
    EXPECT_EQ(inputBits, kHidReportBytes * 8);
}

} // namespace
} // namespace vdev
