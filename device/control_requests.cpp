// The VESKA-2's endpoint 0: the request table and its handlers. A request is routed by its
// bmRequestType and bRequest; a request without a route, or one its handler refuses (wrong state,
// unknown interface, endpoint or value), is stalled. Injected faults are looked at first. Every
// request is logged with its data.
#include "device/usb_codes.h"
#include "device/veska_device.h"

#include <algorithm>
#include <cstring>

namespace vdev {

namespace {

constexpr std::uint8_t kRateBytes = 3; // Audio Class sampling frequency: 3 bytes little-endian, Hz
constexpr std::uint16_t kMaxAddress = 127;

std::uint8_t recipientOf(const sim::SetupPacket& s) {
    return s.bmRequestType & kRecipientMask;
}

} // namespace

// The whole bmRequestType is compared, so direction, type and recipient must all fit. A standard
// CLEAR_FEATURE to an interface, for example, has no entry and stalls. The handlers rely on this:
// clearFeature treats whatever is not the device as an endpoint.
const VeskaDevice::Route VeskaDevice::kRoutes[] = {
    {kDirIn | kTypeStandard | kRecipientDevice, kGetStatus, &VeskaDevice::getStatus},
    {kDirIn | kTypeStandard | kRecipientInterface, kGetStatus, &VeskaDevice::getStatus},
    {kDirIn | kTypeStandard | kRecipientEndpoint, kGetStatus, &VeskaDevice::getStatus},
    {kTypeStandard | kRecipientDevice, kClearFeature, &VeskaDevice::clearFeature},
    {kTypeStandard | kRecipientEndpoint, kClearFeature, &VeskaDevice::clearFeature},
    {kTypeStandard | kRecipientDevice, kSetAddress, &VeskaDevice::setAddress},
    {kDirIn | kTypeStandard | kRecipientDevice, kGetDescriptor, &VeskaDevice::getDescriptor},
    {kDirIn | kTypeStandard | kRecipientInterface, kGetDescriptor, &VeskaDevice::getDescriptor},
    {kDirIn | kTypeStandard | kRecipientEndpoint, kGetDescriptor, &VeskaDevice::getDescriptor},
    {kDirIn | kTypeStandard | kRecipientDevice, kGetConfiguration, &VeskaDevice::getConfiguration},
    {kTypeStandard | kRecipientDevice, kSetConfiguration, &VeskaDevice::setConfiguration},
    {kDirIn | kTypeStandard | kRecipientInterface, kGetInterface, &VeskaDevice::getInterface},
    {kTypeStandard | kRecipientInterface, kSetInterface, &VeskaDevice::setInterface},
    {kTypeClass | kRecipientEndpoint, kAudioSetCur, &VeskaDevice::setEndpointRate},
    {kDirIn | kTypeClass | kRecipientEndpoint, kAudioGetCur, &VeskaDevice::getEndpointRate},
    {kDirIn | kTypeClass | kRecipientInterface, kAudioGetCur, &VeskaDevice::getInterfaceRate},
    {kTypeClass | kRecipientInterface, kHidSetIdle, &VeskaDevice::hidSetIdle},
    {kTypeClass | kRecipientInterface, kHidSetReport, &VeskaDevice::hidSetReport},
};

// Settles one request in a fixed order: connection, injected fault, missing buffer, then the
// route's handler. Whatever the outcome, the request is logged and counted, even when the device
// is disconnected. The lock is held throughout, so handlers use the device's state without
// locking.
sim::ControlResult VeskaDevice::control(const sim::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t* actual) {
    std::lock_guard lock(mutex_);
    sim::ControlResult result = sim::ControlResult::Stall;
    Answer answer{false, 0};
    if (!connected_) {
        // A fault ends the request before its handler runs, so the device's state stays as it was.
        // Even a fault whose result is Ok reports 0 bytes, because answer keeps its initial value.
        result = sim::ControlResult::NoResponse;
    } else if (const std::optional<sim::ControlResult> fault = injectedFault(setup)) {
        // Handlers use data without a null check wherever wLength lets them, so a request with a
        // data stage but no buffer must stop here.
        result = *fault;
    } else if (setup.wLength > 0 && data == nullptr) {
        result = sim::ControlResult::Stall;
    } else {
        for (const Route& r : kRoutes) {
            if (r.bmRequestType == setup.bmRequestType && r.bRequest == setup.bRequest) {
                answer = (this->*r.handler)(setup, data);
                break;
            }
        }
        result = answer.ok ? sim::ControlResult::Ok : sim::ControlResult::Stall;
    }
    const bool in = (setup.bmRequestType & kDirIn) != 0;
    const std::uint32_t taken = result == sim::ControlResult::Ok ? answer.actual : 0;
    if (actual != nullptr) {
        *actual = taken;
    }
    ControlRecord record{frame_, setup, {}, result};
    // An IN request logs only the bytes it returned. An OUT request logs all wLength bytes even
    // when it was refused, so the log shows what the host tried to send.
    const std::uint32_t logged = in ? taken : (data != nullptr ? setup.wLength : 0);
    if (logged > 0) {
        record.data.assign(data, data + logged);
    }
    controlLog_.push_back(std::move(record));
    ++counters_.controlRequests;
    counters_.stalls += result == sim::ControlResult::Stall ? 1 : 0;
    return result;
}

// The first fault that matches wins, and one without wValue or wIndex matches any value there. A
// count of 2 fires twice: it drops to 1, then to 0, and the entry is erased. A count that starts
// at 0 is never decremented, so that fault stays.
std::optional<sim::ControlResult> VeskaDevice::injectedFault(const sim::SetupPacket& s) {
    std::optional<sim::ControlResult> result;
    for (auto it = requestFaults_.begin(); it != requestFaults_.end(); ++it) {
        const bool match = it->bmRequestType == s.bmRequestType && it->bRequest == s.bRequest &&
                           (!it->wValue || *it->wValue == s.wValue) &&
                           (!it->wIndex || *it->wIndex == s.wIndex);
        if (match) {
            // The result is copied before the erase, which invalidates the iterator; the break
            // then leaves the loop without using it again.
            result = it->result;
            if (it->count > 0 && --it->count == 0) {
                requestFaults_.erase(it);
            }
            break;
        }
    }
    return result;
}

// ---- standard requests -----------------------------------------------------------------------------

VeskaDevice::Answer VeskaDevice::getStatus(const sim::SetupPacket& s, std::uint8_t* data) {
    bool known = false;
    switch (recipientOf(s)) {
    case kRecipientDevice:
        known = true;
        break;
    case kRecipientInterface:
        known = configuration_ != 0 && descriptors_.hasInterface(static_cast<std::uint8_t>(s.wIndex));
        break;
    default:
        known = (s.wIndex & ~kDirIn) == 0 ||
                (configuration_ != 0 && descriptors_.anyEndpoint(static_cast<std::uint8_t>(s.wIndex)));
        break;
    }
    // Bus powered, no remote wake-up, no interface status, no endpoint halted.
    const std::uint32_t n = known ? std::min<std::uint32_t>(2, s.wLength) : 0;
    if (n > 0) {
        std::memset(data, 0, n);
    }
    return {known, n};
}

VeskaDevice::Answer VeskaDevice::clearFeature(const sim::SetupPacket& s, std::uint8_t*) {
    bool ok = false;
    if (recipientOf(s) == kRecipientDevice) {
        // Accepted although nothing is stored, since remote wake-up is not supported.
        ok = s.wValue == kFeatureRemoteWakeup;
    } else {
        // Endpoint halt: the endpoints never halt, so clearing it is accepted and changes nothing.
        ok = s.wValue == kFeatureEndpointHalt && configuration_ != 0 &&
             ((s.wIndex & ~kDirIn) == 0 || descriptors_.anyEndpoint(static_cast<std::uint8_t>(s.wIndex)));
    }
    return {ok, 0};
}

VeskaDevice::Answer VeskaDevice::setAddress(const sim::SetupPacket& s, std::uint8_t*) {
    // The bus routes by device, not by address; the firmware only checks the value.
    return {s.wValue <= kMaxAddress, 0};
}

// wValue carries the descriptor type in its high byte and the index in its low byte, so 0x0302
// asks for string 2. A null result makes getDescriptor stall. The two HID descriptors are given
// only to a request addressed to the HID interface, while the others ignore the recipient and
// wIndex.
const std::vector<std::uint8_t>* VeskaDevice::descriptorFor(const sim::SetupPacket& s) const {
    const std::uint8_t type = static_cast<std::uint8_t>(s.wValue >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(s.wValue & 0xFF);
    const bool hidAsked = recipientOf(s) == kRecipientInterface && s.wIndex == kHidInterface &&
                          descriptors_.hasInterface(kHidInterface) && !descriptors_.hid.empty();
    const std::vector<std::uint8_t>* d = nullptr;
    if (type == kDescDevice && index == 0) {
        d = &descriptors_.device;
    } else if (type == kDescConfiguration && index == 0) {
        d = &descriptors_.configuration;
    } else if (type == kDescString && index < descriptors_.strings.size()) {
        d = &descriptors_.strings[index];
    } else if (type == kDescHid && hidAsked) {
        d = &descriptors_.hid;
    } else if (type == kDescHidReport && hidAsked) {
        d = &descriptors_.hidReport;
    }
    return d;
}

VeskaDevice::Answer VeskaDevice::getDescriptor(const sim::SetupPacket& s, std::uint8_t* data) {
    Answer answer{false, 0};
    if (const std::vector<std::uint8_t>* d = descriptorFor(s)) {
        // A shorter wLength is not an error: the host may ask for the first 9 bytes of a
        // configuration to learn its total length, then ask again for all of it.
        std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(d->size()), s.wLength);
        if (shortAnswers_ > 0) {
            --shortAnswers_;
            // Shortening 18 bytes by 4 leaves 14. When shortBy_ is as large as the answer, the
            // request still succeeds, with no data; the comparison keeps the unsigned subtraction
            // from wrapping.
            n = n > shortBy_ ? n - shortBy_ : 0;
        }
        if (n > 0) {
            std::memcpy(data, d->data(), n);
        }
        // The type byte is changed in the caller's copy, so the stored descriptor stays intact. An
        // answer too short to hold that byte does not use up one of the wrong answers.
        if (wrongTypeAnswers_ > 0 && n >= 2) {
            --wrongTypeAnswers_;
            data[1] = wrongType_;
        }
        answer = {true, n};
    }
    return answer;
}

VeskaDevice::Answer VeskaDevice::getConfiguration(const sim::SetupPacket& s, std::uint8_t* data) {
    const std::uint32_t n = std::min<std::uint32_t>(1, s.wLength);
    if (n > 0) {
        data[0] = configuration_;
    }
    return {true, n};
}

VeskaDevice::Answer VeskaDevice::setConfiguration(const sim::SetupPacket& s, std::uint8_t*) {
    const bool ok = s.wValue == 0 || s.wValue == kConfigurationValue;
    if (ok) {
        configuration_ = static_cast<std::uint8_t>(s.wValue);
        // Selecting a configuration puts the interfaces back to alternate 0, even when it is the
        // one already set or when it is 0. A refused value leaves both the configuration and the
        // alternates alone.
        for (auto& [interface, alternate] : alternates_) {
            selectAlternate(interface, 0);
        }
    }
    return {ok, 0};
}

VeskaDevice::Answer VeskaDevice::getInterface(const sim::SetupPacket& s, std::uint8_t* data) {
    const std::uint8_t interface = static_cast<std::uint8_t>(s.wIndex);
    // The check comes before alternates_ is indexed, so an interface the descriptors lack is never
    // looked up there.
    const bool ok = configuration_ != 0 && descriptors_.hasInterface(interface);
    const std::uint32_t n = ok ? std::min<std::uint32_t>(1, s.wLength) : 0;
    if (n > 0) {
        data[0] = alternates_[interface];
    }
    return {ok, n};
}

VeskaDevice::Answer VeskaDevice::setInterface(const sim::SetupPacket& s, std::uint8_t*) {
    const std::uint8_t interface = static_cast<std::uint8_t>(s.wIndex);
    // The range test is needed because the value is narrowed to 8 bits for the lookup: 0x0101
    // would otherwise pass as alternate 1.
    const bool ok = configuration_ != 0 && s.wValue <= 0xFF &&
                    descriptors_.find(interface, static_cast<std::uint8_t>(s.wValue)) != nullptr;
    if (ok) {
        selectAlternate(interface, static_cast<std::uint8_t>(s.wValue));
    }
    return {ok, 0};
}

// ---- Audio Class: sampling frequency ----------------------------------------------------------------

VeskaDevice::Answer VeskaDevice::setEndpointRate(const sim::SetupPacket& s, std::uint8_t* data) {
    bool ok = false;
    const std::uint8_t endpoint = static_cast<std::uint8_t>(s.wIndex);
    std::uint32_t* rate = rateOf(endpoint);
    // Everything is checked before data is read; the wLength test ensures that all 3 bytes are
    // there. Bounding wIndex keeps a larger value from being narrowed to a valid endpoint address.
    if (configuration_ != 0 && s.wValue == kSamplingFreqControl && s.wIndex <= 0xFF && rate != nullptr &&
        descriptors_.anyEndpoint(endpoint) != nullptr && s.wLength == kRateBytes) {
        // The bytes 80 BB 00 give 0x00BB80, which is 48000. A rate that is not in the accepted
        // list stalls and leaves the previous one in force.
        const std::uint32_t hz = data[0] | (data[1] << 8) | (data[2] << 16);
        const auto& accepted = options_.acceptedRates;
        ok = std::find(accepted.begin(), accepted.end(), hz) != accepted.end();
        if (ok) {
            *rate = hz;
        }
    }
    return {ok, ok ? kRateBytes : 0u};
}

namespace {

// Writes the low byte first and stops at wLength, so 44100 (0xAC44) gives 44 AC 00, or just 44 AC
// when 2 bytes are asked for. Both rate readers answer through it.
std::uint32_t answerRate(std::uint32_t hz, std::uint16_t wLength, std::uint8_t* data) {
    const std::uint32_t n = std::min<std::uint32_t>(kRateBytes, wLength);
    for (std::uint32_t i = 0; i < n; ++i) {
        data[i] = static_cast<std::uint8_t>(hz >> (8 * i));
    }
    return n;
}

} // namespace

VeskaDevice::Answer VeskaDevice::getEndpointRate(const sim::SetupPacket& s, std::uint8_t* data) {
    Answer answer{false, 0};
    const std::uint8_t endpoint = static_cast<std::uint8_t>(s.wIndex);
    const std::uint32_t* rate = rateOf(endpoint);
    // Same conditions as for setting the rate, except that wLength may be any length, because
    // answerRate cuts the answer to fit.
    if (configuration_ != 0 && s.wValue == kSamplingFreqControl && s.wIndex <= 0xFF && rate != nullptr &&
        descriptors_.anyEndpoint(endpoint) != nullptr) {
        answer = {true, answerRate(*rate, s.wLength, data)};
    }
    return answer;
}

VeskaDevice::Answer VeskaDevice::getInterfaceRate(const sim::SetupPacket& s, std::uint8_t* data) {
    // The driver reads the rate with an interface request to index 0 rather than from an endpoint;
    // the firmware answers it with the capture endpoint's rate.
    Answer answer{false, 0};
    if (configuration_ != 0 && s.wValue == kSamplingFreqControl && s.wIndex == 0) {
        // When getCurAnswer_ is set it replaces the rate in the answer only; captureRate_ keeps
        // its value.
        answer = {true, answerRate(getCurAnswer_.value_or(captureRate_), s.wLength, data)};
    }
    return answer;
}

// ---- HID class -------------------------------------------------------------------------------------

VeskaDevice::Answer VeskaDevice::hidSetIdle(const sim::SetupPacket& s, std::uint8_t*) {
    // Accepted without a configuration, unlike hidSetReport; the idle duration in wValue is
    // ignored.
    return {s.wIndex == kHidInterface && !descriptors_.hidReport.empty(), 0};
}

VeskaDevice::Answer VeskaDevice::hidSetReport(const sim::SetupPacket& s, std::uint8_t* data) {
    bool ok = false;
    // Output report id 0: the device numbers no reports.
    if (s.wIndex == kHidInterface && !descriptors_.hidReport.empty() && configuration_ != 0 &&
        s.wValue == kHidReportTypeOutput << 8) {
        // hid_ has the last word: a report it refuses stalls the request and is not counted in
        // hidReports.
        ok = hid_.receive(data, s.wLength, frame_);
        counters_.hidReports += ok ? 1 : 0;
    }
    return {ok, ok ? s.wLength : 0u};
}

} // namespace vdev
