// Fuzzes the device request dispatch: each input is a run of 128-byte DeviceRequest blocks that two
// user processes (a panel and an ASIO host) send to usbdriver's function device on the simulated
// VESKA-2. Address and handle fields are steered to the interesting kinds (the sender's own memory, its
// sample blocks, null, kernel memory, an unmapped page, a range running off its mapping, real and bogus
// handles) so that the driver never writes into the fuzzer's own memory by chance. After every input
// both processes exit, and the accounting must show that their cleanup left nothing behind: no view,
// no sample memory, no ASIO channel or client buffer, no verifier report (a violation aborts).
#include "common/device_request.h"
#include "platform/kernel/ob_handles.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "tests/usbdriver_requests/request_rig.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>

namespace {

using namespace veska::test;

constexpr std::size_t kMaxBlocks = 24;

struct World {
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<RequestRig> rig;
    std::uint8_t* pages = nullptr; // one mapped page followed by an unmapped one
};

World& TheWorld() {
    static World world = [] {
        World w;
        w.machine = std::make_unique<sim::Machine>();
        w.rig = std::make_unique<RequestRig>();
        w.pages = static_cast<std::uint8_t*>(
            mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        munmap(w.pages + 4096, 4096);
        return w;
    }();
    return world;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "accounting broken: %s\n%s\n", what, sim::pool::report().c_str());
    std::abort();
}

// What one sender owns during an input.
struct Sender {
    Client* client;
    HANDLE event;
    alignas(8) std::uint8_t scratch[512]; // its own memory for configuration records and pointers
    void* lastBlock = nullptr;
};

// Replaces an address field by one of the interesting kinds, chosen by its low byte.
std::uint64_t SteerAddress(std::uint64_t raw, Sender& s, World& w) {
    switch (raw & 7) {
    case 0:
        return 0;
    case 1:
        return U64(w.rig->core()); // kernel memory
    case 2:
        return U64(w.pages + 4096); // unmapped
    case 3:
        return U64(w.pages + 4096 - 1 - (raw >> 8) % 300); // runs off its mapping
    default:
        return U64(s.scratch + (raw >> 8) % 8 * 8); // the sender's own memory (room for 276 bytes)
    }
}

std::uint64_t SteerHandle(std::uint64_t raw, Sender& s) {
    switch (raw & 3) {
    case 0:
        return 0;
    case 1:
        return U64(s.event);
    case 2:
        return U64(s.client->handle()); // not an event
    default:
        return raw | 0x10000; // garbage
    }
}

std::uint64_t SteerBufferAddress(std::uint64_t raw, Sender& s) {
    if ((raw & 1) == 0 || s.lastBlock == nullptr)
        return raw >> 1;
    return U64(s.lastBlock) + (raw >> 1) % 40000; // inside or past the sender's last block
}

void Steer(DeviceRequest& r, Sender& s, World& w) {
    if (r.group == REQ_GROUP_SETTINGS) {
        if (r.command == REQ_GET_CONFIG || r.command == REQ_SET_CONFIG ||
            r.command == REQ_SET_CONFIG_AND_SAVE)
            SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, SteerAddress(RequestU64(r, REQ_AT_CONFIG_ADDRESS), s, w));
        if (r.command == REQ_SET_PANEL_EVENT || r.command == REQ_SET_RELEASE_EVENT)
            SetRequestU64(r, REQ_AT_PANEL_EVENT, SteerHandle(RequestU64(r, REQ_AT_PANEL_EVENT), s));
    } else if (r.group == REQ_GROUP_STREAM) {
        if (r.command == REQ_SET_NOTIFY_EVENT)
            SetRequestU64(r, REQ_AT_EVENT_HANDLE, SteerHandle(RequestU64(r, REQ_AT_EVENT_HANDLE), s));
        if (r.command == REQ_MAP_SAMPLE_MEMORY) {
            SetRequestU64(r, REQ_AT_POINTER_VARIABLE,
                          SteerAddress(RequestU64(r, REQ_AT_POINTER_VARIABLE), s, w));
            SetRequestU64(r, REQ_AT_KEY, RequestU64(r, REQ_AT_KEY) % 4); // a few keys, 0 among them
        }
        if (r.command == REQ_SET_CHANNEL_BUFFER) {
            SetRequestU64(r, REQ_AT_BUFFER_ADDRESS,
                          SteerBufferAddress(RequestU64(r, REQ_AT_BUFFER_ADDRESS), s));
            SetRequestU64(r, REQ_AT_KEY, RequestU64(r, REQ_AT_KEY) % 4);
        }
    }
}

void CheckAfterExit(World& w) {
    StreamEngine* engine = w.rig->engine();
    if (sim::process::live().views != 0)
        Fail("views left after both clients exited");
    if (sim::process::live().handles != 0)
        Fail("handles left after both clients exited");
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag == "Zel2" || usage.tag == "Mdl ")
            Fail("sample memory or descriptors left after both clients exited");
    if (engine->channelMask[ASIO][0] != 0 || engine->channelMask[ASIO][1] != 0 || IsAsioInUse(engine) != 0)
        Fail("ASIO channels left open");
    for (const auto& direction : engine->clientBuffers[ASIO])
        for (const auto& channel : direction)
            for (const ClientBuffer& half : channel)
                if (half.address != nullptr)
                    Fail("client buffer left registered");
    DeviceCore* core = w.rig->core();
    if (core->panelMdl != nullptr || core->asioMdl != nullptr || core->asioChannelOwner != nullptr)
        Fail("status view or channel owner left");
    if (core->asioPeriodEvent != nullptr && core->asioPeriodEvent == core->goingAwayEvent)
        Fail("one reference in two slots");
    if (engine->bufferSize < 32 || engine->bufferSize > 1024 || engine->bufferCount < 2 ||
        engine->bufferCount > 10)
        Fail("engine settings out of range");
    if (engine->status->bufferSize != engine->bufferSize || engine->status->sampleRate != engine->sampleRate)
        Fail("status block disagrees with the engine");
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
    Client panel(*w.rig, "panel");
    Client host(*w.rig, "host");
    Sender senders[2] = {
        {&panel, sim::process::createEvent(panel.process(), false, false, EVENT_ALL_ACCESS), {}, nullptr},
        {&host, sim::process::createEvent(host.process(), false, false, EVENT_ALL_ACCESS), {}, nullptr},
    };

    // Each block: one byte chooses the sender and the clock step, then the 128 bytes of the request.
    constexpr std::size_t kStep = 1 + DEVICE_REQUEST_SIZE;
    for (std::size_t at = 0, n = 0; at + kStep <= size && n < kMaxBlocks; at += kStep, ++n) {
        const std::uint8_t control = data[at];
        Sender& s = senders[control & 1];
        DeviceRequest r;
        std::memcpy(&r, data + at + 1, sizeof r);
        r.group = r.group % 5; // mostly valid groups, and one that is not
        r.command = r.command % 24;
        Steer(r, s, w);
        const bool sampleMemory = r.group == REQ_GROUP_STREAM && r.command == REQ_MAP_SAMPLE_MEMORY;
        const auto variable = RequestU64(r, REQ_AT_POINTER_VARIABLE);
        s.client->send(r);
        if (sampleMemory && variable >= U64(s.scratch) && variable < U64(s.scratch) + sizeof s.scratch) {
            void* block;
            std::memcpy(&block, reinterpret_cast<void*>(variable), sizeof block);
            if (block != nullptr && sim::process::viewOwner(block) == s.client->process())
                s.lastBlock = block;
        }
        if (control & 2)
            sim::clock::advance(1 + (control >> 2) % 8); // let the completions run over what is registered
        if (sim::process::views(panel.process()).size() > 1 + SHARED_BLOCK_SLOTS ||
            sim::process::views(host.process()).size() > 1 + SHARED_BLOCK_SLOTS)
            Fail("more views than one status view and the table's blocks");
    }
    panel.exit();
    host.exit();
    sim::clock::advance(2);
    CheckAfterExit(w);
    return 0;
}
