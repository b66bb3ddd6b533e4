// The machine's endpoint controls (internal/endpoint_controls.h).
#include "platform/audio/internal/endpoint_controls.h"

#include "platform/kernel/internal/machine_hooks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::audio {
namespace {

// One endpoint's state, kept under its id in g_controls. An entry comes into being the first time
// an id is looked up, reads included, and these initializers are its starting state: 0 dB, not
// muted, no peaks, no callbacks.
struct Controls {
    float levelDB[kEndpointChannels] = {0.0f, 0.0f};
    bool muted = false;
    float peak[kEndpointChannels] = {0.0f, 0.0f};
    std::vector<IAudioEndpointVolumeCallback*> callbacks; // one reference each
};

// Guards g_controls (every field of every endpoint's controls).
std::mutex g_lock;
// Looked up with operator[] throughout, which inserts when the id is missing, so even a read
// changes the map and needs the lock.
std::map<std::u16string, Controls> g_controls;

// Drops every endpoint's controls and the callbacks' references, taken out of the lock first.
void Forget() {
    // A Release can run a callback's destructor, which may call back into these controls. g_lock
    // is not recursive, so releasing under it could deadlock.
    std::vector<IAudioEndpointVolumeCallback*> held;
    {
        std::lock_guard hold(g_lock);
        for (auto& [id, c] : g_controls)
            held.insert(held.end(), c.callbacks.begin(), c.callbacks.end());
        g_controls.clear();
    }
    for (IAudioEndpointVolumeCallback* callback : held)
        callback->Release();
}

// Registers Forget during static initialization, after g_lock and g_controls above are
// constructed. Forget fills both function slots; on an empty map it does nothing, so a second run
// is harmless.
const bool g_hooked = [] {
    platform::RegisterMachineHook({"audio endpoint controls", 360, &Forget, &Forget});
    return true;
}();

// Linear in dB, not in amplitude: -96 dB gives 0, -48 dB gives 0.5 and 0 dB gives 1. ChannelGains
// computes the amplitude factor instead.
float ScalarOf(float levelDB) {
    return (levelDB - kMinLevelDB) / (kMaxLevelDB - kMinLevelDB);
}

// Calls the endpoint's callbacks with its state, outside the lock.
void Notify(const std::u16string& id, LPCGUID context) {
    std::vector<IAudioEndpointVolumeCallback*> callbacks;
    // AUDIO_VOLUME_NOTIFICATION_DATA ends in an array of one float. The extra member directly
    // behind it holds the remaining channels, so a callback can read nChannels consecutive scalars
    // from afChannelVolumes.
    struct {
        AUDIO_VOLUME_NOTIFICATION_DATA data;
        float more[kEndpointChannels - 1];
    } record{};
    {
        // State and callback list are copied under one lock, so the record is consistent in
        // itself. It shows the state at this moment, which may already include another thread's
        // later change.
        std::lock_guard hold(g_lock);
        const Controls& c = g_controls[id];
        callbacks = c.callbacks;
        record.data.bMuted = c.muted ? TRUE : FALSE;
        record.data.nChannels = kEndpointChannels;
        float sum = 0.0f;
        for (UINT ch = 0; ch < kEndpointChannels; ++ch) {
            const float scalar = ScalarOf(c.levelDB[ch]);
            (ch == 0 ? record.data.afChannelVolumes[0] : record.more[ch - 1]) = scalar;
            sum += scalar;
        }
        record.data.fMasterVolume = sum / kEndpointChannels;
    }
    if (context != nullptr)
        record.data.guidEventContext = *context;
    for (IAudioEndpointVolumeCallback* callback : callbacks)
        callback->AddRef();
    for (IAudioEndpointVolumeCallback* callback : callbacks) {
        // Runs without g_lock, so a callback may read or set the controls or unregister itself.
        callback->OnNotify(&record.data);
        callback->Release();
    }
}

} // namespace

std::u16string EndpointId(const std::u16string& filterPath, ULONG pin) {
    // Pin 3 of a filter gives its path followed by "\pin3". Controls are found by this exact text,
    // so every user of an endpoint must build the id here.
    std::u16string id = filterPath + u"\\pin";
    for (char c : std::to_string(pin))
        id += static_cast<char16_t>(c);
    return id;
}

float ChannelLevel(const std::u16string& id, UINT channel) {
    std::lock_guard hold(g_lock);
    // The modulo keeps the index inside the array: channel 2 would read channel 0. Callers that
    // want an error for a bad channel must check first, as EndpointVolume does.
    return g_controls[id].levelDB[channel % kEndpointChannels];
}

bool Muted(const std::u16string& id) {
    std::lock_guard hold(g_lock);
    return g_controls[id].muted;
}

void SetChannelLevel(const std::u16string& id, UINT channel, float levelDB, LPCGUID context) {
    {
        // The inner scope frees the lock before Notify, which takes it again. The level is stored
        // without a range check; EndpointVolume makes that check.
        std::lock_guard hold(g_lock);
        g_controls[id].levelDB[channel % kEndpointChannels] = levelDB;
    }
    Notify(id, context);
}

void SetMuted(const std::u16string& id, bool muted, LPCGUID context) {
    {
        std::lock_guard hold(g_lock);
        g_controls[id].muted = muted;
    }
    Notify(id, context);
}

void RegisterCallback(const std::u16string& id, IAudioEndpointVolumeCallback* callback) {
    std::lock_guard hold(g_lock);
    std::vector<IAudioEndpointVolumeCallback*>& list = g_controls[id].callbacks;
    if (std::find(list.begin(), list.end(), callback) != list.end())
        return; // registered once, however often it is asked
    // The list's own reference, given back by UnregisterCallback or Forget.
    callback->AddRef();
    list.push_back(callback);
}

bool UnregisterCallback(const std::u16string& id, IAudioEndpointVolumeCallback* callback) {
    {
        std::lock_guard hold(g_lock);
        std::vector<IAudioEndpointVolumeCallback*>& list = g_controls[id].callbacks;
        auto it = std::find(list.begin(), list.end(), callback);
        if (it == list.end())
            return false;
        list.erase(it);
    }
    // Gives back the list's reference after the lock is free, since it may be the last one and
    // destroy the callback.
    callback->Release();
    return true;
}

void ChannelGains(const std::u16string& id, float gain[kEndpointChannels]) {
    std::lock_guard hold(g_lock);
    const Controls& c = g_controls[id];
    // Decibels to amplitude: 0 dB gives exactly 1, which ApplyEndpointControls tests for to leave
    // samples untouched; -20 dB gives 0.1. The lowest level, -96 dB, still gives about 0.000016,
    // so only mute yields 0.
    for (UINT ch = 0; ch < kEndpointChannels; ++ch)
        gain[ch] = c.muted ? 0.0f : std::pow(10.0f, c.levelDB[ch] / 20.0f);
}

void AddPeaks(const std::u16string& id, const float peak[kEndpointChannels]) {
    std::lock_guard hold(g_lock);
    Controls& c = g_controls[id];
    for (UINT ch = 0; ch < kEndpointChannels; ++ch)
        c.peak[ch] = std::max(c.peak[ch], peak[ch]);
}

float TakePeak(const std::u16string& id, UINT channel) {
    std::lock_guard hold(g_lock);
    // Reading clears the peak for the whole machine: two meters on one endpoint take peaks away
    // from each other.
    return std::exchange(g_controls[id].peak[channel % kEndpointChannels], 0.0f);
}

} // namespace platform::audio
