// CPanelState's readers of the driver's status block: the meters' poll and the adoption of the rate
// and buffer count the driver reports. The driver writes the block at any time; each field is read
// once per use, and torn or stale values only show for a tick. Values the driver cannot have meant (a
// view read while the device goes) are not adopted.
#include "panel/app/panel_app.h"
#include "panel/app/panel_state.h"

#include <algorithm>
#include <atomic>

namespace {

template <typename T>
T Read(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void Write(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

bool PlausibleRate(ULONG hz) {
    return isOneOf(hz, kSampleRates);
}

bool PlausibleCount(ULONG count) {
    return count >= 2 && count <= 10; // what the driver accepts
}

// The meters in the order the poll drives them: strip 1 left and right (capture), strip 0 left and
// right (playback), with the peak each shows.
struct MeterOfPeak {
    int strip;
    bool right;
    PeakIndex peak;
};
constexpr MeterOfPeak kMeters[4] = {
    {1, false, PEAK_CAPTURE_LEFT},
    {1, true, PEAK_CAPTURE_RIGHT},
    {0, false, PEAK_PLAYBACK_LEFT},
    {0, true, PEAK_PLAYBACK_RIGHT},
};

constexpr int kMaxPeak = 127;

} // namespace

std::int32_t CPanelState::pollStatus(HWND window) {
    DeviceStatusBlock* view = m_pStatus;
    if (m_app.deviceOpen == 0 || view == nullptr)
        return 0;
    Write(view->panelTick, ULONG(1));
    std::int32_t adopted = 0;
    const ULONG rate = Read(view->sampleRate);
    if (PlausibleRate(rate) && rate != m_lastSent.deviceConfig.sampleRate) {
        // The last-sent copy keeps the old rate, so the commit below sends the configuration again.
        m_current.deviceConfig.sampleRate = rate;
        adopted = 1;
    }
    if (adoptBufferCount(Read(view->bufferCount)))
        ++adopted;
    if (Read(view->panelTick) != 0) {
        int shown[4];
        for (int p = 0; p < 4; ++p) {
            // A byte outside the driver's range (a torn read) shows as the nearest peak it could be.
            const int peak = std::clamp<int>(static_cast<signed char>(Read(view->peak[p])), 0, kMaxPeak);
            shown[p] = decayPeak(peak, m_app.shownPeaks[p]);
        }
        for (const MeterOfPeak& m : kMeters)
            m_strips[m.strip]->setMeter(m.right, meterRows(shown[m.peak]));
        std::copy(std::begin(shown), std::end(shown), m_app.shownPeaks);
    }
    if (adopted > 0)
        applyAndCommit(window);
    return adopted;
}

std::int32_t CPanelState::refreshBufferCount() {
    if (m_pStatus != nullptr)
        adoptBufferCount(Read(m_pStatus->bufferCount));
    return static_cast<std::int32_t>(m_lastSent.deviceConfig.bufferCount);
}

bool CPanelState::adoptBufferCount(ULONG count) {
    if (!PlausibleCount(count) || count == m_lastSent.deviceConfig.bufferCount)
        return false;
    m_current.deviceConfig.bufferCount = count;
    m_lastSent.deviceConfig.bufferCount = count;
    return true;
}

std::int32_t CPanelState::refreshSampleRate() {
    if (m_pStatus != nullptr) {
        const ULONG rate = Read(m_pStatus->sampleRate);
        if (PlausibleRate(rate) && rate != m_lastSent.deviceConfig.sampleRate) {
            m_current.deviceConfig.sampleRate = rate;
            m_lastSent.deviceConfig.sampleRate = rate;
        }
    }
    return static_cast<std::int32_t>(m_lastSent.deviceConfig.sampleRate);
}

std::uint32_t CPanelState::statusTick() const {
    return m_pStatus != nullptr ? Read(m_pStatus->panelTick) : 0;
}

void CPanelState::noteFormatChange(std::uint32_t) {
    // From the third change on, the endpoint link resets the endpoints' formats.
    if (++m_app.formatChanges >= 3 && m_pEndpoints != nullptr)
        TriggerFormatChange(m_pEndpoints.get());
    if (m_pStatus != nullptr)
        Write(m_pStatus->panelTick, ULONG(1));
}
