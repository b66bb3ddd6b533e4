// AsioDirectSound's buffer and streaming calls: createBuffers, disposeBuffers, start, stop, outputReady
// and getSamplePosition (contract in asio_direct_sound.h).
//
// Sample memory: one block of kSampleMemoryBytes per served device; buffer entry i (its position in the
// host's array, inputs and outputs alike) owns 8 x bufferSize bytes from byte i x 8 x bufferSize, half 0
// first and half 1 4 x bufferSize bytes further on, each half bufferSize 32-bit samples of one channel.
#include "asiodriver/asio_direct_sound.h"

#include "asiodriver/device_glue.h"
#include "common/device_status.h"

#include <cstdio>

namespace {

constexpr ULONG kSampleMemoryBytes = 32768; // per served device
constexpr ULONG kHalves = 2;                // of every buffer; what one wake-up can serve in order
constexpr ULONG kInput = 1, kOutput = 0;    // directions of REQ_SET_CHANNEL_BUFFER
constexpr std::size_t kBytesPerSample = 4;

} // namespace

ASIOError AsioDirectSound::checkBufferRequest(const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                                              const ASIOCallbacks* callbacks) {
    if (m_buffersCreated != 0 || m_started.load() != 0)
        return ASE_InvalidMode;
    if (infos == nullptr || callbacks == nullptr || callbacks->bufferSwitch == nullptr ||
        callbacks->asioMessage == nullptr)
        return ASE_InvalidParameter;
    // The device's size, as it is now: a host that kept a size from before a change must init again.
    const ULONG deviceSize = queryBufferSize(m_module);
    if (deviceSize == 0) {
        deviceLost();
        return ASE_HWMalfunction;
    }
    if (bufferSize <= 0 || static_cast<ULONG>(bufferSize) != deviceSize ||
        static_cast<ULONG>(bufferSize) != m_module.g_deviceBufferSize) {
        setErrorMessage(": the buffer size is not the device's; initialise the driver again");
        return ASE_InvalidMode;
    }
    if (count < 1 || static_cast<ULONG>(count) * 2 * kBytesPerSample * deviceSize > kSampleMemoryBytes)
        return ASE_InvalidMode;
    ULONG periods = 0;
    if (!statusPeriodsPerTransfer(m_module, &periods)) {
        deviceLost();
        return ASE_HWMalfunction;
    }
    if (periods > kHalves) {
        // Periods a transfer brings beyond the two halves would be overwritten before the host reads
        // them: the stream would have gaps.
        char text[kAsioErrorMessageBytes];
        std::snprintf(
            text, sizeof text, ": buffer size %lu is too small at %.0f Hz (up to %lu periods per USB packet)",
            static_cast<unsigned long>(deviceSize), m_sampleRate.load(), static_cast<unsigned long>(periods));
        setErrorMessage(text);
        return ASE_InvalidMode;
    }
    bool used[2][kMaxChannels] = {};
    for (LONG i = 0; i < count; ++i) {
        const bool input = infos[i].isInput != ASIOFalse;
        const LONG c = infos[i].channelNum;
        if (c < 0 || c >= (input ? m_numInputChannels : m_numOutputChannels) || used[input][c])
            return ASE_InvalidParameter;
        used[input][c] = true;
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                                         ASIOCallbacks* callbacks) {
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (m_lost.load())
        return ASE_HWMalfunction;
    const ASIOError checked = checkBufferRequest(infos, count, bufferSize, callbacks);
    if (checked != ASE_OK)
        return checked;

    m_bufferSize = bufferSize;
    m_activeInputs = m_activeOutputs = 0;
    for (int i = 0; i < kMaxChannels; ++i)
        m_inputChannels[i] = m_outputChannels[i] = -1;
    if (!mapBufferMemory(m_module, &m_bufferMemory, kSampleMemoryBytes))
        return ASE_NoMemory;

    auto* memory = static_cast<unsigned char*>(m_bufferMemory);
    const std::size_t entryBytes = 2 * kBytesPerSample * static_cast<std::size_t>(bufferSize);
    for (LONG i = 0; i < count; ++i) {
        const bool input = infos[i].isInput != ASIOFalse;
        const auto c = static_cast<ULONG>(infos[i].channelNum);
        void* halves[2] = {memory + i * entryBytes, memory + i * entryBytes + entryBytes / 2};
        std::int32_t& active = input ? m_activeInputs : m_activeOutputs;
        (input ? m_inputChannels : m_outputChannels)[active] = static_cast<std::int32_t>(c);
        (input ? m_inputBuffers : m_outputBuffers)[active] = halves[0];
        ++active;
        for (ULONG h = 0; h < kHalves; ++h) {
            infos[i].buffers[h] = halves[h];
            if (!setChannelBuffer(m_module, input ? kInput : kOutput, c, h, halves[h])) {
                // usbdriver refused a half: nothing of the call stays registered.
                releaseBuffers();
                return ASE_HWMalfunction;
            }
        }
    }

    m_callbacks.store(callbacks);
    callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
    m_asioTime = ASIOTime{};
    m_asioTime.timeInfo.speed = 1.0;
    m_asioTime.timeInfo.sampleRate = m_sampleRate.load();
    m_asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    m_asioTime.timeCode.speed = 1.0;
    m_asioTime.timeCode.flags = kTcValid | kTcRunning;
    m_timeInfoMode = callbacks->bufferSwitchTimeInfo != nullptr &&
                             callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0
                         ? 1
                         : 0;
    m_buffersCreated = 1;
    return ASE_OK;
}

void AsioDirectSound::releaseBuffers() {
    for (std::int32_t i = 0; i < m_activeInputs; ++i) {
        m_inputBuffers[i] = nullptr;
        for (ULONG h = 0; h < kHalves; ++h)
            setChannelBuffer(m_module, kInput, static_cast<ULONG>(m_inputChannels[i]), h, nullptr);
    }
    for (std::int32_t i = 0; i < m_activeOutputs; ++i) {
        m_outputBuffers[i] = nullptr;
        for (ULONG h = 0; h < kHalves; ++h)
            setChannelBuffer(m_module, kOutput, static_cast<ULONG>(m_outputChannels[i]), h, nullptr);
    }
    m_activeInputs = m_activeOutputs = 0;
    if (m_bufferMemory != nullptr)
        releaseBufferMemory(m_module);
    m_bufferMemory = nullptr;
}

ASIOError AsioDirectSound::disposeBuffers() {
    m_callbacks.store(nullptr);
    if (m_deviceOpen == 0)
        return ASE_NotPresent;
    if (m_buffersCreated == 0)
        return ASE_InvalidMode;
    if (m_started.load() != 0)
        stop();
    releaseBuffers();
    m_buffersCreated = 0;
    return ASE_OK;
}

ASIOError AsioDirectSound::start() {
    if (m_callbacks.load() == nullptr)
        return ASE_NotPresent;
    if (m_started.load() != 0)
        return ASE_OK;
    if (m_lost.load())
        return ASE_HWMalfunction;
    if (onBufferThread(m_module))
        return ASE_InvalidMode; // inside a switch after a stop: the old thread has not left yet
    reapBufferThread(m_module);

    ULONG period = 0;
    if (!statusAsioPeriod(m_module, &period))
        return deviceLost();
    m_servedPeriods = AsioPeriodCount(period);
    m_toldBufferSize = m_module.g_deviceBufferSize;
    m_toldBufferCount = m_module.g_deviceBufferCount;
    m_toldSampleRate = static_cast<ULONG>(m_sampleRate.load());
    publishPosition(0, 0);
    m_bufferIndex.store(0);
    m_outputPending.store(false);

    m_startEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_startEvent == nullptr)
        return ASE_HWMalfunction;
    // Started before the thread can be woken: a period that comes at once is served.
    m_started.store(1);
    const bool registered = startBufferThread(m_module, bufferThreadProc);
    if (m_module.g_bufferThread != nullptr)
        WaitForSingleObject(m_startEvent, INFINITE);
    CloseHandle(m_startEvent);
    m_startEvent = nullptr;
    if (!registered) {
        m_started.store(0);
        stopBufferThread(m_module);
        return ASE_HWMalfunction;
    }
    if (!setStreaming(m_module, 1, m_inputChannels, m_activeInputs, m_outputChannels, m_activeOutputs)) {
        stopStreaming();
        return deviceLost();
    }
    return ASE_OK;
}

void AsioDirectSound::stopStreaming() {
    m_started.store(0);
    setStreaming(m_module, 0, m_inputChannels, m_activeInputs, m_outputChannels, m_activeOutputs);
    stopBufferThread(m_module);
}

ASIOError AsioDirectSound::stop() {
    // Nothing was started unless the device is open and streaming: nothing to stop, nothing sent.
    if (m_deviceOpen != 0 && m_started.load() != 0)
        stopStreaming();
    return ASE_OK;
}

ASIOError AsioDirectSound::outputReady() {
    // The half of the switch the host is in (or has just left), once per switch.
    if (m_deviceOpen != 0 && m_started.load() != 0 && m_outputPending.exchange(false))
        notifyOutputReady(m_module, m_bufferIndex.load(), 1);
    return ASE_OK;
}

void AsioDirectSound::publishPosition(std::uint64_t samples, std::uint64_t timeNs) {
    m_positionSequence.fetch_add(1);
    m_samplePosition.store(samples);
    m_switchSystemTime.store(timeNs);
    m_positionSequence.fetch_add(1);
}

void AsioDirectSound::readPosition(std::uint64_t* samples, std::uint64_t* timeNs) const {
    for (;;) {
        const std::uint32_t before = m_positionSequence.load();
        *samples = m_samplePosition.load();
        *timeNs = m_switchSystemTime.load();
        if ((before & 1) == 0 && m_positionSequence.load() == before)
            return;
    }
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* time) {
    if (position == nullptr || time == nullptr)
        return ASE_InvalidParameter;
    std::uint64_t samples = 0, ns = 0;
    readPosition(&samples, &ns);
    position->hi = static_cast<ULONG>(samples >> 32);
    position->lo = static_cast<ULONG>(samples);
    time->hi = static_cast<ULONG>(ns >> 32);
    time->lo = static_cast<ULONG>(ns);
    return ASE_OK;
}
