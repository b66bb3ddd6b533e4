#include "panel/app/panel_settings.h"

#include <algorithm>

PanelSettings factorySettings() {
    PanelSettings s{};
    s.mouseWheelStep = kFactoryWheelStep;
    s.panelMode = kFactoryPanelMode;
    DeviceConfig& c = s.deviceConfig;
    c.sampleRate = kFactorySampleRate;
    c.bufferSize = kFactoryBufferSize;
    c.bufferCount = kFactoryBufferCount;
    // Each endpoint unmuted at its strip's factory position; the seventh word is unused (zero).
    for (int i = 0; i < kStripCount; ++i) {
        c.endpointState[kEndpointWords[i].left] = ULONG(kFactoryStripPosition[i]);
        c.endpointState[kEndpointWords[i].right] = ULONG(kFactoryStripPosition[i]);
    }
    for (int i = 0; i < kStripCount; ++i)
        s.strips[i] = StripSettings{0, kFactoryStripPosition[i], kFactoryStripPosition[i]};
    return s;
}

void validateSettings(PanelSettings& settings) {
    if (settings.panelMode >= 4)
        settings.panelMode = kFactoryPanelMode;
    DeviceConfig& c = settings.deviceConfig;
    if (!isOneOf(c.sampleRate, kSampleRates))
        c.sampleRate = kFactorySampleRate;
    if (c.bufferCount < kMinBufferCount || c.bufferCount > kMaxBufferCount)
        c.bufferCount = kFactoryBufferCount;
    if (!isOneOf(c.bufferSize, kBufferSizes))
        c.bufferSize = kFactoryBufferSize;
    // A damaged record must not reach the controls or the device's level registers (which take the
    // position in 8 bits) outside the faders' travel, nor hand the controls a wheel step that overflows.
    if (!isOneOf(settings.mouseWheelStep, kWheelSteps))
        settings.mouseWheelStep = kFactoryWheelStep;
    for (int i = 0; i < kStripCount; ++i) {
        StripSettings& strip = settings.strips[i];
        strip.mute = strip.mute != 0 ? 1 : 0;
        strip.left = std::clamp(strip.left, 0, kStripMaxPosition[i]);
        strip.right = std::clamp(strip.right, 0, kStripMaxPosition[i]);
    }
}
