// The Core Audio endpoint objects (core_audio.h) over the audio engine's wave endpoints and the
// machine's endpoint controls.
#include "platform/audio/core_audio.h"
#include "platform/audio/internal/endpoint_controls.h"
#include "platform/audio/wave_endpoints.h"
#include "platform/com/internal/system_classes.h"
#include "platform/portcls/ks_guids.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

namespace controls = platform::audio;

// Task-memory copy of text, terminated; null without memory.
LPWSTR TaskText(const std::u16string& text) {
    // One extra character for the terminator: the 10 characters of "Playback 1" take 22 bytes.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
        copy[text.size()] = 0;
    }
    return copy;
}

// On success the caller owns the text. Without memory *out is left null, so there is nothing to
// free.
HRESULT AnswerText(const std::u16string& text, LPWSTR* out) {
    if (out == nullptr)
        return E_POINTER;
    *out = TaskText(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The reference count and IUnknown of an object offering Interface (and IUnknown).
template <class Interface>
class Counted : public Interface {
public:
    // offers returns a pointer already cast to the requested interface, which matters for Device,
    // where different interfaces sit at different addresses. The added reference belongs to the
    // caller.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = offers(iid);
        if (*object == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is kept in a local because the object may be gone after the delete. The atomic
        // decrement lets just one thread see zero.
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    // Protected, so outside code has to end an object through Release; virtual, so that "delete
    // this" also destroys the derived class's members.
    virtual ~Counted() = default;
    // The interface pointer for iid, or null.
    virtual void* offers(REFIID iid) = 0;

private:
    // Starts at 1 for the creator. Hand drops that reference once the caller has its own.
    std::atomic<ULONG> references_{1};
};

// Answers a new object's interface and drops the creation's reference.
template <class Object>
HRESULT Hand(Object* made, REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // Callers create with new (std::nothrow), so a failed allocation of the object arrives here as
    // null.
    if (made == nullptr)
        return E_OUTOFMEMORY;
    // On success the count goes from 1 to 2 and back to 1, leaving the caller as sole owner. If
    // the interface is not offered, it goes from 1 to 0 and the Release destroys the object.
    const HRESULT hr = made->QueryInterface(iid, out);
    made->Release();
    return hr;
}

// An endpoint as the objects know it.
struct Endpoint {
    // The key into the machine's endpoint controls, and what GetId answers.
    std::u16string id;
    std::u16string name;
    // What the endpoint's connector reports as the device on its other side, worked out when the
    // endpoint is listed.
    std::u16string peerId;
    bool capture = false;
};

// The interface path of the topology filter of the wave filter's device (the same path up to the
// interface class, "\\?\\<device instance>#{class}\\<reference>") among the topology filters listed,
// or the wave filter's own path.
std::u16string PeerIdOf(const std::u16string& filterPath, const std::vector<std::u16string>& topologies) {
    // For "\\?\dev1#{class}\ref" the last backslash stands before "ref", and the last "#" before
    // that ends "dev1". A path lacking either one is returned unchanged.
    const std::size_t reference = filterPath.rfind(u'\\');
    const std::size_t cut = reference == std::u16string::npos ? reference : filterPath.rfind(u'#', reference);
    if (cut == std::u16string::npos)
        return filterPath;
    // The "#" stays in the prefix, so "dev1#" does not match a path that begins with "dev10#".
    const std::u16string device = filterPath.substr(0, cut + 1);
    for (const std::u16string& topology : topologies) {
        // The comparison is case-sensitive, and the first topology path with the prefix is taken.
        if (topology.compare(0, device.size(), device) == 0)
            return topology;
    }
    return filterPath;
}

// Whether an endpoint of that id is present now.
bool Present(const std::u16string& id) {
    // Searches the endpoints afresh on each call, so the answer holds only for that moment and
    // costs a full enumeration.
    for (const audio::WaveEndpoint& e : audio::FindWaveEndpoints()) {
        if (controls::EndpointId(e.filterPath, e.pin) == id)
            return true;
    }
    return false;
}

// ---- volume, meter and format control ----------------------------------------------------------------
class EndpointVolume final : public Counted<IAudioEndpointVolume> {
public:
    // Holds nothing but the id. Levels, mute and callbacks live in the shared controls, so several
    // volume objects of one endpoint show the same state.
    explicit EndpointVolume(std::u16string id) : id_(std::move(id)) {}
    HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
        if (callback == nullptr)
            return E_POINTER;
        // The registration belongs to the endpoint, not to this object. It outlasts the object's
        // release and can be removed through another volume object of the same endpoint.
        controls::RegisterCallback(id_, callback);
        return S_OK;
    }
    HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
        if (callback == nullptr)
            return E_POINTER;
        return controls::UnregisterCallback(id_, callback) ? S_OK : E_INVALIDARG;
    }
    HRESULT GetChannelCount(UINT* channels) override {
        if (channels == nullptr)
            return E_POINTER;
        *channels = controls::kEndpointChannels;
        return S_OK;
    }
    HRESULT SetChannelVolumeLevel(UINT channel, float levelDB, LPCGUID context) override {
        // The negated comparisons also refuse NaN, for which both >= and <= are false. Both ends
        // of the range, -96 and 0, are accepted. The level is not rounded to the step: -0.3 is
        // stored as given.
        if (channel >= controls::kEndpointChannels || !(levelDB >= controls::kMinLevelDB) ||
            !(levelDB <= controls::kMaxLevelDB))
            return E_INVALIDARG;
        controls::SetChannelLevel(id_, channel, levelDB, context);
        return S_OK;
    }
    HRESULT GetChannelVolumeLevel(UINT channel, float* levelDB) override {
        if (levelDB == nullptr)
            return E_POINTER;
        // Needed because ChannelLevel wraps the index instead of failing: channel 2 would quietly
        // answer channel 0's level.
        if (channel >= controls::kEndpointChannels)
            return E_INVALIDARG;
        *levelDB = controls::ChannelLevel(id_, channel);
        return S_OK;
    }
    HRESULT SetMute(BOOL mute, LPCGUID context) override {
        // Any nonzero BOOL mutes. The callbacks run inside this call, before it returns, even if
        // the mute state was already the same.
        controls::SetMuted(id_, mute != FALSE, context);
        return S_OK;
    }
    HRESULT GetMute(BOOL* mute) override {
        if (mute == nullptr)
            return E_POINTER;
        *mute = controls::Muted(id_) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT GetVolumeRange(float* minDB, float* maxDB, float* stepDB) override {
        if (minDB == nullptr || maxDB == nullptr || stepDB == nullptr)
            return E_POINTER;
        *minDB = controls::kMinLevelDB;
        *maxDB = controls::kMaxLevelDB;
        *stepDB = controls::kLevelStepDB;
        return S_OK;
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IAudioEndpointVolume
                   ? static_cast<IAudioEndpointVolume*>(this)
                   : nullptr;
    }
    std::u16string id_;
};

// Reads the peaks that ApplyEndpointControls adds for the endpoint. Both reading methods take the
// values out, so calling one right after the other gives 0 unless new audio came in between.
class MeterInformation final : public Counted<IAudioMeterInformation> {
public:
    explicit MeterInformation(std::u16string id) : id_(std::move(id)) {}
    HRESULT GetPeakValue(float* peak) override {
        if (peak == nullptr)
            return E_POINTER;
        float highest = 0.0f;
        for (UINT ch = 0; ch < controls::kEndpointChannels; ++ch) {
            // Each channel is taken under its own lock, so a buffer's peaks may arrive between the
            // two reads. Every channel is read, and thereby cleared, even though just the highest
            // is answered.
            const float p = controls::TakePeak(id_, ch);
            highest = p > highest ? p : highest;
        }
        *peak = highest;
        return S_OK;
    }
    HRESULT GetMeteringChannelCount(UINT* channels) override {
        if (channels == nullptr)
            return E_POINTER;
        *channels = controls::kEndpointChannels;
        return S_OK;
    }
    HRESULT GetChannelsPeakValues(UINT channels, float* peaks) override {
        if (peaks == nullptr)
            return E_POINTER;
        // Checked before anything is taken, so a refused call leaves the peaks for the next
        // reader. The count must match exactly; asking for one channel fails too.
        if (channels != controls::kEndpointChannels)
            return E_INVALIDARG;
        for (UINT ch = 0; ch < channels; ++ch)
            peaks[ch] = controls::TakePeak(id_, ch);
        return S_OK;
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IAudioMeterInformation
                   ? static_cast<IAudioMeterInformation*>(this)
                   : nullptr;
    }
    std::u16string id_;
};

// The engine negotiates each stream's format when it opens, so an endpoint has no format of its own
// to reset: ResetToDefault only checks its flags.
class FormatControl final : public Counted<IAudioEndpointFormatControl> {
public:
    HRESULT ResetToDefault(DWORD resetFlags) override { return resetFlags <= 1 ? S_OK : E_INVALIDARG; }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IAudioEndpointFormatControl
                   ? static_cast<IAudioEndpointFormatControl*>(this)
                   : nullptr;
    }
};

// ---- topology ------------------------------------------------------------------------------------------
class Connector final : public Counted<IConnector> {
public:
    explicit Connector(std::u16string peer) : peer_(std::move(peer)) {}
    // Makes a fresh copy on each call, which the caller frees.
    HRESULT GetDeviceIdConnectedTo(LPWSTR* id) override { return AnswerText(peer_, id); }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IConnector ? static_cast<IConnector*>(this) : nullptr;
    }
    std::u16string peer_;
};

class DeviceTopology final : public Counted<IDeviceTopology> {
public:
    explicit DeviceTopology(std::u16string peer) : peer_(std::move(peer)) {}
    HRESULT GetConnector(UINT index, IConnector** connector) override {
        if (connector == nullptr)
            return E_POINTER;
        *connector = nullptr;
        if (index != 0)
            return E_INVALIDARG;
        // Each call makes a new Connector with its own copy of the peer id, so it can outlive this
        // topology object.
        return Hand(new (std::nothrow) Connector(peer_), IID_IConnector, reinterpret_cast<void**>(connector));
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IDeviceTopology ? static_cast<IDeviceTopology*>(this)
                                                                 : nullptr;
    }
    std::u16string peer_;
};

// ---- devices -------------------------------------------------------------------------------------------
class PropertyStore final : public Counted<IPropertyStore> {
public:
    explicit PropertyStore(std::u16string name) : name_(std::move(name)) {}
    HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
        if (value == nullptr)
            return E_POINTER;
        // Done before the key is looked at, so an unknown key or a failed copy leaves the caller
        // an empty value that can still be cleared.
        PropVariantInit(value);
        // An unknown key is not an error: the answer is S_OK with VT_EMPTY, so callers must check
        // vt before using the text.
        if (key.fmtid != PKEY_Device_FriendlyName.fmtid || key.pid != PKEY_Device_FriendlyName.pid)
            return S_OK;
        value->pwszVal = TaskText(name_);
        if (value->pwszVal == nullptr)
            return E_OUTOFMEMORY;
        // Set only once the text exists; otherwise PropVariantClear could meet a VT_LPWSTR without
        // text.
        value->vt = VT_LPWSTR;
        return S_OK;
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IPropertyStore ? static_cast<IPropertyStore*>(this)
                                                                : nullptr;
    }
    std::u16string name_;
};

// Inherits IUnknown twice, through Counted<IMMDevice> and through IMMEndpoint. The three overrides
// below serve both bases, so a call through either interface pointer reaches the single count in
// Counted. Id, name and data flow are a copy made at listing time; presence is looked up anew.
class Device final : public Counted<IMMDevice>, public IMMEndpoint {
public:
    explicit Device(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // Both interfaces share one count.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return Counted::QueryInterface(iid, object);
    }
    // The qualified name calls the base version directly; an unqualified call would recurse into
    // this override.
    ULONG AddRef() override { return Counted::AddRef(); }
    ULONG Release() override { return Counted::Release(); }

    HRESULT Activate(REFIID iid, DWORD /*classContext*/, PROPVARIANT* /*parameters*/,
                     void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        // Comes before the interface is looked at, so a missing device answers
        // AUDCLNT_E_DEVICE_INVALIDATED even for an unknown iid. Objects activated earlier do not
        // repeat this check; they keep working on the controls under the id.
        if (!Present(endpoint_.id))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (iid == IID_IAudioEndpointVolume)
            return Hand(new (std::nothrow) EndpointVolume(endpoint_.id), iid, object);
        if (iid == IID_IAudioMeterInformation)
            return Hand(new (std::nothrow) MeterInformation(endpoint_.id), iid, object);
        if (iid == IID_IAudioEndpointFormatControl)
            return Hand(new (std::nothrow) FormatControl, iid, object);
        if (iid == IID_IDeviceTopology)
            return Hand(new (std::nothrow) DeviceTopology(endpoint_.peerId), iid, object);
        return E_NOINTERFACE;
    }
    HRESULT OpenPropertyStore(DWORD access, IPropertyStore** properties) override {
        if (properties == nullptr)
            return E_POINTER;
        *properties = nullptr;
        if (access != STGM_READ)
            return E_INVALIDARG;
        return Hand(new (std::nothrow) PropertyStore(endpoint_.name), IID_IPropertyStore,
                    reinterpret_cast<void**>(properties));
    }
    HRESULT GetId(LPWSTR* id) override { return AnswerText(endpoint_.id, id); }
    // A missing endpoint is not an error here: the call answers S_OK with state 0.
    HRESULT GetState(DWORD* state) override {
        if (state == nullptr)
            return E_POINTER;
        *state = Present(endpoint_.id) ? DEVICE_STATE_ACTIVE : 0;
        return S_OK;
    }
    // Answers from the stored copy, so it works even after the endpoint has gone.
    HRESULT GetDataFlow(EDataFlow* dataFlow) override {
        if (dataFlow == nullptr)
            return E_POINTER;
        *dataFlow = endpoint_.capture ? eCapture : eRender;
        return S_OK;
    }

private:
    void* offers(REFIID iid) override {
        // IUnknown is answered through the IMMDevice base whichever interface was asked, because
        // COM compares IUnknown pointers to tell whether two interfaces belong to one object. A
        // direct cast to IUnknown would be ambiguous with two such bases.
        if (iid == IID_IUnknown || iid == IID_IMMDevice)
            return static_cast<IMMDevice*>(this);
        if (iid == IID_IMMEndpoint)
            return static_cast<IMMEndpoint*>(this);
        return nullptr;
    }
    Endpoint endpoint_;
};

// A snapshot taken at enumeration: count and order stay fixed while devices come and go. An item
// may therefore stand for an endpoint that is no longer present, which its GetState and Activate
// report.
class DeviceCollection final : public Counted<IMMDeviceCollection> {
public:
    explicit DeviceCollection(std::vector<Endpoint> endpoints) : endpoints_(std::move(endpoints)) {}
    HRESULT GetCount(UINT* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<UINT>(endpoints_.size());
        return S_OK;
    }
    HRESULT Item(UINT index, IMMDevice** device) override {
        if (device == nullptr)
            return E_POINTER;
        *device = nullptr;
        if (index >= endpoints_.size())
            return E_INVALIDARG;
        // Makes a new Device on each call, so asking twice for one index gives two separate
        // objects with the same id.
        return Hand(new (std::nothrow) Device(endpoints_[index]), IID_IMMDevice,
                    reinterpret_cast<void**>(device));
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IMMDeviceCollection ? static_cast<IMMDeviceCollection*>(this)
                                                                     : nullptr;
    }
    std::vector<Endpoint> endpoints_;
};

// The present endpoints of the data flow (eAll: both), render endpoints first.
std::vector<Endpoint> ListEndpoints(EDataFlow dataFlow) {
    std::vector<Endpoint> out;
    const std::vector<audio::WaveEndpoint> found = audio::FindWaveEndpoints();
    // Listed once and reused for every endpoint's PeerIdOf lookup below.
    const std::vector<std::u16string> topologies = audio::InterfacePaths(KSCATEGORY_TOPOLOGY);
    // Playback goes first, which gives the promised order. With eAll neither half of the condition
    // below holds, so both passes run.
    for (bool capture : {false, true}) {
        if ((dataFlow == eRender && capture) || (dataFlow == eCapture && !capture))
            continue;
        // Numbering restarts for each direction: two playback endpoints and one recording endpoint
        // become "Playback 1", "Playback 2" and "Recording 1". The number is a position in the
        // list, so if the first playback endpoint disappears, the second is listed as "Playback 1"
        // from then on. Use the id, not the name, to recognize an endpoint.
        int number = 0;
        for (const audio::WaveEndpoint& e : found) {
            if (e.capture != capture)
                continue;
            Endpoint endpoint;
            endpoint.id = controls::EndpointId(e.filterPath, e.pin);
            endpoint.capture = capture;
            endpoint.peerId = PeerIdOf(e.filterPath, topologies);
            const std::string name = (capture ? "Recording " : "Playback ") + std::to_string(++number);
            // Widens char by char, which is correct because the name is plain ASCII.
            endpoint.name.assign(name.begin(), name.end());
            out.push_back(std::move(endpoint));
        }
    }
    return out;
}

class DeviceEnumerator final : public Counted<IMMDeviceEnumerator> {
public:
    HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask, IMMDeviceCollection** devices) override {
        if (devices == nullptr)
            return E_POINTER;
        *devices = nullptr;
        if (dataFlow < eRender || dataFlow > eAll)
            return E_INVALIDARG;
        std::vector<Endpoint> endpoints;
        // The list holds only present endpoints, which count as active. A mask without that bit
        // therefore gives an empty collection and S_OK, not an error.
        if ((stateMask & DEVICE_STATE_ACTIVE) != 0)
            endpoints = ListEndpoints(dataFlow);
        return Hand(new (std::nothrow) DeviceCollection(std::move(endpoints)), IID_IMMDeviceCollection,
                    reinterpret_cast<void**>(devices));
    }
    HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole /*role*/, IMMDevice** endpoint) override {
        if (endpoint == nullptr)
            return E_POINTER;
        *endpoint = nullptr;
        // eAll is refused, since a default endpoint is chosen for one direction.
        if (dataFlow != eRender && dataFlow != eCapture)
            return E_INVALIDARG;
        std::vector<Endpoint> endpoints = ListEndpoints(dataFlow);
        if (endpoints.empty())
            return E_NOTFOUND;
        // The list is local and discarded afterwards, so its first endpoint can be moved out
        // instead of copied.
        return Hand(new (std::nothrow) Device(std::move(endpoints.front())), IID_IMMDevice,
                    reinterpret_cast<void**>(endpoint));
    }

private:
    void* offers(REFIID iid) override {
        return iid == IID_IUnknown || iid == IID_IMMDeviceEnumerator ? static_cast<IMMDeviceEnumerator*>(this)
                                                                     : nullptr;
    }
};

// The factory for CLSID_MMDeviceEnumerator. Aggregation is refused because Counted keeps its own
// count and has no way to pass calls on to an outer object.
HRESULT CreateEnumerator(IUnknown* outer, REFIID iid, void** object) {
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    return Hand(new (std::nothrow) DeviceEnumerator, iid, object);
}

// Registers the factory during static initialization; the bool exists just to give the lambda an
// initializer to run in.
const bool g_registered = [] {
    platform::com::RegisterSystemClass(CLSID_MMDeviceEnumerator, &CreateEnumerator);
    return true;
}();

} // namespace
