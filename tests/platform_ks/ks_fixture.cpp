/*
 * Sets up the machine, the bus with the adapter and a user process, and gives tests the calls a
 * program would make. Property requests go through request(), which copies them into the process's
 * pages, sends them and copies the answer back; stream buffers go through submit(), whose result
 * wait() and status() then follow. The helpers share process_, so the process must exist before
 * they allocate memory. TearDown checks for leftovers twice: after the process has ended and again
 * after the device is gone.
 */
#include "tests/platform_ks/ks_fixture.h"

#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/sim/clock.h"
#include "platform/sim/io.h"
#include "platform/sim/pnp.h"
#include "platform/sim/portcls.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace kstest {

PcmFormat Pcm(ULONG rate, USHORT bits) {
    PcmFormat f{};
    f.head = {sizeof(PcmFormat),
              0,
              0,
              0,
              KSDATAFORMAT_TYPE_AUDIO,
              KSDATAFORMAT_SUBTYPE_PCM,
              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // Bytes per frame for two channels: 2 * 16 / 8 = 4, which at 48000 Hz gives 192000 bytes per
    // second.
    const USHORT align = static_cast<USHORT>(2 * bits / 8);
    f.wave = {WAVE_FORMAT_PCM, 2, rate, rate * align, align, bits, 0};
    return f;
}

// Zero initialisation leaves PinToHandle null and the priority at zero; only the interface,
// medium, pin and format are filled in.
PinConnect Connect(ULONG pinId, const PcmFormat& format) {
    PinConnect c{};
    c.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    c.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.connect.PinId = pinId;
    c.format = format;
    return c;
}

KSPROPERTY Property(const GUID& set, ULONG id, ULONG verb) {
    return {set, id, verb};
}

KSP_PIN PinProperty(const GUID& set, ULONG id, ULONG pin, ULONG verb) {
    return {{set, id, verb}, pin, 0};
}

// Adds the topology flag, which marks the request as addressed to a node, so callers pass the
// plain verb.
KSP_NODE NodeProperty(const GUID& set, ULONG id, ULONG node, ULONG verb) {
    return {{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
}

void KsTest::SetUp() {
    MachineTest::SetUp();
    // Comes before plug(), so it cannot wipe anything the adapter records while it starts.
    Reset();
    bus_ = std::make_unique<KsBus>(KS_TEST_ADAPTER_IMAGE);
    bus_->plug();
    process_ = sim::process::create("kstest");
    current_ = std::make_unique<sim::process::ScopedCurrent>(process_);
}

void KsTest::TearDown() {
    // The thread is unbound before its process ends. The device is still plugged during the first
    // checks, so pins, filters and streams must have gone through the closing of handles alone and
    // not through the removal.
    current_.reset();
    if (process_ != nullptr)
        sim::process::exitProcess(process_);
    sim::clock::drainDpcs(); // service groups go once their last run is done
    const sim::portcls::Live afterExit = sim::portcls::live();
    EXPECT_EQ(afterExit.pins, 0);
    EXPECT_EQ(afterExit.filters, 0);
    EXPECT_EQ(afterExit.streamRequests, 0);
    EXPECT_EQ(LiveStreams(), 0);
    bus_.reset(); // unplugs the device when the test did not
    sim::clock::drainDpcs();
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_EQ(live.ports + live.serviceGroups + live.subdevices + live.adapterDevices, 0);
    EXPECT_EQ(LiveMiniports(), 0);
    MachineTest::TearDown();
}

void KsTest::unplug() {
    bus_->unplug();
}

// The bus and the device stay as they are. Handles and memory taken before this call belong to the
// process that ended.
void KsTest::restartProcess() {
    current_.reset();
    sim::process::exitProcess(process_);
    process_ = sim::process::create("kstest");
    current_ = std::make_unique<sim::process::ScopedCurrent>(process_);
}

std::u16string KsTest::filterPath(const char16_t* name, const GUID& category) {
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::u16string found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD required = 0;
        // With no buffer this call only reports the size needed, so its failure is expected and
        // not checked.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            continue;
        const std::u16string path(detail->DevicePath);
        // The leading backslash makes the whole last component match, so a longer name that merely
        // ends in name is passed over. The size test below keeps the subtraction from wrapping.
        const std::u16string tail = std::u16string(u"\\") + name;
        if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            found = path;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

HANDLE KsTest::openFilter(const char16_t* name) {
    const std::u16string path = filterPath(name);
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

DWORD KsTest::createPin(HANDLE filter, const PinConnect& connect, HANDLE* pin) {
    return createPin(filter, static_cast<const void*>(&connect), pin);
}

DWORD KsTest::createPin(HANDLE filter, const void* connect, HANDLE* pin) {
    return KsCreatePin(filter, static_cast<const KSPIN_CONNECT*>(connect), GENERIC_READ | GENERIC_WRITE, pin);
}

DWORD KsTest::request(HANDLE object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                      DWORD* bytes) {
    // The request and the value must be the process's memory: copies in its own pages.
    std::uint8_t* in = memory(propertyBytes + valueBytes + 16);
    // Rounds the property up to 16 bytes so the value starts aligned: a 24-byte property puts it
    // at offset 32. Rounding adds at most 15, which the extra 16 bytes in the allocation cover.
    std::uint8_t* out = in + ((propertyBytes + 15) & ~15u);
    std::memcpy(in, property, propertyBytes);
    if (value != nullptr && valueBytes != 0)
        std::memcpy(out, value, valueBytes);
    DWORD moved = 0;
    const BOOL ok = DeviceIoControl(object, IOCTL_KS_PROPERTY, in, propertyBytes,
                                    valueBytes != 0 ? out : nullptr, valueBytes, &moved, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // Copied back after a failure too, so the caller sees what the request left in a buffer that
    // began as the caller's own value.
    if (value != nullptr && valueBytes != 0)
        std::memcpy(value, out, valueBytes);
    if (bytes != nullptr)
        *bytes = moved;
    sim::process::free(process_, in);
    return error;
}

DWORD KsTest::setState(HANDLE pin, KSSTATE state) {
    const KSPROPERTY p = Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return request(pin, &p, sizeof p, &state, sizeof state);
}

KSSTATE KsTest::state(HANDLE pin) {
    // Not a KSSTATE value, so a failed query cannot be mistaken for a real state.
    KSSTATE s = static_cast<KSSTATE>(-1);
    get(pin, Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE), &s);
    return s;
}

std::uint8_t* KsTest::memory(std::size_t bytes) {
    return static_cast<std::uint8_t*>(sim::process::allocate(process_, bytes));
}

Pending KsTest::submit(HANDLE pin, bool write, const std::vector<std::pair<std::uint8_t*, ULONG>>& buffers) {
    Pending p;
    p.count = static_cast<ULONG>(buffers.size());
    // The record and headers live in the process's memory because they must outlast this call
    // while the request is in flight. The headers start at offset 64, clear of the OVERLAPPED at
    // the front.
    std::uint8_t* block = memory(sizeof(OVERLAPPED) + 64 + buffers.size() * sizeof(KSSTREAM_HEADER));
    p.overlapped = reinterpret_cast<OVERLAPPED*>(block);
    p.headers = reinterpret_cast<KSSTREAM_HEADER*>(block + 64);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        KSSTREAM_HEADER& h = p.headers[i];
        h.Size = sizeof(KSSTREAM_HEADER);
        h.Data = buffers[i].first;
        h.FrameExtent = buffers[i].second;
        h.DataUsed = write ? buffers[i].second : 0;
    }
    // Manual reset, so the event stays signalled and wait() can be called again on a finished
    // request.
    p.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.overlapped->hEvent = p.event;
    DWORD bytes = 0;
    p.sent =
        DeviceIoControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, p.headers,
                        static_cast<DWORD>(buffers.size() * sizeof(KSSTREAM_HEADER)), &bytes, p.overlapped);
    // For a request that was queued, sent is FALSE and this is ERROR_IO_PENDING, which is not a
    // failure.
    p.sentError = p.sent ? ERROR_SUCCESS : GetLastError();
    return p;
}

bool KsTest::wait(const Pending& pending, unsigned timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls without blocking, so the limit is measured by steady_clock. The event is tested before
    // the deadline, so a timeout of 0 still looks once.
    while (WaitForSingleObject(pending.event, 0) != WAIT_OBJECT_0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

NTSTATUS KsTest::status(const Pending& pending) const {
    // Read atomically because the request may be completed on another thread while a test looks at
    // it.
    return static_cast<NTSTATUS>(std::atomic_ref<ULONG_PTR>(pending.overlapped->Internal).load());
}

const Record& KsTest::record() {
    // Refills the same object on each call, so references from earlier calls change too; copy a
    // number to compare it later.
    Snapshot(record_.get());
    return *record_;
}

} // namespace kstest
