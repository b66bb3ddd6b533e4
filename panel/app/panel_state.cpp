#include "panel/app/panel_state.h"

#include "common/hid_report.h"
#include "panel/app/panel_app.h"
#include "panel/app/panel_ids.h"
#include "panel/app/settings_store.h"

#include <cstring>

namespace {

// Where the strips stand in the main window: strip 0 (playback) on the right, strip 1 on the left.
constexpr POINT kStripOrigin[kStripCount] = {{206, 64}, {97, 64}};

constexpr DWORD kHidWritePauseMs = 5; // paces the device after each register write

// Strip 1's mute register values.
constexpr std::uint8_t kStrip1Muted = 0xC0, kStrip1Unmuted = 0x01;

// A register takes the fader position in 8 bits, above 127.
std::uint8_t LevelRegister(std::int32_t position) {
    return static_cast<std::uint8_t>(position + 127);
}

// The default routing: MME and ASIO playback channels routed into column 1, channels 2 and 3; the
// MME-DOLBY capture entries take their loop-back ring.
struct DefaultRoute {
    LONG route, takeLoopback, targetColumn, targetChannel;
};
constexpr DefaultRoute kDefaultRouting[ROUTING_ENTRY_COUNT] = {
    {1, 0, 1, 2}, {1, 0, 1, 3}, {0, 2, 0, 0}, {0, 2, 0, 0},
    {1, 0, 1, 2}, {1, 0, 1, 3}, {0, 0, 0, 0}, {0, 0, 0, 0},
};

} // namespace

CPanelState::CPanelState(PanelApp& app, HINSTANCE instance, HWND mainWindow)
    : m_app(app), m_hMainWnd(mainWindow) {
    for (int i = 0; i < kStripCount; ++i)
        m_strips[i] =
            std::make_unique<CChannelStrip>(instance, mainWindow, kStripOrigin[i].x, kStripOrigin[i].y, i);
    std::uint32_t revision = 0;
    const std::uint32_t noRevision = 0;
    loadRegBinary(app.instance, u"Revision", &noRevision, &revision, sizeof revision);
    showStrips(false);
}

CPanelState::~CPanelState() {
    disconnect();
}

// ---- connection ------------------------------------------------------------------------------------

bool CPanelState::connect(HWND timerWindow) {
    SetTimer(timerWindow, IDT_CONNECT_TICK, kConnectTickMs, nullptr);
    if (m_pDriverLink == nullptr) {
        m_pDriverLink = std::make_unique<CDriverLink>();
        m_pDriverLink->reset();
    }
    m_revisionA = false;
    if (m_pDriverLink->open() == 0) {
        m_pDriverLink.reset();
        showStrips(false);
        return false;
    }
    m_pDriverLink->select(0);
    void* view = m_pStatus;
    if (m_pDriverLink->mapStatusBlock(1, &m_statusMapping, &view))
        m_pStatus = static_cast<DeviceStatusBlock*>(view);
    if (m_pHid == nullptr)
        m_pHid = std::make_unique<CHidApp>();
    openHid();
    // The window keeps its menu: reloading it would lose the "Always on Top" check (and the old menu).
    SetTimer(m_revisionA ? timerWindow : m_hMainWnd, IDT_CONNECT_TICK, kConnectTickMs, nullptr);
    loadAndApply(timerWindow);
    return true;
}

bool CPanelState::openHid() {
    const auto vendor = static_cast<std::uint16_t>(m_hidVendorId);
    const auto product = static_cast<std::uint16_t>(m_hidProductId);
    if (m_pHid->probe(vendor, product) && m_pHid->open(vendor, product)) {
        m_revisionA = true;
        m_allow96k = 1;
        forgetWrittenLevels();
    }
    return m_revisionA;
}

void CPanelState::disconnect() {
    if (m_pDriverLink != nullptr) {
        releaseStatusView();
        m_pDriverLink->closeAll();
        m_pDriverLink.reset();
    }
    // Also without a driver link, so that nothing stays registered after the state has gone.
    releaseEndpointTable();
    if (m_pHid != nullptr) {
        m_revisionA = false;
        m_pHid->close();
        m_pHid.reset();
    }
}

void CPanelState::releaseStatusView() {
    if (m_pDriverLink != nullptr && m_pStatus != nullptr) {
        void* view = m_pStatus;
        m_pDriverLink->mapStatusBlock(0, &m_statusMapping, &view);
    }
    m_pStatus = nullptr;
    m_statusMapping = 0;
}

bool CPanelState::reprobeHid(HWND, std::uint32_t vendorId, std::uint32_t productId) {
    if (vendorId != 0 && productId != 0) {
        m_hidVendorId = vendorId & 0xFFFF;
        m_hidProductId = productId & 0xFFFF;
    }
    m_revisionA = false;
    if (m_pHid == nullptr || !openHid())
        return false;
    sendHidRegister(HID_REG_INIT, 0);
    return true;
}

bool CPanelState::hidIsOpen() const {
    return m_pHid != nullptr && m_pHid->isOpen() != 0;
}

// ---- settings to the hardware ------------------------------------------------------------------------

void CPanelState::loadAndApply(HWND) {
    if (m_pDriverLink == nullptr)
        return;
    forgetSent();
    loadFactoryDefaults();
    if (m_app.useFactoryDefaults == 0)
        loadRegBinary(m_app.instance, u"Mixer", &m_current, &m_current, sizeof m_current);
    m_app.useFactoryDefaults = 0;
    sendSettings();
    setLatency(static_cast<std::int32_t>(m_current.deviceConfig.bufferSize));
    noteFormatChange(0);
    syncHardware();
    m_lastSent = m_current;
    showStrips(true);
    sendHidRegister(HID_REG_INIT, 0);
}

void CPanelState::syncHardware() {
    if (m_pDriverLink == nullptr)
        return;
    for (int i = 0; i < kStripCount; ++i)
        if (m_strips[i]->sync(i, m_lastSent.strips[i], m_current.strips[i]))
            writeStripRegisters(i);
    const DeviceConfig& sent = m_lastSent.deviceConfig;
    const DeviceConfig& now = m_current.deviceConfig;
    int differences = 0;
    differences += sent.sampleRate != now.sampleRate ? 1 : 0;
    differences += sent.bufferCount != now.bufferCount ? 1 : 0;
    if (sent.mixAllFlag != now.mixAllFlag) {
        ++differences;
        if (m_hMixAllButton != nullptr)
            SendMessageW(m_hMixAllButton, BM_SETCHECK, now.mixAllFlag != 0 ? 1 : 0, 0);
    }
    if (differences > 0)
        sendSettings();
    m_current.oneShotRequest = 0;
    sendHidRegister(HID_REG_SYNC_DONE, 1);
    if (sent.formatRequest != now.formatRequest) {
        noteFormatChange(now.formatRequest);
        setAllMeters(0);
    }
}

void CPanelState::writeStripRegisters(int i) {
    const StripSettings& s = m_current.strips[i];
    if (i == 0) {
        sendHidRegister(HID_REG_STRIP0_LEFT, s.mute != 0 ? 0 : LevelRegister(s.left));
        sendHidRegister(HID_REG_STRIP0_RIGHT, s.mute != 0 ? 0 : LevelRegister(s.right));
        return;
    }
    sendHidRegister(HID_REG_STRIP1_MUTE, s.mute != 0 ? kStrip1Muted : kStrip1Unmuted);
    if (s.mute != 0)
        return;
    // Written whenever the register holds another level than the strip shows, so that a level moved
    // while muted is heard once the strip is unmuted.
    const std::int32_t positions[2] = {s.left, s.right};
    const std::uint8_t registers[2] = {HID_REG_STRIP1_LEFT, HID_REG_STRIP1_RIGHT};
    for (int side = 0; side < 2; ++side)
        if (m_strip1Written[side] != positions[side] &&
            sendHidRegister(registers[side], LevelRegister(positions[side])))
            m_strip1Written[side] = positions[side];
}

void CPanelState::forgetWrittenLevels() {
    m_strip1Written[0] = m_strip1Written[1] = -1;
}

void CPanelState::forgetSent() {
    // Every field of the last-sent copy then differs from any valid value: the sync sends everything.
    std::memset(&m_lastSent, 0xFF, sizeof m_lastSent);
    forgetWrittenLevels();
}

void CPanelState::applyAndCommit(HWND) {
    syncHardware();
    m_lastSent = m_current;
}

void CPanelState::factoryDefaults() {
    forgetSent();
    loadFactoryDefaults();
    syncHardware();
    setLatency(static_cast<std::int32_t>(kFactoryBufferSize));
    sendSettings();
    m_lastSent = m_current;
}

void CPanelState::loadFactoryDefaults() {
    m_current = factorySettings();
    if (m_hRoutingWnd != nullptr)
        ShowWindow(m_hRoutingWnd, SW_HIDE);
}

bool CPanelState::sendSettings() {
    validateSettings(m_current);
    if (m_pDriverLink == nullptr)
        return false;
    m_pDriverLink->writeConfig(&m_current.deviceConfig);
    return true;
}

bool CPanelState::setLatency(std::int32_t samples) {
    m_current.deviceConfig.bufferSize = static_cast<ULONG>(samples);
    return m_pDriverLink != nullptr && m_pDriverLink->setBufferSize(static_cast<ULONG>(samples), 0) != FALSE;
}

std::int32_t CPanelState::refreshLatency() {
    if (m_pDriverLink == nullptr)
        return 0;
    // A failed query answers 0 (a device being removed refuses it): that is no buffer size to keep.
    const ULONG samples = m_pDriverLink->getBufferSize();
    if (isOneOf(samples, kBufferSizes)) {
        m_current.deviceConfig.bufferSize = samples;
        m_lastSent.deviceConfig.bufferSize = samples;
    }
    return static_cast<std::int32_t>(m_current.deviceConfig.bufferSize);
}

void CPanelState::loadPreset(const PanelSettings& preset) {
    // Validated before it becomes the current copy, so that the sync sends no value out of range.
    PanelSettings checked = preset;
    validateSettings(checked);
    forgetSent();
    m_current = checked;
    syncHardware();
    setLatency(static_cast<std::int32_t>(checked.deviceConfig.bufferSize));
    sendSettings();
    m_lastSent = m_current;
}

void CPanelState::showRoutingWindow() {
    if (m_hRoutingWnd != nullptr)
        ShowWindow(m_hRoutingWnd, SW_SHOW);
}

void CPanelState::clearRouting() {
    for (RoutingEntry& e : m_current.deviceConfig.routing)
        e = RoutingEntry{};
    sendSettings();
    for (int showCommand : {SW_SHOW, SW_HIDE})
        if (m_hRoutingWnd != nullptr)
            ShowWindow(m_hRoutingWnd, showCommand);
}

bool CPanelState::resetRouting(bool withDefaults) {
    clearRouting();
    if (withDefaults) {
        for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i) {
            RoutingEntry& e = m_current.deviceConfig.routing[i];
            e = RoutingEntry{};
            e.route = kDefaultRouting[i].route;
            e.takeLoopback = kDefaultRouting[i].takeLoopback;
            e.targetColumn = kDefaultRouting[i].targetColumn;
            e.targetChannel = kDefaultRouting[i].targetChannel;
        }
    }
    return sendSettings();
}

bool CPanelState::enterResetOnlyMode(HWND) {
    // The panel keeps its one menu (see connect); the reset command stays on it.
    factoryDefaults();
    showStrips(false);
    return true;
}

bool CPanelState::showStrips(bool show) {
    for (const std::unique_ptr<CChannelStrip>& s : m_strips)
        s->show(show ? SW_SHOWNORMAL : SW_HIDE);
    return true;
}

bool CPanelState::sendHidRegister(std::uint8_t reg, std::uint8_t value) {
    if (m_pHid == nullptr || m_pHid->isOpen() == 0)
        return false;
    HidCommandMessage message{};
    message.bytes[0] = hidreg::kMagic0;
    message.bytes[1] = hidreg::kMagic1;
    message.bytes[2] = reg;
    message.bytes[3] = 0;
    message.bytes[4] = 1;
    message.bytes[5] = value;
    const bool written = m_pHid->sendCommand(message);
    Sleep(kHidWritePauseMs);
    return written;
}

void CPanelState::setAllMeters(LONG rows) {
    // Strip 1 (capture) first, then strip 0.
    for (int i : {1, 0})
        for (bool right : {false, true})
            m_strips[i]->setMeter(right, rows);
}
