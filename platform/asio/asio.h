// The published ASIO driver interface as an ASIO host and a driver speak it: the driver object's
// interface IASIO (a COM interface, in the published slot order), the callbacks the host hands over
// when it creates buffers, the records both fill, and the result codes, selectors and flags with their
// published values. The published integer type of these records and calls is 32 bits wide on the
// platform (LONG here), and the records are packed to 4 bytes as published; every layout is pinned
// below.
#pragma once

#include "platform/com/unknown.h"

#include <cstddef>

using ASIOBool = LONG;
using ASIOError = LONG;
using ASIOSampleRate = double; // Hz
using ASIOSampleType = LONG;

inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

// ---- results ---------------------------------------------------------------------------------------
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3F4847A0; // what future answers for a selector it serves
inline constexpr ASIOError ASE_NotPresent = -1000;   // no device, or the call is not served
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995; // the sample rate is not offered
inline constexpr ASIOError ASE_NoMemory = -994;

// ---- sample types ------------------------------------------------------------------------------------
// 32-bit signed little-endian samples (a sample narrower than 32 bits sits in the most significant bits).
inline constexpr ASIOSampleType ASIOSTInt32LSB = 18;

// ---- sizes of the text buffers the host hands over, terminator included ------------------------------
inline constexpr std::size_t kAsioDriverNameBytes = 32;    // getDriverName
inline constexpr std::size_t kAsioErrorMessageBytes = 124; // getErrorMessage
inline constexpr std::size_t kAsioNameBytes = 32;          // the name fields of the records

// ---- future selectors ----------------------------------------------------------------------------------
inline constexpr LONG kAsioEnableTimeCodeRead = 1;
inline constexpr LONG kAsioDisableTimeCodeRead = 2;
inline constexpr LONG kAsioSetInputMonitor = 3;
inline constexpr LONG kAsioCanTimeInfo = 10;
inline constexpr LONG kAsioCanTimeCode = 11;

// ---- selectors of the host's asioMessage callback ------------------------------------------------------
inline constexpr LONG kAsioSelectorSupported = 1; // value: a selector; does the host serve it?
inline constexpr LONG kAsioEngineVersion = 2;     // the host's version of the interface
inline constexpr LONG kAsioResetRequest = 3; // the driver wants to be stopped, disposed and re-initialised
inline constexpr LONG kAsioBufferSizeChange = 4; // value: the new buffer size
inline constexpr LONG kAsioResyncRequest = 5;    // the driver lost samples
inline constexpr LONG kAsioLatenciesChanged = 6;
inline constexpr LONG kAsioSupportsTimeInfo = 7; // does the host take bufferSwitchTimeInfo?

// ---- flags of AsioTimeInfo and ASIOTimeCode ----------------------------------------------------------
inline constexpr ULONG kSystemTimeValid = 1;
inline constexpr ULONG kSamplePositionValid = 2;
inline constexpr ULONG kSampleRateValid = 4;
inline constexpr ULONG kSpeedValid = 8;
inline constexpr ULONG kSampleRateChanged = 16;
inline constexpr ULONG kClockSourceChanged = 32;
inline constexpr ULONG kTcValid = 1;
inline constexpr ULONG kTcRunning = 2;

#pragma pack(push, 4)

// A 64-bit count as two 32-bit halves, the high one first: hi * 2^32 + lo samples.
struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};
// The same for a time in nanoseconds.
struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};

struct ASIOClockSource {
    LONG index;             // as setClockSource takes it
    LONG associatedChannel; // -1: none
    LONG associatedGroup;   // -1: none
    ASIOBool isCurrentSource;
    char name[kAsioNameBytes];
};

struct ASIOChannelInfo {
    LONG channel;     // in: the channel asked about
    ASIOBool isInput; // in
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[kAsioNameBytes];
};

struct ASIOBufferInfo {
    ASIOBool isInput; // in
    LONG channelNum;  // in
    void* buffers[2]; // out: the two halves of the channel's double buffer
};

struct AsioTimeInfo {
    double speed; // 1.0: normal speed
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags; // kSystemTimeValid ...
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags; // kTcValid ...
    char future[64];
};

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// What the host hands over with createBuffers; the driver calls them from its own thread.
struct ASIOCallbacks {
    // The half `index` (0 or 1) of every buffer is the host's to read (inputs) and fill (outputs).
    void (*bufferSwitch)(LONG index, ASIOBool processNow);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* time, LONG index, ASIOBool processNow);
};

#pragma pack(pop)

static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, isCurrentSource) == 12 &&
              offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, isActive) == 8 &&
              offsetof(ASIOChannelInfo, channelGroup) == 12 && offsetof(ASIOChannelInfo, type) == 16 &&
              offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, systemTime) == 8 &&
              offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, sampleRate) == 24 &&
              offsetof(AsioTimeInfo, flags) == 32 && offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, timeCodeSamples) == 8 &&
              offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTime) == 148 && offsetof(ASIOTime, timeInfo) == 16 &&
              offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOCallbacks) == 32 && offsetof(ASIOCallbacks, sampleRateDidChange) == 8 &&
              offsetof(ASIOCallbacks, asioMessage) == 16 &&
              offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);

// The driver object's interface. A host gets it from the driver's class factory, asking for the
// driver's class id as the interface id, and calls init before anything that needs the device.
class IASIO : public IUnknown {
public:
    // sysHandle: the host's window (kept; may be null). ASIOTrue when the driver could open its device.
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0; // kAsioDriverNameBytes at most, terminated
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0; // kAsioErrorMessageBytes at most, terminated
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* inputs, LONG* outputs) = 0;
    virtual ASIOError getLatencies(LONG* input, LONG* output) = 0; // samples
    virtual ASIOError getBufferSize(LONG* minimum, LONG* maximum, LONG* preferred, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate rate) = 0;
    // *count: the capacity of clocks on entry, the number of sources on return.
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* count) = 0;
    virtual ASIOError setClockSource(LONG index) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* time) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* argument) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};
