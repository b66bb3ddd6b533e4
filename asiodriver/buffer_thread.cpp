// The buffer thread: the driver's only thread, at time-critical priority, from start to stop. It wakes
// on the period event that usbdriver sets for every input period and calls the host once for each
// period delivered, in order, with the half usbdriver filled (contract in asio_direct_sound.h).
//
// Periods: the status block's asioPeriod word counts the periods delivered and names the half the last
// one filled. One completion can deliver two periods (periods shorter than a USB packet) and the host
// can be late; the auto-reset event then merges their signals, and the count, not the wake-ups, says
// how many to serve. Only the two newest periods' halves are intact; older ones are lost: they still
// advance the sample position (it follows the device), and the host gets one kAsioResyncRequest.
//
// Device values: after the switches of a wake-up the thread clears the client watchdog and compares
// the device's rate, buffer size and buffer count with those the host works with; it tells the host
// once of each change (kAsioResetRequest; for a size also kAsioLatenciesChanged, kAsioBufferSizeChange
// with the new size and kAsioResyncRequest; for a count kAsioLatenciesChanged).
//
// A device that goes sets no more period events: when none has come for kDeviceCheckMs the thread asks
// the device, and a device found gone is reported to the host once (kAsioResetRequest).
#include "asiodriver/asio_direct_sound.h"

#include "asiodriver/device_glue.h"
#include "common/device_status.h"

#include <utility>

namespace {

constexpr DWORD kDeviceCheckMs = 250; // far longer than the longest period (1024 at 44100 Hz: 23 ms)
constexpr ULONG kIntactHalves = 2;
constexpr double kTimeCodeAheadSeconds = 600; // the time code runs ten minutes ahead of the position

ASIOSamples Split(std::uint64_t v) {
    return {static_cast<ULONG>(v >> 32), static_cast<ULONG>(v)};
}

} // namespace

DWORD AsioDirectSound::bufferThreadProc(LPVOID periodEvent) {
    AsioModule& module = AsioModule::current();
    const auto event = static_cast<HANDLE>(periodEvent);
    if (AsioDirectSound* self = module.g_activeDriver.load();
        self != nullptr && self->m_startEvent != nullptr)
        SetEvent(self->m_startEvent);
    for (;;) {
        const DWORD woke = WaitForSingleObject(event, kDeviceCheckMs);
        AsioDirectSound* self = module.g_activeDriver.load();
        if (!serving(module, self) || (woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT))
            break;
        if (woke == WAIT_TIMEOUT) {
            self->checkDeviceAlive(module);
            continue;
        }
        self->servePeriods(module);
        if (serving(module, self))
            self->checkDevice(module);
    }
    return 0;
}

bool AsioDirectSound::serving(AsioModule& module, AsioDirectSound* self) {
    // The object first: one released inside a callback is no longer the served one.
    return self != nullptr && module.g_activeDriver.load() == self && self->m_started.load() != 0;
}

LONG AsioDirectSound::message(AsioModule& module, LONG selector, LONG value) {
    if (!serving(module, this))
        return 0;
    ASIOCallbacks* callbacks = m_callbacks.load();
    return callbacks != nullptr ? callbacks->asioMessage(selector, value, nullptr, nullptr) : 0;
}

void AsioDirectSound::servePeriods(AsioModule& module) {
    const auto size = static_cast<std::uint64_t>(m_bufferSize);
    for (;;) {
        ULONG word = 0;
        if (!statusAsioPeriod(module, &word)) {
            deviceLost();
            return;
        }
        const ULONG count = AsioPeriodCount(word);
        ULONG behind = (count - m_servedPeriods) & ASIO_PERIOD_COUNT_MASK;
        if (behind == 0)
            return;
        std::uint64_t position = m_samplePosition.load();
        const bool lost = behind > kIntactHalves;
        if (lost) {
            position += (behind - kIntactHalves) * size;
            behind = kIntactHalves;
        }
        // The newest period filled the half the word names; the one before it the other.
        const ULONG half = behind == 1 ? AsioPeriodHalf(word) : AsioPeriodHalf(word) ^ 1;
        m_servedPeriods = (count - behind + 1) & ASIO_PERIOD_COUNT_MASK;
        // The only other writer, start, first waits for this thread to end: the time-info switch takes
        // the values published here instead of reading them back.
        const std::uint64_t samples = position + size;
        const std::uint64_t ns = systemTimeNow();
        publishPosition(samples, ns);
        m_bufferIndex.store(half);
        m_outputPending.store(true);
        if (lost)
            message(module, kAsioResyncRequest, 0);
        if (!serving(module, this))
            return;
        if (m_timeInfoMode != 0)
            bufferSwitchWithTimeInfo(half, samples, ns);
        else
            m_callbacks.load()->bufferSwitch(static_cast<LONG>(half), ASIOTrue);
        if (!serving(module, this))
            return;
    }
}

void AsioDirectSound::bufferSwitchWithTimeInfo(ULONG half, std::uint64_t samples, std::uint64_t ns) {
    const double rate = m_sampleRate.load();
    AsioTimeInfo& info = m_asioTime.timeInfo;
    info.samplePosition = Split(samples);
    const ASIOSamples time = Split(ns);
    info.systemTime = {time.hi, time.lo};
    info.sampleRate = rate;
    // The change flags hold for this one switch.
    info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid |
                 (m_sampleRateChanged.exchange(false) ? kSampleRateChanged : 0) |
                 (m_clockSourceChanged.exchange(false) ? kClockSourceChanged : 0);
    if (m_timeCodeRead.load() != 0) {
        const auto ahead = static_cast<std::uint64_t>(rate * kTimeCodeAheadSeconds);
        m_asioTime.timeCode.timeCodeSamples = {0, static_cast<ULONG>(ahead + info.samplePosition.lo)};
    }
    m_callbacks.load()->bufferSwitchTimeInfo(&m_asioTime, static_cast<LONG>(half), ASIOTrue);
}

void AsioDirectSound::checkDevice(AsioModule& module) {
    // The request first: the view is touched only while the device answers.
    const ULONG size = queryBufferSize(module);
    ULONG hz = 0;
    if (size == 0 || !clearClientWatchdog(module) || !statusSampleRate(module, &hz)) {
        deviceLost();
        return;
    }
    if (hz != m_toldSampleRate) {
        m_toldSampleRate = hz;
        if (hz != static_cast<ULONG>(m_sampleRate.load()))
            message(module, kAsioResetRequest, 0);
        if (!serving(module, this))
            return;
    }
    if (size != module.g_deviceBufferSize) {
        if (size != m_toldBufferSize) {
            m_toldBufferSize = size;
            for (const auto& [selector, value] : {std::pair<LONG, LONG>{kAsioResetRequest, 0},
                                                  {kAsioLatenciesChanged, 0},
                                                  {kAsioBufferSizeChange, static_cast<LONG>(size)},
                                                  {kAsioResyncRequest, 0}})
                message(module, selector, value);
        }
        return;
    }
    if (!serving(module, this))
        return;
    const ULONG count = queryBufferCount(module);
    if (count != m_toldBufferCount) {
        m_toldBufferCount = count;
        if (count != module.g_deviceBufferCount) {
            message(module, kAsioResetRequest, 0);
            message(module, kAsioLatenciesChanged, 0);
        }
    }
}

void AsioDirectSound::checkDeviceAlive(AsioModule& module) {
    if (!m_lost.load() && queryBufferSize(module) == 0)
        deviceLost();
}
