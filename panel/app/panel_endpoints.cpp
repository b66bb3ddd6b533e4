// CPanelState's use of the Windows endpoint link (panel_state.h): restoring the stored endpoint levels
// and mutes, the strips' commands and faders on the endpoints, and the table's release. Window thread.
#include "panel/app/panel_app.h"
#include "panel/app/panel_state.h"

namespace {

constexpr int kStripEndpoint = 0; // each strip works on endpoint 0 of its data flow

} // namespace

void CPanelState::createEndpointTable() {
    if (m_pEndpoints != nullptr)
        return;
    m_pEndpoints = std::make_unique<EndpointTable>();
    // The handle window creation answered; during WM_CREATE only the one the window itself knows.
    m_pEndpoints->mainWindow = m_app.createdWnd != nullptr ? m_app.createdWnd : m_hMainWnd;
}

int CPanelState::restoreWDMVolume(HWND, bool restore) {
    EndpointTable* table = m_pEndpoints.get();
    if (table == nullptr || !discoverEndpoints(table) || !registerVolumeCallbacks(table) || !restore)
        return 0;
    const ULONG* words = m_current.deviceConfig.endpointState;
    for (int i = 0; i < kStripCount; ++i) {
        const EndpointWords& w = kEndpointWords[i];
        const auto left = static_cast<LONG>(words[w.left]);
        const auto right = static_cast<LONG>(words[w.right]);
        setEndpointLevels(table, i, kStripEndpoint, endpointLevelDB(i, left), endpointLevelDB(i, right));
        setEndpointMute(table, i, kStripEndpoint, words[w.mute] != 0 ? TRUE : FALSE);
        m_strips[i]->showValues(i, left, right, static_cast<LONG>(words[w.mute]));
    }
    return 0;
}

void CPanelState::toggleEndpointMute(int strip) {
    if (m_pEndpoints == nullptr || strip < 0 || strip >= kStripCount)
        return;
    ULONG& word = m_current.deviceConfig.endpointState[kEndpointWords[strip].mute];
    const ULONG wanted = word != 0 ? 0 : 1;
    if (setEndpointMute(m_pEndpoints.get(), strip, kStripEndpoint, wanted != 0 ? TRUE : FALSE)) {
        word = wanted;
        return;
    }
    // The endpoint kept its mute: so does the word, and the driver's copy (the word as last sent) is
    // taken and handed back.
    if (m_pDriverLink != nullptr && m_pDriverLink->readConfig(&m_current.deviceConfig) != FALSE)
        m_pDriverLink->writeConfig(&m_current.deviceConfig);
}

void CPanelState::sendEndpointLevels(int strip, LONG left, LONG right) {
    EndpointTable* table = m_pEndpoints.get();
    if (table == nullptr || strip < 0 || strip >= kStripCount)
        return;
    if (setEndpointLevels(table, strip, kStripEndpoint, endpointLevelDB(strip, left),
                          endpointLevelDB(strip, right)))
        return;
    discoverEndpoints(table);
    registerVolumeCallbacks(table);
    applyAndCommit(m_hMainWnd);
}

void CPanelState::releaseEndpointTable() {
    if (m_pEndpoints == nullptr)
        return;
    releaseEndpoints(m_pEndpoints.get());
    clearEndpointTable(m_pEndpoints.get());
    m_pEndpoints.reset();
}
