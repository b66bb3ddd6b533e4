// Fuzzes usbdriver's device-control dispatch on a simulated PC: the driver image and the kernel-link
// client loaded by Plug and Play for a plugged VESKA-2, three user processes (a panel, an ASIO host,
// another host) sending requests, in turns or at once from their own threads, while the device is
// started, stop-pending, stopped, asleep, or unplugged underneath, and while the pool fails an
// allocation. After every input the processes exit and the device is brought back: the accounting must
// show that nothing was left behind (no view, no sample memory, no handle, no ASIO channel or client
// buffer, no event held for a process that is gone, settings in range, no verifier report: a violation
// aborts).
//
// Input: a header of two bytes, then blocks of 130 bytes.
//   header[0]  bits 0-2: what happens to the device at the event point: nothing, unplug, sleep,
//              query-stop, stop (its child removed first, so that nothing vetoes), pool failure;
//              bit 3: the senders run at once (each process on its own thread) instead of in turns;
//              bits 4-7: the event point, as a block index.
//   header[1]  the pool failure: the n-th allocation from the event point on fails (0: none).
//   block[0]   bits 0-1: the sender (3 is the third); bit 2: another control code than the protocol's
//              (bits 5-6 choose it); bits 3-4: machine time after the block (0, 1, 5, 20 ms; in turns).
//   block[1]   the input (high nibble) and output (low nibble) buffer lengths, from a table.
//   block[2..] the 128 bytes of the DeviceRequest; its address and handle fields are steered to the
//              interesting kinds (the sender's memory, its sample blocks, null, kernel memory, an
//              unmapped page, a range running off its mapping, real and bogus handles), so that the
//              driver never writes into the fuzzer's own memory by chance.
//
// Leaks are counted with the platform's accounting, which sees the kernel arena; the sanitizer's leak
// check, which does not, is off (it would report the machine's own memory).
#include "common/control_interface.h"
#include "common/device_request.h"
#include "device/veska_device.h"
#include "platform/kernel/ob_handles.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp.h"
#include "platform/sim/pool.h"
#include "platform/sim/power.h"
#include "platform/sim/process.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/fdo_extension.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr unsigned kPort = 1;
constexpr std::size_t kHeader = 2;
constexpr std::size_t kBlock = 2 + DEVICE_REQUEST_SIZE;
constexpr std::size_t kMaxBlocks = 24;
constexpr std::size_t kSenders = 3;
constexpr std::uint32_t kBufferBytes = 1024;
constexpr std::uint32_t kLengths[16] = {128, 128, 128, 128, 128, 128, 128, 128,
                                        0,   4,   64,  127, 129, 200, 256, 1024};
constexpr std::uint32_t kOtherCodes[4] = {IOCTL_DEVICE_REQUEST + 4, CTL_CODE(0x22, 0x800, METHOD_BUFFERED, 0),
                                          0, IOCTL_DEVICE_REQUEST ^ 0x10000};

enum Event : unsigned { kNothing, kUnplug, kSleep, kQueryStop, kStop, kPoolFailure };

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "accounting broken: %s\n%s\n%s\n", what, sim::pool::report().c_str(),
                 sim::process::report().c_str());
    std::abort();
}

std::string FdoPath() {
    return std::string(linkclient::kDeviceHardwareId) + "\\" + std::to_string(kPort);
}

std::string ChildPath() {
    for (const sim::pnp::Device& d : sim::pnp::devices())
        if (d.parent == FdoPath())
            return d.instancePath;
    return {};
}

// The simulated PC of the run: one machine, the drivers, the device on port 1.
struct World {
    std::unique_ptr<vdev::VeskaDevice> model; // before the machine: the bus may touch it until unplugged
    std::unique_ptr<sim::Machine> machine;
    PDEVICE_OBJECT pdo = nullptr;
    std::uint8_t* pages = nullptr; // one mapped page followed by an unmapped one

    World() = default;
    World(World&&) = default;
    // The device leaves before the machine shuts down.
    ~World() {
        if (model != nullptr) {
            pull();
            gone();
        }
        machine.reset();
    }

    void plug() {
        model = std::make_unique<vdev::VeskaDevice>();
        model->setLoopback(0);
        pdo = sim::usb::plug(*model, kPort);
        if (pdo == nullptr)
            Fail("the device cannot be plugged");
        sim::pnp::reportDevice(pdo, {linkclient::kDeviceHardwareId}, std::to_string(kPort));
        sim::pnp::waitIdle();
    }
    // The bus loses the device (its transfers fail from now on); Plug and Play hears of it in gone().
    void pull() {
        model->unplug();
        sim::usb::unplug(kPort);
    }
    // Plug and Play removes the device's tree (once the clients have closed their handles).
    void gone() {
        sim::pnp::reportDeviceGone(pdo);
        sim::pnp::waitIdle();
        sim::usb::unplug(kPort); // the bus deletes the removed physical device object
        model.reset();
        pdo = nullptr;
    }
    PDEVICE_OBJECT fdo() const {
        auto node = sim::pnp::device(FdoPath());
        return node && node->pdo != nullptr ? node->pdo->AttachedDevice : nullptr;
    }
    UsbFdoExtension* extension() const {
        PDEVICE_OBJECT device = fdo();
        return device != nullptr ? FdoExtension(device) : nullptr;
    }
    bool started() const {
        auto node = sim::pnp::device(FdoPath());
        return node && node->state == sim::pnp::State::Started && extension() != nullptr &&
               extension()->deviceCore != nullptr;
    }
};

World& TheWorld() {
    static World world = [] {
        World w;
        w.machine = std::make_unique<sim::Machine>();
        sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
        linkclient::registerDrivers();
        w.plug();
        w.pages = static_cast<std::uint8_t*>(
            mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        munmap(w.pages + 4096, 4096);
        return w;
    }();
    return world;
}

std::uint64_t U64(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// One sending process and what it owns during an input. Each is touched by one thread at a time.
struct Sender {
    PEPROCESS process = nullptr;
    HANDLE device = nullptr;
    HANDLE event = nullptr;
    alignas(8) std::uint8_t scratch[512]; // its own memory for configuration records and pointers
    alignas(8) std::uint8_t buffer[kBufferBytes];
    void* lastBlock = nullptr;
};

// Replaces an address field by one of the interesting kinds, chosen by its low bits.
std::uint64_t SteerAddress(std::uint64_t raw, Sender& s, World& w) {
    switch (raw & 7) {
    case 0:
        return 0;
    case 1:
        return U64(w.extension()); // kernel memory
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
        return U64(s.device); // not an event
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

// One block from its sender: decoded, steered and sent with the lengths and code it chose.
void Send(const std::uint8_t* block, Sender& s, World& w) {
    const std::uint8_t control = block[0];
    DeviceRequest r;
    std::memcpy(&r, block + 2, sizeof r);
    r.group = r.group % 5; // mostly valid groups, and one that is not
    r.command = r.command % 24;
    Steer(r, s, w);
    const std::uint32_t code = (control & 4) != 0 ? kOtherCodes[(control >> 5) & 3] : IOCTL_DEVICE_REQUEST;
    std::memset(s.buffer, 0, sizeof s.buffer);
    std::memcpy(s.buffer, &r, sizeof r);
    std::uint32_t returned = 0;
    sim::process::deviceIoControl(s.process, s.device, code, s.buffer, kLengths[block[1] >> 4], s.buffer,
                                  kLengths[block[1] & 15], &returned);
    // A sample block mapped into the sender's memory: later blocks may point into it.
    const std::uint64_t variable = RequestU64(r, REQ_AT_POINTER_VARIABLE);
    if (r.group == REQ_GROUP_STREAM && r.command == REQ_MAP_SAMPLE_MEMORY && variable >= U64(s.scratch) &&
        variable + sizeof(void*) <= U64(s.scratch) + sizeof s.scratch) {
        void* mapped;
        std::memcpy(&mapped, reinterpret_cast<void*>(variable), sizeof mapped);
        if (mapped != nullptr && sim::process::viewOwner(mapped) == s.process)
            s.lastBlock = mapped;
    }
}

// Blocks [from, to) of the input: in turns on this thread, or each sender's on a thread of its process
// while this thread moves the clock.
void RunBlocks(const std::uint8_t* blocks, std::size_t from, std::size_t to, bool atOnce, Sender* senders,
               World& w) {
    auto senderOf = [](const std::uint8_t* block) {
        return std::min<std::size_t>(block[0] & 3, kSenders - 1);
    };
    if (!atOnce) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint8_t* block = blocks + i * kBlock;
            Send(block, senders[senderOf(block)], w);
            constexpr std::uint64_t steps[4] = {0, 1, 5, 20};
            if (const std::uint64_t ms = steps[(block[0] >> 3) & 3])
                sim::clock::advance(ms); // the completions run over what is registered
        }
        return;
    }
    std::atomic<std::size_t> running{kSenders};
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kSenders; ++k) {
        threads.push_back(sim::process::startThread(senders[k].process, [&, k] {
            for (std::size_t i = from; i < to; ++i)
                if (senderOf(blocks + i * kBlock) == k)
                    Send(blocks + i * kBlock, senders[k], w);
            running--;
        }));
    }
    while (running.load() != 0) {
        sim::clock::advance(1);
        std::this_thread::yield();
    }
    for (std::thread& t : threads)
        t.join();
}

// What every input must leave behind once its processes have exited: nothing of theirs.
void CheckAfterExit(World& w) {
    if (sim::process::live().views != 0)
        Fail("views left after the clients exited");
    if (sim::process::live().handles != 0)
        Fail("handles left after the clients exited");
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag == "Zel2" || usage.tag == "Mdl ")
            Fail("sample memory or descriptors left after the clients exited");
    if (!w.started())
        Fail("the device did not come back");
    const DeviceCore* core = w.extension()->deviceCore;
    const StreamEngine* engine = core->engine;
    if (engine->channelMask[ASIO][0] != 0 || engine->channelMask[ASIO][1] != 0)
        Fail("ASIO channels left open");
    for (const auto& direction : engine->clientBuffers[ASIO])
        for (const auto& channel : direction)
            for (const ClientBuffer& half : channel)
                if (half.address != nullptr)
                    Fail("client buffer left registered");
    if (core->panelMdl != nullptr || core->asioMdl != nullptr || core->asioChannelOwner != nullptr)
        Fail("status view or channel owner left");
    for (PEPROCESS owner : core->eventOwners)
        if (owner != nullptr)
            Fail("an event held for a process that is gone");
    if (engine->bufferSize < 32 || engine->bufferSize > 1024 || engine->bufferCount < 2 ||
        engine->bufferCount > 10)
        Fail("engine settings out of range");
    if (engine->status->bufferSize != engine->bufferSize || engine->status->sampleRate != engine->sampleRate)
        Fail("status block disagrees with the engine");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = TheWorld();
    if (size < kHeader)
        return 0;
    const auto event = static_cast<Event>(std::min<unsigned>(data[0] & 7, kPoolFailure));
    const bool atOnce = (data[0] & 8) != 0;
    const std::size_t blocks = std::min((size - kHeader) / kBlock, kMaxBlocks);
    const std::size_t eventAt = std::min<std::size_t>(data[0] >> 4, blocks);
    const std::uint8_t* block = data + kHeader;

    Sender senders[kSenders];
    const char* names[kSenders] = {"panel", "host", "other host"};
    for (std::size_t k = 0; k < kSenders; ++k) {
        senders[k].process = sim::process::create(names[k]);
        sim::process::openDevice(senders[k].process, w.fdo(), &senders[k].device);
        senders[k].event = sim::process::createEvent(senders[k].process, false, false, EVENT_ALL_ACCESS);
    }

    RunBlocks(block, 0, eventAt, atOnce, senders, w);
    bool pulled = false, asleep = false, stopPending = false, stopped = false;
    switch (event) {
    case kUnplug:
        w.pull();
        pulled = true;
        break;
    case kSleep:
        asleep = NT_SUCCESS(sim::power::sleep(PowerSystemSleeping3));
        break;
    case kQueryStop: // refused while the child's driver holds the kernel link
        stopPending = NT_SUCCESS(sim::pnp::queryStop(FdoPath()));
        break;
    case kStop:
        if (const std::string child = ChildPath(); !child.empty())
            sim::pnp::remove(child);
        stopped = NT_SUCCESS(sim::pnp::queryStop(FdoPath())) && NT_SUCCESS(sim::pnp::stop(FdoPath()));
        break;
    case kPoolFailure:
        if (data[1] != 0)
            sim::pool::failNthAllocation(data[1]);
        break;
    case kNothing:
        break;
    }
    RunBlocks(block, eventAt, blocks, atOnce, senders, w);
    sim::pool::clearFaults();

    // The clients end; the device comes back as it was.
    if (asleep)
        sim::power::resume();
    if (stopPending)
        sim::pnp::cancelStop(FdoPath());
    for (Sender& s : senders)
        sim::process::exitProcess(s.process);
    if (pulled || stopped || !w.started()) {
        // A device the input took apart, or one a failed allocation may have left half started, is
        // replaced by a fresh one.
        if (!pulled)
            w.pull();
        w.gone();
        w.plug();
    }
    sim::clock::advance(2);
    CheckAfterExit(w);
    return 0;
}
