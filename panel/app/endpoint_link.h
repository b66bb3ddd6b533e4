// The panel's link to the device's Windows audio endpoints: it finds the device's render and capture
// endpoints among the active ones, sets and reads their mute and channel levels, registers a
// volume-change callback per endpoint, reads their peak meters and resets their formats. Everything
// works on an EndpointTable its owner holds; the window thread calls it (discoverEndpoints initialises
// the thread's component object model, releaseEndpoints undoes it).
//
// Endpoints are addressed by data flow (0 render, 1 capture) and endpoint number (0 or 1); a slot is
// data flow x 2 + number. Every operation with a flow and a number answers false for any other number
// or an empty slot.
#pragma once

#include "panel/app/panel_ids.h" // WM_PANEL_VOLUME_CHANGED
#include "platform/audio/core_audio.h"
#include "platform/win32/window_types.h"

#include <atomic>

// WM_PANEL_VOLUME_CHANGED is posted to the main window when an endpoint's volume changed: wParam the
// endpoint number, lParam the data flow. The window takes no action on it.

// An endpoint belongs to the device when the id of the device connected to it contains both texts:
// the device's instance in an interface path, and its topology filter's name. The endpoint number is
// the id's last character (a digit) - 1.
inline constexpr WCHAR g_strDeviceTag[] = u"ORVANTIS#VESKA-2_01";
inline constexpr WCHAR g_strMixerTag[] = u"VESKA-2_Mixer";

inline constexpr int kEndpointSlots = 4;

class CAudioEndpointVolumeCallback final : public IAudioEndpointVolumeCallback {
public:
    // References 1; told changes are posted to mainWindow (when it still is a window).
    CAudioEndpointVolumeCallback(int endpointNumber, int dataFlow, HWND mainWindow);
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // E_INVALIDARG without a record; else posts WM_PANEL_VOLUME_CHANGED and answers S_OK. Runs on the
    // thread that changed the volume.
    HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* notification) override;

private:
    ~CAudioEndpointVolumeCallback() = default;
    std::atomic<LONG> m_refCount{1};
    int m_endpointNumber;
    int m_dataFlow;
    HWND m_mainWindow;
};

struct EndpointTable {
    IMMDevice* devices[kEndpointSlots] = {};                      // one reference each
    IAudioEndpointVolume* volume = nullptr;                       // of the endpoint activated last
    CAudioEndpointVolumeCallback* callbacks[kEndpointSlots] = {}; // one reference each
    IAudioEndpointFormatControl* formatControl = nullptr;         // of the endpoint activated last
    HWND mainWindow = nullptr;                                    // where the callbacks post
    int comInitializations = 0;                                   // undone by releaseEndpoints
};

// Fills devices with the device's endpoints (an earlier one of a slot is released): true when at
// least one was kept. A failing step of any endpoint ends it with false.
bool discoverEndpoints(EndpointTable* table);
// The id of the device behind the endpoint's connector 0 (task memory), or the failing step's result.
HRESULT peerDeviceId(EndpointTable* table, IMMDevice* endpoint, LPWSTR* id);
// One callback per kept endpoint, registered on its volume (number 0 then 1, render then capture).
bool registerVolumeCallbacks(EndpointTable* table);
// Unregisters and releases the callbacks, releases every interface and empties the table; undoes the
// component object model initialisations. Answers true.
bool releaseEndpoints(EndpointTable* table);
// Releases and empties every slot but formatControl.
void clearEndpointTable(EndpointTable* table);

bool getEndpointMute(EndpointTable* table, int dataFlow, int number, BOOL* mute);
bool getEndpointLevels(EndpointTable* table, int dataFlow, int number, float* leftDB, float* rightDB);
bool setEndpointMute(EndpointTable* table, int dataFlow, int number, BOOL mute);
// Both channels, each clamped into the endpoint's range; the answer is channel 1's.
bool setEndpointLevels(EndpointTable* table, int dataFlow, int number, float leftDB, float rightDB);
bool setEndpointLevelsUnclamped(EndpointTable* table, int dataFlow, int number, float leftDB, float rightDB);
bool getEndpointPeaks(EndpointTable* table, int dataFlow, int number, float* peaks);
// 0 when unavailable.
float getEndpointPeak(EndpointTable* table, int dataFlow, int number);
// Resets the formats of the four endpoints; false at once for an empty slot.
bool TriggerFormatChange(EndpointTable* table);
