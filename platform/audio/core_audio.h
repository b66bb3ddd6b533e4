// The Core Audio endpoint interfaces as programs call them: the enumerator of the audio endpoints
// (one per streaming wave pin the audio engine finds, audio::FindWaveEndpoints), each endpoint's device with
// its id, state, properties and data flow, the topology that names the device behind its connector, and the
// endpoint's volume (levels in dB per channel and mute, which the engine applies to what it plays and
// records), its peak meter and its format control. Objects are made with CoCreateInstance
// (CLSID_MMDeviceEnumerator) or Activate and counted like every object of the component object model;
// text they answer is task memory the caller frees with CoTaskMemFree.
//
// An endpoint's volume and mute belong to the machine (every process sees the same); a change through
// any IAudioEndpointVolume calls every callback registered on that endpoint, on the changing thread.
#pragma once

#include "platform/com/com_runtime.h"
#include "platform/com/unknown.h"
#include "platform/win32/win_types.h"

using LPCGUID = const GUID*;

// ---- task memory and property values ---------------------------------------------------------------
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block); // null: nothing

inline constexpr WORD VT_EMPTY = 0;
inline constexpr WORD VT_LPWSTR = 31;

// A property value: empty, or text in task memory (pwszVal) that PropVariantClear frees.
struct PROPVARIANT {
    WORD vt;
    WORD reserved[3];
    LPWSTR pwszVal;
    ULONGLONG reserved2;
};
HRESULT PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
// The endpoint's name as the user sees it (VT_LPWSTR).
extern const PROPERTYKEY PKEY_Device_FriendlyName;

inline constexpr DWORD STGM_READ = 0;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// ---- enumerations ----------------------------------------------------------------------------------
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

inline constexpr HRESULT E_NOTFOUND = HResult(0x80070490);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = HResult(0x88890004);

struct AUDIO_VOLUME_NOTIFICATION_DATA {
    GUID guidEventContext; // what the changer passed (GUID_NULL without)
    BOOL bMuted;
    float fMasterVolume; // scalar 0..1 of the mean level
    UINT nChannels;
    float afChannelVolumes[1]; // nChannels scalars 0..1
};

// ---- interfaces ------------------------------------------------------------------------------------
class IMMDevice;
class IMMDeviceCollection;
class IPropertyStore;
class IConnector;
class IAudioEndpointVolumeCallback;

class IMMDeviceEnumerator : public IUnknown {
public:
    // The endpoints of a data flow (eAll: both) whose state is in stateMask, render endpoints first.
    virtual HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                       IMMDeviceCollection** devices) = 0;
    // The first active endpoint of the data flow (the role is not told apart); E_NOTFOUND without one.
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) = 0;
};

class IMMDeviceCollection : public IUnknown {
public:
    virtual HRESULT GetCount(UINT* count) = 0;
    virtual HRESULT Item(UINT index, IMMDevice** device) = 0; // E_INVALIDARG past the end
};

class IMMDevice : public IUnknown {
public:
    // IAudioEndpointVolume, IAudioMeterInformation, IAudioEndpointFormatControl or IDeviceTopology of
    // the endpoint; E_NOINTERFACE for any other; AUDCLNT_E_DEVICE_INVALIDATED once the device is gone.
    virtual HRESULT Activate(REFIID iid, DWORD classContext, PROPVARIANT* parameters, void** object) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    virtual HRESULT GetId(LPWSTR* id) = 0; // task memory
    virtual HRESULT GetState(DWORD* state) = 0;
};

// Offered by every IMMDevice (QueryInterface).
class IMMEndpoint : public IUnknown {
public:
    virtual HRESULT GetDataFlow(EDataFlow* dataFlow) = 0;
};

class IPropertyStore : public IUnknown {
public:
    // VT_EMPTY for a key the endpoint has no value for.
    virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
};

class IDeviceTopology : public IUnknown {
public:
    // Connector 0 is the endpoint's only one; E_INVALIDARG for any other.
    virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;
};

class IConnector : public IUnknown {
public:
    // The id of the device on the other side: the interface path of the wave filter the endpoint's pin
    // belongs to, followed by "\" and the pin number's decimal + 1... (task memory).
    virtual HRESULT GetDeviceIdConnectedTo(LPWSTR* id) = 0;
};

class IAudioEndpointVolume : public IUnknown {
public:
    virtual HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) = 0;
    virtual HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) = 0;
    virtual HRESULT GetChannelCount(UINT* channels) = 0;
    // Levels in dB, within GetVolumeRange; E_INVALIDARG outside it or for a channel past the count.
    virtual HRESULT SetChannelVolumeLevel(UINT channel, float levelDB, LPCGUID eventContext) = 0;
    virtual HRESULT GetChannelVolumeLevel(UINT channel, float* levelDB) = 0;
    virtual HRESULT SetMute(BOOL mute, LPCGUID eventContext) = 0;
    virtual HRESULT GetMute(BOOL* mute) = 0;
    virtual HRESULT GetVolumeRange(float* minDB, float* maxDB, float* stepDB) = 0;
};

class IAudioEndpointVolumeCallback : public IUnknown {
public:
    virtual HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* notification) = 0;
};

class IAudioMeterInformation : public IUnknown {
public:
    // Peaks 0..1 of what the engine played or recorded on the endpoint since the last call that read
    // them (after the volume is applied).
    virtual HRESULT GetPeakValue(float* peak) = 0;
    virtual HRESULT GetMeteringChannelCount(UINT* channels) = 0;
    virtual HRESULT GetChannelsPeakValues(UINT channels, float* peaks) = 0;
};

class IAudioEndpointFormatControl : public IUnknown {
public:
    // Gives the endpoint its default format again (the engine's shared format); resetFlags 0 or 1.
    virtual HRESULT ResetToDefault(DWORD resetFlags) = 0;
};

extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMDevice;
extern const IID IID_IMMEndpoint;
extern const IID IID_IPropertyStore;
extern const IID IID_IDeviceTopology;
extern const IID IID_IConnector;
extern const IID IID_IAudioEndpointVolume;
extern const IID IID_IAudioEndpointVolumeCallback;
extern const IID IID_IAudioMeterInformation;
extern const IID IID_IAudioEndpointFormatControl;
