// AsioDirectSound's COM identity, construction and the query, setting, clock and channel calls of
// IASIO (contract in asio_direct_sound.h).
#include "asiodriver/asio_direct_sound.h"

#include "asiodriver/channel_names.h"
#include "asiodriver/class_id.h"
#include "asiodriver/device_glue.h"

#include <cstring>
#include <new>

namespace {

// Answers the host's questions about the driver and carries the object from construction to
// destruction. A successful init claims g_activeDriver, opens the session through the device glue
// and sets m_deviceOpen, which the calls that need the device test first. The buffer size it reads
// is what the getters report and what the buffer thread later compares with the device. A failing
// rate request ends in deviceLost, whose mark stays until the next successful init. Rate and clock
// changes leave atomic flags that the buffer thread takes up at its next time-info switch.
constexpr char kDriverName[] = "ORVANTIS VESKA-2 ASIO DRIVER";
constexpr char kClockSourceName[] = "ORVANTIS VESKA-2 USB Clock";
constexpr char kOpenFails[] = "ASIO Open Fails";
constexpr LONG kDriverVersion = 2;
static_assert(sizeof kDriverName <= kAsioDriverNameBytes);
static_assert(sizeof kClockSourceName <= kAsioNameBytes);
// The name without its terminator (28 characters) plus the longest message with its own (16) gives
// 44 bytes; a longer message passed to setErrorMessage needs its own check here.
static_assert(sizeof kDriverName - 1 + sizeof kOpenFails <= kAsioErrorMessageBytes);

bool OfferedRate(ASIOSampleRate rate) {
    // Exact comparison works because these whole numbers have exact double values; 44100.5 or a
    // NaN matches none and is refused.
    return rate == 44100.0 || rate == 48000.0 || rate == 96000.0;
}

} // namespace

CUnknown* AsioDirectSound::CreateInstance(IUnknown* outer, HRESULT* hr) {
    return new (std::nothrow) AsioDirectSound(outer, hr);
}

AsioDirectSound::AsioDirectSound(IUnknown* outer, HRESULT* hr)
    : CUnknown(kDriverName, outer, hr), m_module(AsioModule::current()) {
    OutputDebugStringA("AsioDirectSound 32 Bit\n");
    OutputDebugStringA("AsioDirectSound 64 Bit\n");
    m_bufferSize = m_inputLatency = m_outputLatency = static_cast<std::int32_t>(m_module.g_deviceBufferSize);
    // m_errorMessage has no initializer, so it is filled here for a host that calls
    // getErrorMessage before init.
    setErrorMessage("");
}

AsioDirectSound::~AsioDirectSound() {
    if (m_deviceOpen != 0) {
        if (m_started.load() != 0)
            stop();
        // A thread that a stop inside a switch left to end by itself is waited for before the
        // buffers and the session it may still read go.
        reapBufferThread(m_module);
        if (m_buffersCreated != 0)
            disposeBuffers();
        closeDevices(m_module);
        m_deviceOpen = 0;
    }
    // The slot is emptied only if this object holds it, so destroying one whose init was refused
    // leaves another's claim alone. It comes after closeDevices because a new claimant's
    // openDevices would otherwise overwrite g_deviceList while the old session is still in use.
    AsioDirectSound* self = this;
    m_module.g_activeDriver.compare_exchange_strong(self, nullptr);
}

HRESULT AsioDirectSound::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (iid == CLSID_AsioDirectSound)
        return GetInterface(static_cast<IASIO*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void AsioDirectSound::setErrorMessage(const char* message) {
    std::snprintf(m_errorMessage, sizeof m_errorMessage, "%s%s", kDriverName, message);
}

ASIOError AsioDirectSound::deviceLost() {
    m_lost.store(true);
    ASIOCallbacks* callbacks = m_callbacks.load();
    // The exchange stands last so that the one request is used up only when there is a callback to
    // receive it. Being atomic, it lets just one of the host's thread and the buffer thread send
    // it.
    if (callbacks != nullptr && callbacks->asioMessage != nullptr && !m_resetRequested.exchange(true))
        callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    return ASE_HWMalfunction;
}

ASIOBool AsioDirectSound::init(void* sysHandle) {
    // A repeated init on an open object keeps its session and only reads the device's values
    // again.
    bool opened = m_deviceOpen != 0;
    if (!opened) {
        // One object of the process holds the device session; another's init is refused before it
        // opens anything.
        AsioDirectSound* none = nullptr;
        if (m_module.g_activeDriver.compare_exchange_strong(none, this)) {
            opened = openDevices(m_module);
            if (!opened)
                m_module.g_activeDriver.store(nullptr);
        }
    }
    ULONG hz = 0;
    const ULONG bufferSize = opened ? queryBufferSize(m_module) : 0;
    if (!opened || bufferSize == 0 || !statusSampleRate(m_module, &hz)) {
        // opened is false here when another object holds the slot or openDevices failed and
        // cleaned up after itself; closing then could end a session this object does not own.
        if (opened) {
            closeDevices(m_module);
            m_module.g_activeDriver.store(nullptr);
        }
        m_deviceOpen = 0;
        setErrorMessage(kOpenFails);
        return ASIOFalse;
    }
    m_deviceOpen = 1;
    m_lost.store(false);
    m_resetRequested.store(false);
    // checkDevice measures later changes against these two values and asks the host for a reset
    // when the device departs from them.
    m_module.g_deviceBufferSize = bufferSize;
    m_module.g_deviceBufferCount = queryBufferCount(m_module);
    m_bufferSize = m_inputLatency = m_outputLatency = static_cast<std::int32_t>(bufferSize);
    m_sampleRate.store(hz);
    m_numInputChannels = m_numOutputChannels = kChannels;
    m_sysHandle = sysHandle;
    return ASIOTrue;
}

void AsioDirectSound::getDriverName(char* name) {
    if (name != nullptr)
        std::memcpy(name, kDriverName, sizeof kDriverName);
}

LONG AsioDirectSound::getDriverVersion() {
    return kDriverVersion;
}

void AsioDirectSound::getErrorMessage(char* text) {
    // The length comes from the stored text, so the host's buffer must have room for up to
    // kAsioErrorMessageBytes.
    if (text != nullptr)
        std::memcpy(text, m_errorMessage, std::strlen(m_errorMessage) + 1);
}

ASIOError AsioDirectSound::getChannels(LONG* inputs, LONG* outputs) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (inputs == nullptr || outputs == nullptr)
        return ASE_InvalidParameter;
    m_numInputChannels = m_numOutputChannels = kChannels;
    *inputs = m_numInputChannels;
    *outputs = m_numOutputChannels;
    return ASE_OK;
}

// Both latencies equal one buffer half: a device buffer of 256 samples is reported as 256 in and
// 256 out.
ASIOError AsioDirectSound::getLatencies(LONG* input, LONG* output) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (input == nullptr || output == nullptr)
        return ASE_InvalidParameter;
    *input = m_inputLatency;
    *output = m_outputLatency;
    return ASE_OK;
}

// Equal minimum, maximum and preferred sizes with granularity 0 tell the host that there is no
// choice of size.
ASIOError AsioDirectSound::getBufferSize(LONG* minimum, LONG* maximum, LONG* preferred, LONG* granularity) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (minimum == nullptr || maximum == nullptr || preferred == nullptr || granularity == nullptr)
        return ASE_InvalidParameter;
    *minimum = *maximum = *preferred = static_cast<LONG>(m_module.g_deviceBufferSize);
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate rate) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    return OfferedRate(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* rate) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (rate == nullptr)
        return ASE_InvalidParameter;
    ULONG hz = 0;
    // The rate is read afresh, since it can change outside this object. Once the loss is marked,
    // the status block is not asked again.
    if (m_lost.load() || !statusSampleRate(m_module, &hz))
        return deviceLost();
    m_sampleRate.store(hz);
    *rate = hz;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate rate) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    // This check precedes the one for a lost device, so an unsupported rate answers ASE_NoClock
    // and triggers no reset request.
    if (!OfferedRate(rate))
        return ASE_NoClock;
    if (m_lost.load())
        return deviceLost();
    // Setting the current rate again sends nothing to the device and makes no callback.
    if (rate == m_sampleRate.load())
        return ASE_OK;
    if (!setDeviceSampleRate(m_module, static_cast<ULONG>(rate)))
        return deviceLost();
    // The rate is stored before the host is called, so a callback that asks for the same rate
    // again returns at once. checkDevice also compares the device with this value and sends a
    // reset request when they differ.
    m_sampleRate.store(rate);
    m_sampleRateChanged.store(true);
    ASIOCallbacks* callbacks = m_callbacks.load();
    if (callbacks != nullptr && callbacks->sampleRateDidChange != nullptr)
        callbacks->sampleRateDidChange(rate);
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, LONG* count) {
    if (count == nullptr || (*count > 0 && clocks == nullptr))
        return ASE_InvalidParameter;
    // *count is the capacity of the host's array: a host that has room for none learns the number.
    if (*count > 0) {
        // Source 0 belongs to no channel or group (-1 for both) and is marked as the current one.
        // The empty name is then filled by the copy, terminator included.
        clocks[0] = ASIOClockSource{0, -1, -1, ASIOTrue, {}};
        std::memcpy(clocks[0].name, kClockSourceName, sizeof kClockSourceName);
    }
    *count = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(LONG index) {
    if (index != 0)
        return ASE_NotPresent;
    // The only source is already in use, so nothing goes to the device; the next time-info switch
    // reports the change once and clears the flag.
    m_clockSourceChanged.store(true);
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (info == nullptr || info->channel < 0)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    info->isActive = ASIOTrue;
    const bool input = info->isInput != ASIOFalse;
    // Valid channels run from 0 to one below the count for their direction: with 2 inputs, channel
    // 1 is named and channel 2 is refused. The fields set above are already written in that case.
    if (info->channel >= (input ? m_numInputChannels : m_numOutputChannels))
        return ASE_InvalidParameter;
    FormatChannelName(input, info->channel, info->name);
    return ASE_OK;
}

ASIOError AsioDirectSound::future(LONG selector, void*) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        m_timeCodeRead.store(1);
        // ASIO has future answer ASE_SUCCESS for a selector it supports, a different value from
        // ASE_OK, so the two must not be swapped.
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        m_timeCodeRead.store(0);
        return ASE_SUCCESS;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}
