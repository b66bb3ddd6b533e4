// The fixture of the Kernel Streaming tests: a booted machine whose Plug and Play manager serves the
// KS test adapter (ks_test_adapter.h) for PCKS\AUDIO on a child of the test's own bus, started, and a
// user process whose requests the test thread makes (it is bound to the process for the test). The
// helpers are what a program does: find a filter's path with SetupDi, open it, send property
// requests, create pins, queue stream buffers with OVERLAPPED records in its own memory.
//
// TearDown ends the process (its handles close: cleanup and close for every file), unplugs the
// device and checks that nothing of the front end, the adapter or the streams is left.
#pragma once

#include "tests/platform_ks/ks_bus.h"
#include "tests/platform_ks/ks_test_adapter.h"
#include "tests/support/machine_test.h"

#include "platform/kernel/process.h"
#include "platform/sim/process.h"
#include "platform/win32/ks_user.h"
#include "platform/win32/windows.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kstest {

// A PCM format as a pin creation or a format change carries it.
struct PcmFormat {
    KSDATAFORMAT head;
    WAVEFORMATEX wave;
};
PcmFormat Pcm(ULONG rate = 48000, USHORT bits = 16);

// A pin creation's KSPIN_CONNECT followed by its format.
struct PinConnect {
    KSPIN_CONNECT connect;
    PcmFormat format;
};
PinConnect Connect(ULONG pinId, const PcmFormat& format = Pcm());

KSPROPERTY Property(const GUID& set, ULONG id, ULONG verb = KSPROPERTY_TYPE_GET);
KSP_PIN PinProperty(const GUID& set, ULONG id, ULONG pin, ULONG verb = KSPROPERTY_TYPE_GET);
KSP_NODE NodeProperty(const GUID& set, ULONG id, ULONG node, ULONG verb);

// One streaming request in flight: its headers, OVERLAPPED record and event live in the process.
struct Pending {
    OVERLAPPED* overlapped = nullptr;
    KSSTREAM_HEADER* headers = nullptr;
    ULONG count = 0;
    HANDLE event = nullptr;
    BOOL sent = FALSE;   // DeviceIoControl's answer
    DWORD sentError = 0; // and its last error
};

class KsTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    PEPROCESS process() const { return process_; }

    // The path SetupDi lists for the subdevice called name under category (empty when none).
    std::u16string filterPath(const char16_t* name, const GUID& category = KSCATEGORY_AUDIO);
    // CreateFileW on that path, for overlapped requests.
    HANDLE openFilter(const char16_t* name = kWaveName);
    // KsCreatePin's answer; *pin receives the handle.
    DWORD createPin(HANDLE filter, const PinConnect& connect, HANDLE* pin);
    DWORD createPin(HANDLE filter, const void* connect, HANDLE* pin);

    // A synchronous property request from the process's memory: ERROR_SUCCESS or the last error;
    // *bytes (when given) the byte count the request answered, value its answer.
    DWORD request(HANDLE object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                  DWORD* bytes = nullptr);
    template <class P, class V>
    DWORD get(HANDLE object, const P& property, V* value, DWORD* bytes = nullptr) {
        return request(object, &property, sizeof property, value, sizeof *value, bytes);
    }
    DWORD setState(HANDLE pin, KSSTATE state);
    KSSTATE state(HANDLE pin);

    // Pages of the process's own memory.
    std::uint8_t* memory(std::size_t bytes);
    // Queues one request of buffers (address, length) through pin: write for render, read for capture.
    Pending submit(HANDLE pin, bool write, const std::vector<std::pair<std::uint8_t*, ULONG>>& buffers);
    // Waits up to timeoutMs of real time for the request to end; true when it did.
    bool wait(const Pending& pending, unsigned timeoutMs = 5000);
    // The request's status as its OVERLAPPED record holds it.
    NTSTATUS status(const Pending& pending) const;

    // The adapter's record now.
    const Record& record();

    // The bus loses the device (surprise removal; the removal follows once the files are closed).
    void unplug();
    // Ends the process as an exit would (its handles close) and makes a new one bound to the test.
    void restartProcess();

private:
    std::unique_ptr<KsBus> bus_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::process::ScopedCurrent> current_;
    std::unique_ptr<Record> record_ = std::make_unique<Record>();
};

} // namespace kstest
