// Fuzzes the Kernel Streaming requests a program sends to Port Class's front end: each input is a run
// of operations by one user process on the KS test adapter's wave filter (property requests through
// the filter or a pin, pin creations from raw bytes, streaming requests, state changes, services of
// the device, cancels and closes). Identifiers are steered to the sets and ids the front end knows, and
// data addresses to the interesting kinds (the process's own memory at any offset, null, a freed page,
// memory that is not the process's), so that the front end never reaches the fuzzer's own memory by
// chance. After every input the process exits, and the accounting must show that its cleanup left
// nothing: no pin, filter, queued request or stream, no unmatched mapping release, no overlapping
// stream calls, no verifier report (a violation aborts).
#include "tests/platform_ks/ks_bus.h"
#include "tests/platform_ks/ks_test_adapter.h"

#include "platform/sim/machine.h"
#include "platform/sim/pool.h"
#include "platform/sim/portcls.h"
#include "platform/sim/process.h"
#include "platform/win32/internal/ks_pin_create.h"
#include "platform/win32/ks_user.h"
#include "platform/win32/windows.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kstest;

constexpr std::size_t kMaxOperations = 32;
constexpr ULONG kMaxRequestBytes = 512;
constexpr ULONG kArenaBytes = 4 * 4096;

struct World {
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<KsBus> bus;
    std::u16string path; // the wave filter's
};

World& TheWorld() {
    static World world = [] {
        World w;
        w.machine = std::make_unique<sim::Machine>();
        w.bus = std::make_unique<KsBus>(KS_TEST_ADAPTER_IMAGE);
        w.bus->plug();
        return w;
    }();
    return world;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "accounting broken: %s\n%s\n", what, sim::pool::report().c_str());
    std::abort();
}

// Reads the input front to back; past its end, zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    ULONG u32() {
        ULONG v = 0;
        for (int i = 0; i < 4; ++i)
            v |= ULONG{byte()} << (8 * i);
        return v;
    }
    void bytes(void* to, std::size_t n) {
        auto* out = static_cast<std::uint8_t*>(to);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = byte();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const GUID* const kSets[] = {&KSPROPSETID_Pin,   &KSPROPSETID_Topology, &KSPROPSETID_Connection,
                             &KSPROPSETID_Audio, &KSPROPSETID_Stream,   &KSPROPSETID_General,
                             &kTestSet};

ULONG SteerVerb(std::uint8_t raw) {
    static const ULONG verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                                  KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 0};
    ULONG verb = verbs[raw % 5];
    if (raw & 0x80)
        verb |= KSPROPERTY_TYPE_TOPOLOGY;
    return verb;
}

// What one input's process owns.
struct Program {
    PEPROCESS process = nullptr;
    std::uint8_t* arena = nullptr; // its own memory for requests, headers and data
    std::uint8_t* freed = nullptr; // a page it gave back
    HANDLE filter = nullptr;
    std::vector<HANDLE> pins;
    std::vector<HANDLE> events;
};

std::uint8_t g_notTheProgramsMemory[4096];

void* SteerData(std::uint32_t raw, Program& p) {
    switch (raw & 7) {
    case 0:
        return nullptr;
    case 1:
        return p.freed + (raw >> 3) % 4096;
    case 2:
        return g_notTheProgramsMemory + (raw >> 3) % 2048;
    default:
        return p.arena + (raw >> 3) % kArenaBytes; // lengths may run past the arena
    }
}

HANDLE PickPin(Input& in, const Program& p) {
    const std::uint8_t raw = in.byte();
    return p.pins.empty() ? p.filter : p.pins[raw % p.pins.size()];
}

void Property(Input& in, Program& p) {
    HANDLE target = in.byte() & 1 ? PickPin(in, p) : p.filter;
    ULONG inBytes = in.u32() % kMaxRequestBytes;
    ULONG outBytes = in.u32() % kMaxRequestBytes;
    std::uint8_t* request = p.arena;
    std::uint8_t* value = p.arena + kMaxRequestBytes;
    in.bytes(request, inBytes);
    in.bytes(value, outBytes);
    if (inBytes >= sizeof(KSPROPERTY)) {
        KSPROPERTY head;
        head.Set = *kSets[request[0] % (sizeof kSets / sizeof kSets[0])];
        head.Id = request[1] % 16;
        head.Flags = SteerVerb(request[2]);
        std::memcpy(request, &head, sizeof head);
    }
    DWORD bytes = 0;
    DeviceIoControl(target, in.byte() & 1 ? IOCTL_KS_ENABLE_EVENT : IOCTL_KS_PROPERTY, request, inBytes,
                    outBytes != 0 ? value : nullptr, outBytes, &bytes, nullptr);
}

void CreatePin(Input& in, Program& p) {
    if (p.pins.size() >= 4)
        return;
    std::uint8_t binary[sizeof(KSPIN_CONNECT) + 256];
    const ULONG bytes = in.u32() % sizeof binary;
    in.bytes(binary, bytes);
    if (bytes >= sizeof(KSPIN_CONNECT) && (binary[0] & 1)) {
        // Mostly a well-formed connection, so that the format's checks are reached.
        KSPIN_CONNECT connect{};
        connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
        connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
        connect.PinId = binary[1] % 5;
        std::memcpy(binary, &connect, sizeof connect);
        if (bytes >= sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) && (binary[2] & 1)) {
            KSDATAFORMAT head{};
            head.FormatSize = sizeof(KSDATAFORMAT) + binary[3] % 64;
            head.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            head.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            head.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            std::memcpy(binary + sizeof connect, &head, sizeof head);
        }
    }
    HANDLE pin = nullptr;
    if (NT_SUCCESS(platform::win32::CreatePinByName(p.filter, binary, bytes, GENERIC_READ, &pin)))
        p.pins.push_back(pin);
}

void Stream(Input& in, Program& p) {
    if (p.pins.empty())
        return;
    HANDLE pin = PickPin(in, p);
    const ULONG count = 1 + in.byte() % 3;
    std::uint8_t* block = p.arena + 2 * kMaxRequestBytes + (in.byte() % 8) * 8;
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(block);
    auto* headers = reinterpret_cast<KSSTREAM_HEADER*>(block + sizeof(OVERLAPPED));
    for (ULONG i = 0; i < count; ++i) {
        KSSTREAM_HEADER& h = headers[i];
        h = {};
        const std::uint8_t shape = in.byte();
        h.Size = shape & 1 ? sizeof(KSSTREAM_HEADER) : 8 * (shape % 16);
        h.FrameExtent = in.u32() % (3 * 4096);
        h.DataUsed = shape & 2 ? h.FrameExtent : in.u32() % (3 * 4096);
        h.Data = SteerData(in.u32(), p);
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.events.push_back(event);
    *overlapped = {};
    overlapped->hEvent = event;
    DWORD bytes = 0;
    const ULONG headerBytes = count * sizeof(KSSTREAM_HEADER) - (in.byte() % 2) * 8;
    DeviceIoControl(pin, in.byte() & 1 ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, headers,
                    headerBytes, &bytes, overlapped);
}

void SetState(Input& in, Program& p) {
    HANDLE pin = PickPin(in, p);
    std::uint8_t* request = p.arena;
    const KSPROPERTY head{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    std::memcpy(request, &head, sizeof head);
    const std::uint8_t raw = in.byte();
    const ULONG state = raw & 0x80 ? raw : raw % 4;
    std::memcpy(request + 64, &state, sizeof state);
    DWORD bytes = 0;
    DeviceIoControl(pin, IOCTL_KS_PROPERTY, request, sizeof head, request + 64, sizeof state, &bytes,
                    nullptr);
}

void Operate(Input& in, Program& p) {
    switch (in.byte() % 9) {
    case 0:
    case 1:
        Property(in, p);
        break;
    case 2:
        CreatePin(in, p);
        break;
    case 3:
        Stream(in, p);
        break;
    case 4:
        SetState(in, p);
        break;
    case 5:
        Notify(in.byte() & 1 ? kRenderPin : kCapturePin);
        break;
    case 6:
        CancelIo(PickPin(in, p));
        break;
    case 7: {
        const std::uint8_t raw = in.byte();
        SetMode(raw & 1 ? Mode::Hold : Mode::Consume, raw >> 5);
        ReleaseHeld(raw & 2 ? kRenderPin : kCapturePin, raw >> 2);
        break;
    }
    default:
        if (!p.pins.empty()) {
            const std::size_t which = in.byte() % p.pins.size();
            CloseHandle(p.pins[which]);
            p.pins.erase(p.pins.begin() + static_cast<std::ptrdiff_t>(which));
        }
        break;
    }
}

} // namespace

// The machine and the device live for the whole run. Memory the platform keeps for the machine lives
// in its own arena, where the leak checker does not look: runs use -detect_leaks=0 and count with the
// platform's accounting instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = TheWorld();
    Reset();
    Program p;
    p.process = sim::process::create("ks fuzz");
    {
        sim::process::ScopedCurrent current(p.process);
        if (w.path.empty()) {
            HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
            SP_DEVICE_INTERFACE_DATA item{};
            item.cbSize = sizeof item;
            for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &item); ++i) {
                std::vector<std::uint8_t> block(1024);
                auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                if (SetupDiGetDeviceInterfaceDetailW(set, &item, detail, 1024, nullptr, nullptr) &&
                    std::u16string(detail->DevicePath).ends_with(u"\\KsTest_Wave"))
                    w.path = detail->DevicePath;
            }
            SetupDiDestroyDeviceInfoList(set);
            if (w.path.empty())
                Fail("no wave filter");
        }
        p.arena = static_cast<std::uint8_t*>(sim::process::allocate(p.process, kArenaBytes));
        p.freed = static_cast<std::uint8_t*>(sim::process::allocate(p.process, 4096));
        sim::process::free(p.process, p.freed);
        p.filter = CreateFileW(w.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (p.filter == INVALID_HANDLE_VALUE)
            Fail("the wave filter does not open");
        Input in(data, size);
        for (std::size_t n = 0; n < kMaxOperations && !in.done(); ++n)
            Operate(in, p);
    }
    sim::process::exitProcess(p.process);
    const sim::portcls::Live live = sim::portcls::live();
    if (live.pins != 0 || live.filters != 0 || live.streamRequests != 0)
        Fail("pins, filters or streaming requests left after the program exited");
    if (LiveStreams() != 0)
        Fail("streams left after the program exited");
    if (live.unmatchedReleases != 0)
        Fail("a mapping was given back that was not handed out");
    Record* record = new Record;
    Snapshot(record);
    const bool overlapped = record->overlaps != 0;
    delete record;
    if (overlapped)
        Fail("the stream's calls overlapped");
    return 0;
}
