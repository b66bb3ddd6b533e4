// Finding wave endpoints and negotiating with them (wave_endpoints.h).
#include "platform/audio/wave_endpoints.h"

#include "platform/audio/ks_calls.h"
#include "platform/win32/device_io.h"
#include "platform/win32/handles.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setupapi.h"

#include <cstring>

namespace audio {

// Turns the audio interfaces that Windows lists as present into a list of pins able to carry wave
// data, and asks one such pin which format it would take. Discovery goes from interface path to
// opened filter to pin number, and the bytes a pin answers with are parsed into ranges; a pin left
// without a wave range is dropped. An endpoint holds a path and a pin number rather than a handle,
// so negotiation opens the filter again and closes it before returning. Failures during discovery
// only shorten the result and are not reported to the caller.
std::vector<std::u16string> InterfacePaths(const GUID& category) {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD required = 0;
        // Called without a buffer, this is expected to fail; only the size it leaves in required
        // matters. A size below the fixed structure means there is no usable answer, and the
        // interface is skipped.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
        // SetupAPI wants the size of the fixed structure here, not of the whole block; the room
        // for the path is given by the buffer size argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

namespace {

// The wave ranges of a pin's data ranges list (each range on an 8-byte boundary).
std::vector<KSDATARANGE_AUDIO> WaveRanges(const std::vector<std::uint8_t>& list) {
    std::vector<KSDATARANGE_AUDIO> ranges;
    KSMULTIPLE_ITEM head{};
    if (list.size() < sizeof head)
        return ranges;
    std::memcpy(&head, list.data(), sizeof head);
    std::size_t at = sizeof head;
    // The walk is bounded both by the size the list claims and by the bytes received: a claimed
    // 200 with 160 received gives an end of 160.
    const std::size_t end = head.Size < list.size() ? head.Size : list.size();
    for (ULONG i = 0; i < head.Count && at + sizeof(KSDATARANGE) <= end; ++i) {
        KSDATARANGE range{};
        std::memcpy(&range, list.data() + at, sizeof range);
        // The loop condition has put at below end, so end - at cannot wrap. A size under the fixed
        // head, zero included, gives no usable next position, so the walk stops and keeps the
        // ranges found so far.
        if (range.FormatSize < sizeof range || range.FormatSize > end - at)
            break;
        // The size test comes first because the copy below reads a whole KSDATARANGE_AUDIO. Ranges
        // of another kind are stepped over and do not end the walk.
        if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
            range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
            KSDATARANGE_AUDIO audio{};
            std::memcpy(&audio, list.data() + at, sizeof audio);
            ranges.push_back(audio);
        }
        // Rounds up to the next multiple of 8: a range of 84 bytes advances by 88, one of 88 by
        // exactly 88.
        at += (range.FormatSize + 7) & ~std::size_t{7};
    }
    return ranges;
}

// The streaming wave pins of one open filter.
void AddEndpoints(HANDLE filter, const std::u16string& path, std::vector<WaveEndpoint>* endpoints) {
    const KSPROPERTY countRequest = KsRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES);
    ULONG pins = 0;
    if (KsGet(filter, &countRequest, sizeof countRequest, &pins) != ERROR_SUCCESS)
        return;
    for (ULONG pin = 0; pin < pins; ++pin) {
        KSP_PIN request = KsPinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, pin);
        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        // Testing the bit admits pins that are both sink and source (3) as well as plain sinks
        // (1), while source-only (2) and bridge (4) pins are passed over.
        if (KsGet(filter, &request, sizeof request, &communication) != ERROR_SUCCESS ||
            (communication & KSPIN_COMMUNICATION_SINK) == 0)
            continue;
        // The same request serves the next two queries: the pin number stays and only the property
        // id changes.
        request.Property.Id = KSPROPERTY_PIN_DATAFLOW;
        KSPIN_DATAFLOW flow = KSPIN_DATAFLOW_IN;
        if (KsGet(filter, &request, sizeof request, &flow) != ERROR_SUCCESS)
            continue;
        request.Property.Id = KSPROPERTY_PIN_DATARANGES;
        std::vector<std::uint8_t> list;
        if (KsGetVariable(filter, &request, sizeof request, &list) != ERROR_SUCCESS)
            continue;
        WaveEndpoint endpoint;
        endpoint.ranges = WaveRanges(list);
        if (endpoint.ranges.empty())
            continue;
        endpoint.filterPath = path;
        endpoint.pin = pin;
        // Direction is seen from the filter: data flowing out of it is a recording for the client.
        endpoint.capture = flow == KSPIN_DATAFLOW_OUT;
        endpoints->push_back(std::move(endpoint));
    }
}

} // namespace

// Reads nothing but filterPath, which lets FindWaveEndpoints pass a probe with no other field
// filled in. The caller owns the handle and must close it.
HANDLE OpenWaveFilter(const WaveEndpoint& endpoint) {
    return CreateFileW(endpoint.filterPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

std::vector<WaveEndpoint> FindWaveEndpoints() {
    std::vector<WaveEndpoint> endpoints;
    for (const std::u16string& path : InterfacePaths(KSCATEGORY_AUDIO)) {
        WaveEndpoint probe;
        probe.filterPath = path;
        HANDLE filter = OpenWaveFilter(probe);
        if (filter == INVALID_HANDLE_VALUE)
            continue;
        AddEndpoints(filter, path, &endpoints);
        CloseHandle(filter);
    }
    return endpoints;
}

// Sends a single stereo PCM range built from the bounds and parses the pin's answer with
// ReadKsWaveFormat. *proposed is written only when ERROR_SUCCESS is returned.
DWORD ProposeFormat(const WaveEndpoint& endpoint, ULONG minRate, ULONG maxRate, ULONG minBits, ULONG maxBits,
                    WaveFormat* proposed) {
    // KSP_PIN, then the client's list: one range.
    struct Request {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = KsPinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, endpoint.pin);
    // Size counts the list head itself as well as the range that follows it.
    request.list.Size = sizeof request.list + sizeof request.range;
    request.list.Count = 1;
    request.range.DataRange.FormatSize = sizeof request.range;
    request.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    request.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    request.range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    request.range.MaximumChannels = kWaveChannels;
    request.range.MinimumBitsPerSample = minBits;
    request.range.MaximumBitsPerSample = maxBits;
    request.range.MinimumSampleFrequency = minRate;
    request.range.MaximumSampleFrequency = maxRate;
    HANDLE filter = OpenWaveFilter(endpoint);
    if (filter == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::vector<std::uint8_t> format;
    DWORD error = KsGetVariable(filter, &request, sizeof request, &format);
    CloseHandle(filter);
    // A pin may answer with a format that WaveFormat cannot hold, such as a mono one; that becomes
    // ERROR_INVALID_DATA.
    if (error == ERROR_SUCCESS && !ReadKsWaveFormat(format.data(), format.size(), proposed))
        error = ERROR_INVALID_DATA;
    return error;
}

} // namespace audio
