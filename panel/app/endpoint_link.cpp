// The panel's link to the device's Windows audio endpoints (endpoint_link.h).
#include "panel/app/endpoint_link.h"

#include "platform/win32/debug_output.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

// These two counts multiply to the four slots of EndpointTable (kEndpointSlots). The loops and
// SlotOf index the table's arrays from them, so raising one without the other constant would run
// past the arrays.
constexpr int kEndpointNumbers = 2;
constexpr int kDataFlows = 2;

// Render gets slots 0 and 1, capture 2 and 3: flow 1 with number 0 gives 1 * 2 + 0 = 2. Nothing is
// checked here; the arguments must already be in range.
int SlotOf(int dataFlow, int number) {
    return dataFlow * kEndpointNumbers + number;
}

// The slot's endpoint, or null for a number or flow out of range or an empty slot.
IMMDevice* EndpointAt(EndpointTable* table, int dataFlow, int number) {
    // Both limits are tested before the slot is computed, because a wrong number could still give
    // an index inside the table: flow 0 with number 2 would land on slot 2, which is capture
    // endpoint 0. The pointer returned is borrowed, with no reference added for the caller.
    if (table == nullptr || number < 0 || number >= kEndpointNumbers || dataFlow < 0 ||
        dataFlow >= kDataFlows)
        return nullptr;
    return table->devices[SlotOf(dataFlow, number)];
}

// Takes the pointer by reference so that the table's own field becomes null. A slot released twice
// is then simply skipped the second time, which lets the cleanup functions run on a partly filled
// table.
template <class T>
void ReleaseSlot(T*& slot) {
    if (slot != nullptr)
        slot->Release();
    slot = nullptr;
}

// Activates an interface of the endpoint for one operation; the caller releases it.
template <class T>
T* ActivateOn(IMMDevice* endpoint, REFIID iid) {
    void* object = nullptr;
    if (endpoint == nullptr || FAILED(endpoint->Activate(iid, CLSCTX_ALL, nullptr, &object)))
        return nullptr;
    // The cast relies on iid naming exactly the interface T; the compiler can't check the pair, so
    // both must be changed together at a call.
    return static_cast<T*>(object);
}

// The format must hold exactly one unsigned conversion such as %08x, since the result code is the
// single argument passed.
void Report(const char* format, HRESULT hr) {
    std::printf(format, static_cast<unsigned>(hr));
}

// Compares code unit by code unit, so upper and lower case differ and the tags must be spelled as
// they appear in the device id.
bool Contains(LPCWSTR text, LPCWSTR part) {
    return std::u16string_view(text).find(part) != std::u16string_view::npos;
}

// What one endpoint of the enumeration contributes; false when a step fails.
bool TakeEndpoint(EndpointTable* table, IMMDevice* endpoint, int* kept) {
    LPWSTR id = nullptr;
    // The id text is not used; the call serves as a test that the endpoint answers, and its memory
    // is freed at once.
    if (FAILED(endpoint->GetId(&id)))
        return false;
    CoTaskMemFree(id);
    IPropertyStore* properties = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &properties)))
        return false;
    PROPVARIANT name;
    PropVariantInit(&name);
    const HRESULT named = properties->GetValue(PKEY_Device_FriendlyName, &name); // read, not used
    // Cleared before the result is tested, so the value's memory is given back on the failing path
    // too.
    PropVariantClear(&name);
    properties->Release();
    if (FAILED(named))
        return false;
    // From here on the peer id is task memory owned by this function. The steps below record
    // failure in ok instead of returning, so that they all reach the CoTaskMemFree at the end.
    LPWSTR peer = nullptr;
    if (FAILED(peerDeviceId(table, endpoint, &peer)))
        return false;
    bool ok = true;
    // An endpoint of some other device ends here with ok still true: it is passed over and the
    // enumeration goes on.
    if (Contains(peer, g_strMixerTag) && Contains(peer, g_strDeviceTag)) {
        IMMEndpoint* flowOf = nullptr;
        EDataFlow flow = eRender;
        ok = SUCCEEDED(endpoint->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&flowOf))) &&
             SUCCEEDED(flowOf->GetDataFlow(&flow));
        if (flowOf != nullptr)
            flowOf->Release();
        const std::u16string_view peerText(peer);
        const WCHAR last = peerText.empty() ? 0 : peerText.back();
        // The last character is a digit counted from 1: '1' gives number 0 and '2' gives 1. '0'
        // gives -1 and '3' gives 2, and both are turned away by the range test below, as is an id
        // that ends in no digit.
        const int number = last >= u'0' && last <= u'9' ? last - u'0' - 1 : -1;
        if (ok && number >= 0 && number < kEndpointNumbers && (flow == eRender || flow == eCapture)) {
            IMMDevice*& slot = table->devices[SlotOf(flow, number)];
            // The caller still holds its own reference from the enumeration, so releasing the old
            // entry first can't destroy the endpoint even if the slot already held the same
            // object. The AddRef that follows is the table's reference.
            ReleaseSlot(slot);
            endpoint->AddRef();
            slot = endpoint;
            ++*kept;
        }
    }
    CoTaskMemFree(peer);
    return ok;
}

} // namespace

// ---- the callback --------------------------------------------------------------------------------
CAudioEndpointVolumeCallback::CAudioEndpointVolumeCallback(int endpointNumber, int dataFlow, HWND mainWindow)
    : m_endpointNumber(endpointNumber), m_dataFlow(dataFlow), m_mainWindow(mainWindow) {}

// The reference is added before the pointer is handed out, and an unknown interface sets the
// caller's pointer to null, as COM requires.
HRESULT CAudioEndpointVolumeCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioEndpointVolumeCallback) {
        AddRef();
        *object = static_cast<IAudioEndpointVolumeCallback*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CAudioEndpointVolumeCallback::AddRef() {
    return static_cast<ULONG>(++m_refCount);
}

ULONG CAudioEndpointVolumeCallback::Release() {
    // The new count is kept in a local because the object may be gone after the delete; reading
    // m_refCount for the return value would touch freed memory. The count is atomic, so two
    // threads can't both see 0.
    const LONG left = --m_refCount;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

HRESULT CAudioEndpointVolumeCallback::OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* notification) {
    if (notification == nullptr)
        return E_INVALIDARG;
    // Posting returns without waiting for the window thread, so the thread that delivers the
    // notification is not held up. The message carries the endpoint number and flow but not the
    // new level, because the notification record is valid just for the duration of this call.
    if (m_mainWindow != nullptr && IsWindow(m_mainWindow))
        PostMessageW(m_mainWindow, WM_PANEL_VOLUME_CHANGED, static_cast<WPARAM>(m_endpointNumber),
                     static_cast<LPARAM>(m_dataFlow));
    return S_OK;
}

// ---- discovery and registration --------------------------------------------------------------------
bool discoverEndpoints(EndpointTable* table) {
    // A repeated initialisation on the same thread also reports success (S_FALSE) and needs its
    // own CoUninitialize, hence a counter rather than a flag. A refused one is not counted, and
    // the enumerator is tried all the same.
    if (SUCCEEDED(CoInitialize(nullptr)))
        ++table->comInitializations;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))))
        return false;
    IMMDeviceCollection* endpoints = nullptr;
    UINT count = 0;
    const bool listed = SUCCEEDED(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &endpoints)) &&
                        SUCCEEDED(endpoints->GetCount(&count));
    enumerator->Release();
    // An empty list and a failed listing both answer false; the message is printed for the empty
    // list alone.
    if (!listed || count == 0) {
        if (listed)
            std::printf("No endpoints found.\n");
        if (endpoints != nullptr)
            endpoints->Release();
        return false;
    }
    int kept = 0;
    bool ok = true;
    for (UINT i = 0; ok && i < count; ++i) {
        IMMDevice* endpoint = nullptr;
        // Item gives the loop one reference, released below whatever TakeEndpoint answered; a kept
        // endpoint lives on through the reference the table took.
        ok = SUCCEEDED(endpoints->Item(i, &endpoint)) && TakeEndpoint(table, endpoint, &kept);
        if (endpoint != nullptr)
            endpoint->Release();
    }
    endpoints->Release();
    // kept counts the endpoints taken, not the slots filled: two endpoints with the same flow and
    // number count as 2 although the second replaced the first. After a false answer the table may
    // still hold the endpoints taken before the failing step.
    return ok && kept > 0;
}

// Walks from the endpoint to its topology, to connector 0 and to the device on the other side. On
// success the caller must free the id with CoTaskMemFree.
HRESULT peerDeviceId(EndpointTable* /*table*/, IMMDevice* endpoint, LPWSTR* id) {
    IDeviceTopology* topology = nullptr;
    HRESULT hr =
        endpoint->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
    if (FAILED(hr)) {
        Report("ERROR: IMMDevice::Activate(IDeviceTopology) failed: hr = 0x%08x\n", hr);
        return hr;
    }
    IConnector* connector = nullptr;
    hr = topology->GetConnector(0, &connector);
    // Released before the result is tested, so the failing path needs no cleanup; the connector
    // below is treated the same way.
    topology->Release();
    if (FAILED(hr)) {
        Report("ERROR: IDeviceTopology::GetConnector(0) failed: hr = 0x%08x\n", hr);
        return hr;
    }
    hr = connector->GetDeviceIdConnectedTo(id);
    connector->Release();
    if (FAILED(hr)) {
        Report("ERROR: IConnector::GetDeviceIdConnectedTo failed: hr = 0x%08x\n", hr);
        return hr;
    }
    return S_OK;
}

bool registerVolumeCallbacks(EndpointTable* table) {
    for (int number = 0; number < kEndpointNumbers; ++number) {
        for (int flow = 0; flow < kDataFlows; ++flow) {
            const int slot = SlotOf(flow, number);
            IMMDevice* endpoint = table->devices[slot];
            if (endpoint == nullptr)
                continue;
            // A callback left from an earlier call is used again. A new one starts with one
            // reference, which belongs to the table.
            if (table->callbacks[slot] == nullptr) {
                table->callbacks[slot] =
                    new (std::nothrow) CAudioEndpointVolumeCallback(number, flow, table->mainWindow);
                if (table->callbacks[slot] == nullptr)
                    return false;
            }
            // The previous endpoint's volume keeps its registration until releaseEndpoints; it is
            // unregistered through the endpoint's own volume there.
            IAudioEndpointVolume* volume =
                ActivateOn<IAudioEndpointVolume>(endpoint, IID_IAudioEndpointVolume);
            if (volume == nullptr) {
                // The slot is emptied, so later calls for this flow and number answer false. Slots
                // handled before this one stay registered.
                ReleaseSlot(table->devices[slot]);
                return false;
            }
            // The table has one volume field for all endpoints, so each pass replaces the last.
            // With all four slots filled it ends up holding that of slot 3, capture endpoint 1.
            ReleaseSlot(table->volume);
            table->volume = volume;
            IAudioEndpointFormatControl* format =
                ActivateOn<IAudioEndpointFormatControl>(endpoint, IID_IAudioEndpointFormatControl);
            OutputDebugStringA(format != nullptr ? "Control hat geklappt......"
                                                 : "SSSSSSSSSSSSSSSSSSSSSSSSSSS");
            // Format control is optional: without it the registration goes on, and the table keeps
            // the control of an earlier endpoint if it had one.
            if (format != nullptr) {
                ReleaseSlot(table->formatControl);
                table->formatControl = format;
            }
            if (FAILED(volume->RegisterControlChangeNotify(table->callbacks[slot])))
                return false;
        }
    }
    return true;
}

bool releaseEndpoints(EndpointTable* table) {
    for (int number = 0; number < kEndpointNumbers; ++number) {
        for (int flow = 0; flow < kDataFlows; ++flow) {
            const int slot = SlotOf(flow, number);
            // Each callback is registered on its own endpoint's volume: unregister it there.
            if (table->callbacks[slot] != nullptr) {
                // An empty device slot gives a null volume here, so the unregistering is skipped
                // and the callback's reference is dropped below. The device must still be in its
                // slot at this point, which is why it is released last.
                if (IAudioEndpointVolume* volume =
                        ActivateOn<IAudioEndpointVolume>(table->devices[slot], IID_IAudioEndpointVolume)) {
                    volume->UnregisterControlChangeNotify(table->callbacks[slot]);
                    volume->Release();
                }
            }
            ReleaseSlot(table->callbacks[slot]);
            ReleaseSlot(table->devices[slot]);
        }
    }
    ReleaseSlot(table->volume);
    ReleaseSlot(table->formatControl);
    // Comes after the interfaces are released, because they must not be used once COM is shut down
    // on the thread. The count ends at 0, so a second call uninitialises nothing more.
    for (; table->comInitializations > 0; --table->comInitializations)
        CoUninitialize();
    return true;
}

// Drops references only: comInitializations keeps its count, for releaseEndpoints to undo.
void clearEndpointTable(EndpointTable* table) {
    for (int slot = 0; slot < kEndpointSlots; ++slot) {
        ReleaseSlot(table->devices[slot]);
        ReleaseSlot(table->callbacks[slot]);
    }
    ReleaseSlot(table->volume);
}

// ---- levels, mutes and peaks ------------------------------------------------------------------------
bool getEndpointMute(EndpointTable* table, int dataFlow, int number, BOOL* mute) {
    // The pattern of the operations below: EndpointAt turns a bad number, flow or empty slot into
    // null, ActivateOn passes the null on, and the one test of the result covers all these cases.
    IAudioEndpointVolume* volume =
        ActivateOn<IAudioEndpointVolume>(EndpointAt(table, dataFlow, number), IID_IAudioEndpointVolume);
    if (volume == nullptr)
        return false;
    const bool ok = SUCCEEDED(volume->GetMute(mute));
    volume->Release();
    return ok;
}

bool getEndpointLevels(EndpointTable* table, int dataFlow, int number, float* leftDB, float* rightDB) {
    IAudioEndpointVolume* volume =
        ActivateOn<IAudioEndpointVolume>(EndpointAt(table, dataFlow, number), IID_IAudioEndpointVolume);
    if (volume == nullptr)
        return false;
    UINT channels = 0;
    volume->GetChannelCount(&channels); // not used
    float left = 0, right = 0;
    volume->GetChannelVolumeLevel(0, &left);
    // Success is judged by channel 1, so an endpoint with a single channel answers false. The
    // caller's two values are written together or not at all.
    const bool ok = SUCCEEDED(volume->GetChannelVolumeLevel(1, &right));
    volume->Release();
    if (ok) {
        *leftDB = left;
        *rightDB = right;
    }
    return ok;
}

bool setEndpointMute(EndpointTable* table, int dataFlow, int number, BOOL mute) {
    IAudioEndpointVolume* volume =
        ActivateOn<IAudioEndpointVolume>(EndpointAt(table, dataFlow, number), IID_IAudioEndpointVolume);
    if (volume == nullptr)
        return false;
    // The null event context does not keep the change from the registered callbacks, so the
    // panel's own change is notified like one made elsewhere.
    const bool ok = SUCCEEDED(volume->SetMute(mute, nullptr));
    volume->Release();
    return ok;
}

namespace {

bool SetLevels(EndpointTable* table, int dataFlow, int number, float leftDB, float rightDB, bool clamp) {
    IAudioEndpointVolume* volume =
        ActivateOn<IAudioEndpointVolume>(EndpointAt(table, dataFlow, number), IID_IAudioEndpointVolume);
    if (volume == nullptr)
        return false;
    float unused = 0;
    volume->GetChannelVolumeLevel(0, &unused);
    volume->GetChannelVolumeLevel(1, &unused);
    if (clamp) {
        float minDB = 0, maxDB = 0, stepDB = 0;
        volume->GetVolumeRange(&minDB, &maxDB, &stepDB);
        // With a range of -60 to 0 dB, a level of 6 becomes 0 and one of -80 becomes -60, while
        // -12 passes unchanged.
        leftDB = leftDB < minDB ? minDB : leftDB > maxDB ? maxDB : leftDB;
        rightDB = rightDB < minDB ? minDB : rightDB > maxDB ? maxDB : rightDB;
    }
    // The channels are set one after the other, so a false answer can come after channel 0 has
    // already changed.
    volume->SetChannelVolumeLevel(0, leftDB, nullptr);
    const bool ok = SUCCEEDED(volume->SetChannelVolumeLevel(1, rightDB, nullptr));
    volume->Release();
    return ok;
}

} // namespace

bool setEndpointLevels(EndpointTable* table, int dataFlow, int number, float leftDB, float rightDB) {
    return SetLevels(table, dataFlow, number, leftDB, rightDB, true);
}

bool setEndpointLevelsUnclamped(EndpointTable* table, int dataFlow, int number, float leftDB, float rightDB) {
    return SetLevels(table, dataFlow, number, leftDB, rightDB, false);
}

// The endpoint decides how many values are written, one float per metering channel, and the
// function takes no buffer size: peaks must have room for as many channels as the endpoint meters.
bool getEndpointPeaks(EndpointTable* table, int dataFlow, int number, float* peaks) {
    IAudioMeterInformation* meter =
        ActivateOn<IAudioMeterInformation>(EndpointAt(table, dataFlow, number), IID_IAudioMeterInformation);
    if (meter == nullptr)
        return false;
    UINT channels = 0;
    const bool ok = SUCCEEDED(meter->GetMeteringChannelCount(&channels)) &&
                    SUCCEEDED(meter->GetChannelsPeakValues(channels, peaks));
    meter->Release();
    return ok;
}

// A silent endpoint and an unavailable one both give 0, so a caller that must tell them apart
// needs getEndpointPeaks, which reports failure.
float getEndpointPeak(EndpointTable* table, int dataFlow, int number) {
    IAudioMeterInformation* meter =
        ActivateOn<IAudioMeterInformation>(EndpointAt(table, dataFlow, number), IID_IAudioMeterInformation);
    if (meter == nullptr)
        return 0.0f;
    float peak = 0.0f;
    if (FAILED(meter->GetPeakValue(&peak)))
        peak = 0.0f;
    meter->Release();
    return peak;
}

// ---- formats ---------------------------------------------------------------------------------------------
bool TriggerFormatChange(EndpointTable* table) {
    OutputDebugStringA("TriggerFormatChange");
    for (int number = 0; number < kEndpointNumbers; ++number) {
        for (int flow = 0; flow < kDataFlows; ++flow) {
            IMMDevice* endpoint = table->devices[SlotOf(flow, number)];
            // The order is number 0 render, 0 capture, 1 render, 1 capture. An empty slot stops
            // the walk, but the endpoints before it have been reset by then: with slot 1 empty,
            // both flows of number 0 are already done.
            if (endpoint == nullptr)
                return false;
            IAudioEndpointFormatControl* format =
                ActivateOn<IAudioEndpointFormatControl>(endpoint, IID_IAudioEndpointFormatControl);
            if (format == nullptr) {
                OutputDebugStringA("NOOOOOOOOOOOOOOOOOOOOOOOOOOO"); // and on with the next endpoint
                continue;
            }
            OutputDebugStringA("JESSSSSS");
            // Neither result is tested, so the final true means that all four slots were filled,
            // not that each format was reset.
            format->ResetToDefault(0);
            format->ResetToDefault(1);
            format->Release();
        }
    }
    return true;
}
