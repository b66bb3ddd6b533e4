// The Core Audio endpoints over the audio engine's wave endpoints of wdmdriver on a simulated VESKA-2:
// the enumerator made through CoCreateInstance, each endpoint's id, name, state, data flow and the
// device behind its connector; volume and mute shared by every object of an endpoint, with the
// callbacks registered for their changes; what is left once the device is gone.
#include "tests/platform_audio/audio_machine_test.h"

#include "device/veska_device.h"
#include "platform/audio/core_audio.h"
#include "platform/audio/wave_endpoints.h"
#include "platform/audio/wave_stream_client.h"
#include "platform/sim/clock.h"
#include "platform/sim/pnp.h"
#include "platform/sim/process.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"
#include "rig/wdm_install.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns one interface pointer for a scope: whatever a call stores through out() or any() is taken
// to carry one reference, which reset() or the destructor gives back. A copy would share the
// pointer without a reference of its own, so a Ref is handed to helpers by address or by
// reference.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() { reset(); }
    void reset() {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    // Releases what is held before lending the slot, so a Ref can be used for one call after
    // another without leaking the earlier object.
    T** out() {
        reset();
        return &p;
    }
    // The same slot in the form that QueryInterface, Activate and CoCreateInstance take. Nothing
    // checks the cast, so the interface id passed beside it has to fit T.
    void** any() { return reinterpret_cast<void**>(out()); }
    T* operator->() const { return p; }
};

// The caller owns the strings that GetId and GetDeviceIdConnectedTo return, so the text is copied
// first and then freed. Null gives an empty string, and CoTaskMemFree accepts null.
std::u16string Take(LPWSTR text) {
    std::u16string s = text != nullptr ? std::u16string(text) : std::u16string();
    CoTaskMemFree(text);
    return s;
}

// A callback that records what it was told.
class Recorder final : public IAudioEndpointVolumeCallback {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = iid == IID_IUnknown || iid == IID_IAudioEndpointVolumeCallback ? this : nullptr;
        // An unknown interface leaves null in the caller's slot and the count as it was; a
        // reference is added only when a pointer is handed out.
        if (*object == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; } // lives on the test's stack
    HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) override {
        // Copies the values, so that nothing in seen points into the notification once the call
        // has returned. Of the levels only channel 0 is kept.
        seen.push_back(
            {data->bMuted != FALSE, data->nChannels, data->afChannelVolumes[0], data->guidEventContext});
        return S_OK;
    }
    struct Seen {
        bool muted;
        UINT channels;
        float left;
        GUID context;
    };
    // Starts at 1 for the test's own hold, so 2 means that one registration holds the recorder and
    // 1 again means that it was let go.
    ULONG references = 1;
    std::vector<Seen> seen;
};

class CoreAudioTest : public audiotest::AudioMachineTest {
protected:
    CoreAudioTest() : AudioMachineTest("app") {}
    void SetUp() override {
        AudioMachineTest::SetUp();
        // S_OK, not S_FALSE: the thread had no earlier initialisation, so the one CoUninitialize
        // in TearDown balances this call.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator_.any()),
                  S_OK);
    }
    void TearDown() override {
        // Released by hand, because the member's destructor runs only after TearDown, when COM is
        // uninitialised and the machine is down.
        enumerator_.reset();
        CoUninitialize();
        AudioMachineTest::TearDown();
    }
    // The endpoint of the data flow (the first one).
    void endpoint(EDataFlow flow, Ref<IMMDevice>* device) {
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(flow, eConsole, device->out()), S_OK);
    }

    Ref<IMMDeviceEnumerator> enumerator_;
};

// Reaches everything from each IMMDevice: the flow through QueryInterface, the name through the
// property store, the peer through the activated topology. What is expected depends on the
// position in the collection, 0 for playback and 1 for recording.
TEST_F(CoreAudioTest, TheDevicesEndpointsWithTheirIdsFlowsNamesAndPeer) {
    Ref<IMMDeviceCollection> all;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.out()), S_OK);
    UINT count = 0;
    ASSERT_EQ(all->GetCount(&count), S_OK);
    // Asserted rather than expected, since ids[0] and ids[1] are read after the loop.
    ASSERT_EQ(count, 2u);
    std::vector<std::u16string> ids;
    for (UINT i = 0; i < count; ++i) {
        Ref<IMMDevice> device;
        ASSERT_EQ(all->Item(i, device.out()), S_OK);
        LPWSTR id = nullptr;
        ASSERT_EQ(device->GetId(&id), S_OK);
        ids.push_back(Take(id));
        DWORD state = 0;
        EXPECT_EQ(device->GetState(&state), S_OK);
        EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
        Ref<IMMEndpoint> endpoint;
        ASSERT_EQ(device->QueryInterface(IID_IMMEndpoint, endpoint.any()), S_OK);
        // Starts at a value that neither endpoint may answer, so a call that stores nothing fails
        // the check.
        EDataFlow flow = eAll;
        EXPECT_EQ(endpoint->GetDataFlow(&flow), S_OK);
        EXPECT_EQ(flow, i == 0 ? eRender : eCapture); // render endpoints first

        Ref<IPropertyStore> properties;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, properties.out()), S_OK);
        PROPVARIANT name;
        ASSERT_EQ(properties->GetValue(PKEY_Device_FriendlyName, &name), S_OK);
        ASSERT_EQ(name.vt, VT_LPWSTR);
        EXPECT_EQ(std::u16string(name.pwszVal), i == 0 ? u"Playback 1" : u"Recording 1");
        // The string in the PROPVARIANT belongs to the caller, so it is freed only after the
        // comparison.
        PropVariantClear(&name);

        Ref<IDeviceTopology> topology;
        ASSERT_EQ(device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.any()), S_OK);
        Ref<IConnector> connector;
        // Index 1 is refused and index 0 accepted, which puts the end of the list at one
        // connector.
        EXPECT_EQ(topology->GetConnector(1, connector.out()), E_INVALIDARG);
        ASSERT_EQ(topology->GetConnector(0, connector.out()), S_OK);
        LPWSTR peer = nullptr;
        ASSERT_EQ(connector->GetDeviceIdConnectedTo(&peer), S_OK);
        // The name compared below is 14 characters long, so the id needs at least as many: with
        // fewer, size() - 14 wraps round and substr throws std::out_of_range.
        const std::u16string peerId = Take(peer);
        // The device's topology filter: its interface path ends in the filter's name.
        EXPECT_EQ(peerId.substr(peerId.size() - 14), u"VESKA-2_Mixer1")
            << std::string(peerId.begin(), peerId.end());

        // Activate answers E_NOINTERFACE for an interface that an endpoint does not offer, here
        // the enumerator's.
        Ref<IUnknown> other;
        EXPECT_EQ(device->Activate(IID_IMMDeviceEnumerator, CLSCTX_ALL, nullptr, other.any()), E_NOINTERFACE);
    }
    EXPECT_NE(ids[0], ids[1]);

    Ref<IMMDeviceCollection> render;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, render.out()), S_OK);
    EXPECT_EQ(render->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    Ref<IMMDevice> past;
    EXPECT_EQ(render->Item(1, past.out()), E_INVALIDARG);
}

// Uses two volume objects of one device: changes go in through second and are read back through
// first, so a pass shows that levels, mute and callbacks belong to the endpoint and not to the
// object.
TEST_F(CoreAudioTest, VolumeAndMuteAreTheEndpointsAndTellTheCallbacks) {
    Ref<IMMDevice> device;
    endpoint(eRender, &device);
    Ref<IAudioEndpointVolume> first, second;
    ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, first.any()), S_OK);
    ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, second.any()), S_OK);
    float minDB = 0, maxDB = 0, stepDB = 0;
    ASSERT_EQ(first->GetVolumeRange(&minDB, &maxDB, &stepDB), S_OK);
    EXPECT_LT(minDB, maxDB);

    Recorder recorder;
    // The second registration, through the other object, also answers S_OK but adds no reference:
    // the count is 2 and not 3, and a single Unregister ends it.
    ASSERT_EQ(first->RegisterControlChangeNotify(&recorder), S_OK);
    EXPECT_EQ(second->RegisterControlChangeNotify(&recorder), S_OK); // once is enough
    EXPECT_EQ(recorder.references, 2u);                              // held while registered

    const GUID context = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The range includes its ends: minDB and maxDB are accepted, half a decibel beyond either is
    // refused, and channel 2 is past the two channels 0 and 1. Levels are compared exactly on
    // reading back, and -12 and -6.5 have exact float values.
    const struct {
        UINT channel;
        float level;
        HRESULT answer;
    } table[] = {
        {0, -12.0f, S_OK},
        {1, -6.5f, S_OK},
        {0, minDB, S_OK},
        {0, maxDB, S_OK},
        {0, maxDB + 0.5f, E_INVALIDARG},
        {0, minDB - 0.5f, E_INVALIDARG},
        {2, -1.0f, E_INVALIDARG},
    };
    for (const auto& row : table) {
        // Emptied for each row, so that the checks see only what this call caused.
        recorder.seen.clear();
        EXPECT_EQ(second->SetChannelVolumeLevel(row.channel, row.level, &context), row.answer) << row.level;
        if (row.answer != S_OK) {
            EXPECT_TRUE(recorder.seen.empty());
            continue;
        }
        float level = 99;
        EXPECT_EQ(first->GetChannelVolumeLevel(row.channel, &level), S_OK); // another object, the same
        EXPECT_EQ(level, row.level);
        // One notification for one change, although the recorder was registered twice. Asserted
        // because seen[0] is read next.
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0].channels, 2u);
        EXPECT_EQ(recorder.seen[0].context, context);
    }

    recorder.seen.clear();
    // A null context reaches the callback as a GUID of zeros.
    EXPECT_EQ(second->SetMute(TRUE, nullptr), S_OK);
    BOOL muted = FALSE;
    EXPECT_EQ(first->GetMute(&muted), S_OK);
    EXPECT_TRUE(muted);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_TRUE(recorder.seen[0].muted);
    EXPECT_EQ(recorder.seen[0].context, GUID{});

    // The capture endpoint's controls are its own.
    Ref<IMMDevice> capture;
    endpoint(eCapture, &capture);
    Ref<IAudioEndpointVolume> captureVolume;
    ASSERT_EQ(capture->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, captureVolume.any()), S_OK);
    // muted still holds TRUE from the render endpoint, so the FALSE checked below must come from
    // this call.
    EXPECT_EQ(captureVolume->GetMute(&muted), S_OK);
    EXPECT_FALSE(muted);

    // Either object can remove the callback, though first registered it before second did. The
    // reference comes back with it, which has to happen before the recorder leaves the stack; a
    // second removal finds nothing and is E_INVALIDARG.
    EXPECT_EQ(second->UnregisterControlChangeNotify(&recorder), S_OK);
    EXPECT_EQ(second->UnregisterControlChangeNotify(&recorder), E_INVALIDARG);
    EXPECT_EQ(recorder.references, 1u);
    recorder.seen.clear();
    // The endpoint was muted, so this is a real change; an empty list shows that the callback is
    // off, not that nothing happened.
    EXPECT_EQ(first->SetMute(FALSE, nullptr), S_OK);
    EXPECT_TRUE(recorder.seen.empty());
}

// A program plays a constant half-scale signal that loops back to its recording: the render
// endpoint's level scales what is played per channel, the capture endpoint's mute silences what is
// recorded, and each meter shows the peaks after its controls.
TEST_F(CoreAudioTest, TheEngineAppliesLevelsAndMutesAndMetersTheResult) {
    Ref<IMMDevice> renderDevice, captureDevice;
    endpoint(eRender, &renderDevice);
    endpoint(eCapture, &captureDevice);
    Ref<IAudioEndpointVolume> renderVolume, captureVolume;
    ASSERT_EQ(renderDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, renderVolume.any()),
              S_OK);
    ASSERT_EQ(captureDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, captureVolume.any()),
              S_OK);
    Ref<IAudioMeterInformation> renderMeter, captureMeter;
    ASSERT_EQ(renderDevice->Activate(IID_IAudioMeterInformation, CLSCTX_ALL, nullptr, renderMeter.any()),
              S_OK);
    ASSERT_EQ(captureDevice->Activate(IID_IAudioMeterInformation, CLSCTX_ALL, nullptr, captureMeter.any()),
              S_OK);

    // Both streams use this format. At 48000 Hz the 480 frames of a buffer last 10 ms, so four
    // buffers hold 40 ms.
    const audio::WaveFormat format{48000, 16, 0, false};
    // Holds the magnitudes of the latest frame only, which is enough for a constant signal.
    // Declared before capture, because that stream's callback writes here.
    float recorded[2] = {};
    audio::WaveStreamClient render, capture;
    audio::WaveEndpoint renderEndpoint, captureEndpoint;
    for (const audio::WaveEndpoint& e : audio::FindWaveEndpoints())
        (e.capture ? captureEndpoint : renderEndpoint) = e;
    ASSERT_EQ(render.open(renderEndpoint, format, 480, 4,
                          [](std::uint8_t* d, ULONG n) {
                              // Writes sample by sample, low byte first, so both channels carry
                              // 16384, which is 0.5 of 32768.
                              for (ULONG at = 0; at + 2 <= n; at += 2) {
                                  d[at] = 0x00;
                                  d[at + 1] = 0x40; // 0x4000: half scale
                              }
                          }),
              ERROR_SUCCESS);
    ASSERT_EQ(capture.open(captureEndpoint, format, 480, 4,
                           [&recorded](std::uint8_t* d, ULONG n) {
                               // A frame is 4 bytes with channel ch at offset 2 * ch; an
                               // incomplete frame at the end is left out.
                               for (ULONG at = 0; at + 4 <= n; at += 4) {
                                   for (int ch = 0; ch < 2; ++ch) {
                                       std::int16_t s;
                                       std::memcpy(&s, d + at + 2 * ch, 2);
                                       recorded[ch] = std::fabs(s / 32768.0f);
                                   }
                               }
                           }),
              ERROR_SUCCESS);
    ASSERT_EQ(render.run(), ERROR_SUCCESS);
    ASSERT_EQ(capture.run(), ERROR_SUCCESS);
    // Moves the clock 1 ms at a time and services both streams after each step, ten times within
    // one buffer. A failed ASSERT leaves only this lambda.
    const auto run = [&](unsigned ms) {
        for (unsigned i = 0; i < ms; ++i) {
            sim::clock::advance(1);
            ASSERT_EQ(render.service(), ERROR_SUCCESS);
            ASSERT_EQ(capture.service(), ERROR_SUCCESS);
        }
    };
    // Reading has an effect: it restarts the peaks, so each call reports the stretch since the one
    // before.
    const auto peaks = [](Ref<IAudioMeterInformation>& meter) {
        std::vector<float> p(2);
        EXPECT_EQ(meter->GetChannelsPeakValues(2, p.data()), S_OK);
        return p;
    };
    // The tolerance is about 66 steps of a 16-bit sample, room for rounding when decibels become a
    // factor.
    const float half = 0.5f, quarter = 0.25f, tolerance = 0.002f;

    run(300);
    EXPECT_NEAR(recorded[0], half, tolerance);
    EXPECT_NEAR(recorded[1], half, tolerance);
    EXPECT_NEAR(peaks(renderMeter)[0], half, tolerance);
    EXPECT_NEAR(peaks(captureMeter)[1], half, tolerance);

    // -20 * log10(2) is about -6.02 dB, a factor of one half: channel 0 falls from 0.5 to 0.25 and
    // channel 1 stays.
    ASSERT_EQ(renderVolume->SetChannelVolumeLevel(0, -20.0f * std::log10(2.0f), nullptr), S_OK);
    run(300);
    EXPECT_NEAR(recorded[0], quarter, tolerance);
    EXPECT_NEAR(recorded[1], half, tolerance);
    // This meter was last read just before the level changed, so the louder signal from before no
    // longer counts. Read once into p, since a second read would start from fresh peaks.
    std::vector<float> p = peaks(renderMeter);
    EXPECT_NEAR(p[0], quarter, tolerance);
    EXPECT_NEAR(p[1], half, tolerance);

    ASSERT_EQ(captureVolume->SetMute(TRUE, nullptr), S_OK);
    run(300);
    // Mute gives exact zeros, so no tolerance is allowed here.
    EXPECT_EQ(recorded[0], 0.0f);
    EXPECT_EQ(recorded[1], 0.0f);
    peaks(captureMeter); // a read starts the peaks again
    run(50);
    p = peaks(captureMeter);
    EXPECT_EQ(p[0], 0.0f);
    // The single peak is that of the loudest channel: 0.5 from channel 1, not 0.25 from channel 0.
    float renderPeak = 0;
    EXPECT_EQ(renderMeter->GetPeakValue(&renderPeak), S_OK);
    EXPECT_NEAR(renderPeak, half, tolerance); // playing on
    render.close();
    capture.close();
}

// An IMMDevice obtained before the unplug still answers, with state 0 and a refused Activate. A
// new enumeration succeeds with an empty collection, while asking for a default endpoint is an
// error.
TEST_F(CoreAudioTest, AGoneDeviceLeavesNoEndpoints) {
    Ref<IMMDevice> device;
    endpoint(eRender, &device);
    unplug();
    DWORD state = DEVICE_STATE_ACTIVE;
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, 0u);
    Ref<IAudioEndpointVolume> volume;
    EXPECT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.any()),
              AUDCLNT_E_DEVICE_INVALIDATED);
    Ref<IMMDeviceCollection> all;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.out()), S_OK);
    // Starts at 7, so the 0 checked below must have been stored by GetCount.
    UINT count = 7;
    EXPECT_EQ(all->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, device.out()), E_NOTFOUND);
}

} // namespace
