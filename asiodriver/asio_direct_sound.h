// AsioDirectSound: the ASIO driver object, an aggregatable COM object (the kit's CUnknown) that offers
// the published IASIO interface for the device behind usbdriver. All device traffic goes through the
// process's device session (device_glue.h), which one object at a time holds: from its successful
// init to its destruction.
//
// It reports 2 inputs and 2 outputs (device 0's), the device's buffer size as the only buffer size,
// the rates 44100, 48000 and 96000 Hz, one clock source and 32-bit integer samples (ASIOSTInt32LSB).
// Calls that need the device answer ASE_NotPresent before a successful init. Once the device is found
// lost (its status view withdrawn, or a request failing), they answer ASE_HWMalfunction, and a host that
// handed over its callbacks gets one kAsioResetRequest.
//
// Identity: a query for CLSID_AsioDirectSound answers the IASIO part (the class id doubles as the
// interface id); any other id is the kit's (IID_IUnknown). The IASIO part's QueryInterface, AddRef and
// Release forward to the owner (the aggregating object, or the object's own non-delegating unknown).
//
// Streaming: createBuffers lays the host's double buffers into sample memory that usbdriver maps into
// the process and registers each half; start opens the channels and runs the buffer thread, which
// calls the host once for every period the device delivered (the status block's asioPeriod word names
// the half and counts the periods, so merged period signals lose none), with the half usbdriver
// filled; outputReady hands that half's output back, once per switch. A rate and buffer size where
// one USB transfer can bring more periods than two halves hold are refused at createBuffers.
//
// Concurrency: the host calls from its own threads without a lock; members the buffer thread shares
// are atomic. stop returns once the thread no longer calls the host (from inside a callback it returns
// at once, and the thread leaves when the callback returns).
#pragma once

#include "asiodriver/module_state.h"
#include "platform/asio/asio.h"
#include "platform/com/kit_object_base.h"

#include <atomic>
#include <cstdint>

class AsioDirectSound final : public IASIO, public CUnknown {
public:
    // The factory template's create function: a new object's CUnknown part, or null when memory is out.
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* hr);

    AsioDirectSound(IUnknown* outer, HRESULT* hr);
    // Undoes streaming, buffers and the device session, in that order.
    ~AsioDirectSound() override;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return GetOwner()->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return GetOwner()->AddRef(); }
    ULONG Release() override { return GetOwner()->Release(); }

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* text) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* inputs, LONG* outputs) override;
    ASIOError getLatencies(LONG* input, LONG* output) override;
    ASIOError getBufferSize(LONG* minimum, LONG* maximum, LONG* preferred, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate rate) override;
    ASIOError getSampleRate(ASIOSampleRate* rate) override;
    ASIOError setSampleRate(ASIOSampleRate rate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* count) override;
    ASIOError setClockSource(LONG index) override;
    ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* time) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* argument) override;
    ASIOError outputReady() override;

    static constexpr int kMaxChannels = 64; // entries of the buffer and channel tables
    static constexpr LONG kChannels = 2;    // inputs, and outputs, of the served device

    // The buffer thread's procedure (parameter: the period event); it serves g_activeDriver.
    static DWORD bufferThreadProc(LPVOID periodEvent);

private:
    // Marks the device lost: from now on the calls that need it answer ASE_HWMalfunction; the host's
    // asioMessage, when it handed one over, gets one kAsioResetRequest.
    ASIOError deviceLost();
    // m_errorMessage := the driver name followed by message.
    void setErrorMessage(const char* message);
    // createBuffers' checks of the host's arguments against the device; ASE_OK or the refusal (with
    // the error message set where the host needs to know why).
    ASIOError checkBufferRequest(const ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                                 const ASIOCallbacks* callbacks);
    // Withdraws every registered half and releases the sample memory.
    void releaseBuffers();
    // Sends the stop of the created channels and stops the buffer thread (joined unless the caller is
    // the thread itself).
    void stopStreaming();

    // ---- buffer thread (buffer_thread.cpp) ----
    // True while the thread may call this object's host: it is still the served object and started.
    // Checked before every callback, since the host may stop, dispose or release inside one.
    static bool serving(AsioModule& module, AsioDirectSound* self);
    // One wake-up: every period delivered since the last switch, in order (at most the two newest,
    // whose halves are intact; older ones are counted lost).
    void servePeriods(AsioModule& module);
    // The time-info form of the switch, with the position and time stamp servePeriods has just
    // published for it.
    void bufferSwitchWithTimeInfo(ULONG half, std::uint64_t samples, std::uint64_t ns);
    // After the switches: the watchdog, and the host told once of each change of the device's rate,
    // buffer size or count.
    void checkDevice(AsioModule& module);
    // No period for a long time: the device is asked whether it is still there.
    void checkDeviceAlive(AsioModule& module);
    // Sends a message to the host while it is still served; answers the host's answer (0 when not).
    LONG message(AsioModule& module, LONG selector, LONG value);
    // The sample position and time stamp of the last switch, written together (a sequence lock, so
    // that getSamplePosition never pairs one switch's position with another's time).
    void publishPosition(std::uint64_t samples, std::uint64_t timeNs);
    void readPosition(std::uint64_t* samples, std::uint64_t* timeNs) const;

    std::int32_t m_deviceOpen = 0;                    // 1 after a successful init
    std::int32_t m_buffersCreated = 0;                // 1 while buffers exist
    std::atomic<std::int32_t> m_started{0};           // 1 while streaming
    std::atomic<ASIOCallbacks*> m_callbacks{};        // the host's, from createBuffers to disposeBuffers
    ASIOTime m_asioTime{};                            // handed to bufferSwitchTimeInfo (buffer thread)
    std::atomic<std::uint32_t> m_positionSequence{0}; // odd while the position is being written
    std::atomic<std::uint64_t> m_samplePosition{0};   // samples delivered since start, at the last switch
    std::atomic<std::uint64_t> m_switchSystemTime{0}; // ns, of the last buffer switch
    std::atomic<double> m_sampleRate{44100.0};        // Hz
    std::atomic<bool> m_sampleRateChanged{false};     // setSampleRate changed it: flag the next switch
    std::atomic<bool> m_clockSourceChanged{false};    // setClockSource: flag the next switch
    std::int32_t m_activeInputs = 0;                  // created input buffers
    std::int32_t m_activeOutputs = 0;                 // created output buffers
    std::int16_t m_numInputChannels = 0;              // served inputs (kChannels once open)
    std::int16_t m_numOutputChannels = 0;             // served outputs
    void* m_inputBuffers[kMaxChannels] = {};          // half 0 of every created input buffer
    void* m_outputBuffers[kMaxChannels] = {};         // half 0 of every created output buffer
    std::int32_t m_inputChannels[kMaxChannels] = {};  // channel numbers; -1 without a buffer
    std::int32_t m_outputChannels[kMaxChannels] = {}; // channel numbers; -1 without a buffer
    std::int32_t m_bufferSize = 0;                    // samples per buffer half
    std::int32_t m_inputLatency = 0;                  // samples
    std::int32_t m_outputLatency = 0;                 // samples
    std::atomic<std::uint32_t> m_bufferIndex{0};      // the half of the last (or current) buffer switch
    std::atomic<bool> m_outputPending{false};         // outputReady not yet sent for that switch
    std::uint8_t m_timeInfoMode = 0;                  // the host takes bufferSwitchTimeInfo
    std::atomic<std::uint8_t> m_timeCodeRead{0};      // time code reading switched on through future
    char m_errorMessage[kAsioErrorMessageBytes];      // the driver name, then the last error message
    void* m_bufferMemory = nullptr;                   // the sample memory in the host process
    void* m_sysHandle = nullptr;                      // what init was given; kept, not used
    HANDLE m_startEvent = nullptr;                    // the start hand-shake with the buffer thread

    // Buffer thread only: the periods served (the status block's count at the last switch), and the
    // device values the host was last told of.
    ULONG m_servedPeriods = 0;
    ULONG m_toldBufferSize = 0, m_toldBufferCount = 0, m_toldSampleRate = 0;

    AsioModule& m_module;                      // of the process that made the object
    std::atomic<bool> m_lost{false};           // the device went: see deviceLost()
    std::atomic<bool> m_resetRequested{false}; // the host was asked for its reset once
};
