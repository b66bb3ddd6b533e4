// CPanelState: the running panel's working state, one object per panel, reached through the panel's
// PanelApp. It owns the driver link to usbdriver, the panel's view of the driver's status block, the HID
// channel to the device's registers, the two channel strips, and two copies of the settings: the
// current copy, which commands and faders change, and the last-sent copy, what the driver and the
// device were last given. Every change reaches the hardware the same way: syncHardware sends what
// differs between the copies, and applyAndCommit then makes the last-sent copy equal to the current.
//
// States: disconnected (no driver link; syncs, sends and polls do nothing; strips hidden) and connected
// (link open, status view mapped when the driver gave one, settings loaded and sent, strips shown).
// connect leads to connected, disconnect back. Everything runs on the panel's window thread, the status
// view included: the driver may withdraw it only through the window thread (disconnect or
// releaseStatusView), so no reader ever sees a view that is going.
//
// The object lives on the process heap: the settings copies are what request 3/2 points the driver at.
#pragma once

#include "common/device_status.h"
#include "devicelink/driver_link.h"
#include "panel/app/channel_strip.h"
#include "panel/app/endpoint_link.h"
#include "panel/app/hid_channel.h"
#include "panel/app/panel_settings.h"
#include "panel/app/process_heap_object.h"

#include <cstdint>
#include <memory>

struct PanelApp;

// The HID interface the panel looks for until controller-driver discovery names another.
inline constexpr std::uint32_t kDefaultHidVendorId = 0x9E61;
inline constexpr std::uint32_t kDefaultHidProductId = 0x0005;

class CPanelState : public ProcessHeapObject {
public:
    // Creates both strips (hidden) and reads the stored "Revision" (not used).
    CPanelState(PanelApp& app, HINSTANCE instance, HWND mainWindow);
    // Disconnects; the strips' controls stay children of the main window.
    ~CPanelState();
    CPanelState(const CPanelState&) = delete;
    CPanelState& operator=(const CPanelState&) = delete;

    // ---- connection ------------------------------------------------------------------------------
    // Opens the driver link (keeping one already open), maps the status view, finds and opens the HID
    // interface, then loads and sends the settings. False, with the strips hidden, when no control
    // interface answers.
    bool connect(HWND timerWindow);
    void disconnect();
    // Searches the HID interface again; two non-zero ids replace the ids looked for. True when found
    // (HID_REG_INIT is then written).
    bool reprobeHid(HWND window, std::uint32_t vendorId, std::uint32_t productId);
    bool hidIsOpen() const;

    // ---- settings to the hardware ----------------------------------------------------------------
    // Factory record, then the stored "Mixer" (unless the program was started with "/default", for the
    // first load), everything sent, strips shown, HID_REG_INIT written.
    void loadAndApply(HWND window);
    // Sends what differs between the two copies: strips to their controls and HID registers, the
    // configuration when sample rate, buffer count or mix flag differ; HID_REG_SYNC_DONE at the end.
    void syncHardware();
    void applyAndCommit(HWND window);
    // Factory settings to driver and device (the strips are not shown again, HID_REG_INIT not written).
    void factoryDefaults();
    void loadFactoryDefaults();
    // Validates the current copy and sends its DeviceConfig with request 3/2 (the driver's corrections
    // come back into it). False only without a driver link.
    bool sendSettings();
    // Current buffer size := samples; request 3/4 without force: whether the driver took it.
    bool setLatency(std::int32_t samples);
    // The driver's buffer size (request 3/5), adopted into both copies when the request succeeded with
    // a size the panel offers; the copies' size otherwise. 0 without a link.
    std::int32_t refreshLatency();
    // The status view's buffer count, adopted into both copies when plausible (2..10) and different;
    // answers the last-sent count.
    std::int32_t refreshBufferCount();
    // The same for the sample rate (44100, 48000, 96000).
    std::int32_t refreshSampleRate();
    std::uint32_t statusTick() const;
    void noteFormatChange(std::uint32_t format);
    // Everything resent from a preset record: validated, made the current copy, then synced and sent as
    // if nothing had been sent before. The caller commits.
    void loadPreset(const PanelSettings& preset);
    void clearRouting();
    void showRoutingWindow();
    bool resetRouting(bool withDefaults);
    bool enterResetOnlyMode(HWND mainWindow);
    bool showStrips(bool show);

    // The status poll of the meters, every 33 ms: the number of driver values adopted (then committed).
    std::int32_t pollStatus(HWND window);
    // Writes one device register through the HID channel, then waits 5 ms: whether the report was
    // written. False at once without an open channel.
    bool sendHidRegister(std::uint8_t reg, std::uint8_t value);

    // Withdraws the panel's status view (request 3/3 with 0); later polls find none.
    void releaseStatusView();

    // ---- the Windows endpoint link (endpoint_link.h) -------------------------------------------------
    // The running panel never creates the endpoint table, so each step below that needs one is skipped
    // there; a program that links the panel's state may give it one. With a table, the strips' mute
    // commands and faders also set the device's render (strip 0) and capture (strip 1) endpoint 0, and
    // every format change from the third on resets the endpoints' formats.
    //
    // Creates an empty table whose callbacks post to the main window (kept when there is one).
    void createEndpointTable();
    bool hasEndpointTable() const { return m_pEndpoints != nullptr; }
    EndpointTable* endpoints() { return m_pEndpoints.get(); }
    // Finds the device's endpoints and registers their callbacks; with restore, pushes the current
    // copy's endpoint words to render and capture endpoint 0 and shows them on strips 0 and 1. Answers
    // 0, at once without a table (COM, strips and endpoints untouched).
    int restoreWDMVolume(HWND window, bool restore);
    // Strip i's mute command with a table: inverts the endpoint's mute word in the current copy and
    // sets it on the endpoint; when the endpoint refuses, the word is put back and the current copy's
    // DeviceConfig is read from the driver again and handed back.
    void toggleEndpointMute(int strip);
    // Strip i's fader positions to its endpoint's levels; when the endpoint refuses, the endpoints are
    // found and registered again and the current copy applied and committed.
    void sendEndpointLevels(int strip, LONG left, LONG right);
    // Unregisters and releases everything the table holds, then the table.
    void releaseEndpointTable();

    int getMode() const { return m_mode; }
    void setMode(int mode) { m_mode = mode; }

    // ---- what the window and its commands read ------------------------------------------------------
    PanelSettings& current() { return m_current; }
    PanelSettings& lastSent() { return m_lastSent; }
    CChannelStrip& strip(int i) { return *m_strips[i]; }
    bool allow96k() const { return m_allow96k != 0; }
    bool revisionA() const { return m_revisionA; }
    bool hasDriverLink() const { return m_pDriverLink != nullptr; }
    CDriverLink* driverLink() { return m_pDriverLink.get(); }
    const DeviceStatusBlock* statusView() const { return m_pStatus; }

private:
    // Opens the HID channel with the ids looked for: true when open (m_revisionA, m_allow96k set).
    bool openHid();
    // Writes strip i's registers from the current copy.
    void writeStripRegisters(int i);
    // Forgets what strip 1's level registers were last given, so that the next sync writes them.
    void forgetWrittenLevels();
    // Forgets everything sent (the last-sent copy and strip 1's written levels): the next sync sends all.
    void forgetSent();
    void setAllMeters(LONG rows);
    // A status view's buffer count into both copies when plausible and not the last-sent one: whether
    // it was taken.
    bool adoptBufferCount(ULONG count);

    PanelApp& m_app;
    HWND m_hMainWnd;
    int m_mode = 0;
    int m_allow96k = 0;
    bool m_revisionA = false;
    std::uint32_t m_hidVendorId = kDefaultHidVendorId;
    std::uint32_t m_hidProductId = kDefaultHidProductId;
    std::unique_ptr<CChannelStrip> m_strips[kStripCount];
    HWND m_hMixAllButton = nullptr; // never created: checking it does nothing
    HWND m_hRoutingWnd = nullptr;   // never created: showing it does nothing
    std::unique_ptr<CDriverLink> m_pDriverLink;
    std::unique_ptr<CHidApp> m_pHid;
    std::unique_ptr<EndpointTable> m_pEndpoints; // absent in the running panel
    DeviceStatusBlock* m_pStatus = nullptr;
    ULONGLONG m_statusMapping = 0;
    PanelSettings m_lastSent{};
    PanelSettings m_current{};
    // What strip 1's left and right level registers (0x1C, 0x1E) were last given through the open HID
    // channel; -1 unknown. A level moved while strip 1 is muted is written when it is unmuted.
    int m_strip1Written[2] = {-1, -1};
};
