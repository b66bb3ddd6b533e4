// sim::usb: the simulated host controller's control API (see usb.h), over platform/usb's bus state.
#include "platform/sim/usb.h"

#include "common/hid_report.h"
#include "platform/usb/internal/host_controller.h"

namespace sim::usb {

namespace {

using platform::usb::Bus;
using platform::usb::HostController;
using platform::usb::PluggedDevice;
using platform::usb::UsbDevice;

// Runs f on the device of the port with the bus lock held; fallback when nothing is plugged there.
template <typename F, typename R>
R WithDevice(unsigned port, R fallback, F f) {
    // The lock stays held for the whole of f, and std::mutex is not recursive, so f must not call
    // another function here that takes the bus lock. The result is returned by value, which lets
    // callers use it after the lock is released.
    HostController& bus = Bus();
    std::lock_guard<std::mutex> guard(bus.lock);
    UsbDevice* dev = PluggedDevice(bus, port);
    return dev != nullptr ? f(*dev) : fallback;
}

// Chosen when the call passes no fallback. With nothing plugged into the port, f is not run and
// the caller is not told.
template <typename F>
void WithDevice(unsigned port, F f) {
    HostController& bus = Bus();
    std::lock_guard<std::mutex> guard(bus.lock);
    if (UsbDevice* dev = PluggedDevice(bus, port))
        f(*dev);
}

// Call it with the bus lock held, and don't keep the pointer once the lock is released: closing
// the pipe destroys the object. The whole address is compared, direction bit included, so 0x81
// does not match a pipe on 0x01.
const platform::usb::Pipe* PipeOf(const UsbDevice& dev, std::uint8_t endpoint) {
    for (const auto& [value, pipe] : dev.pipes)
        if (pipe->endpoint == endpoint)
            return pipe.get();
    return nullptr;
}

} // namespace

PDEVICE_OBJECT plug(UsbDeviceModel& device, unsigned port) {
    return platform::usb::PlugDevice(device, port);
}

PDEVICE_OBJECT physicalDevice(unsigned port) {
    // The fallback is spelled PDEVICE_OBJECT{nullptr} because R is deduced from it; a bare nullptr
    // would make R std::nullptr_t.
    return WithDevice(port, PDEVICE_OBJECT{nullptr}, [](UsbDevice& d) { return d.pdo; });
}

void unplug(unsigned port) {
    platform::usb::UnplugDevice(port);
}

std::uint64_t currentFrame() {
    HostController& bus = Bus();
    std::lock_guard<std::mutex> guard(bus.lock);
    return bus.lastFrame;
}

void injectIsoFault(std::uint8_t endpoint, const IsoFault& fault, unsigned port) {
    // Faults are kept on the device by endpoint address, not on a pipe, so one can be queued
    // before the endpoint's pipe is open.
    WithDevice(port, [&](UsbDevice& d) { d.isoFaults[endpoint].push_back(fault); });
}

void failNextControl(std::uint16_t urbFunction, const ControlFault& fault, unsigned port) {
    WithDevice(port, [&](UsbDevice& d) { d.controlFaults[urbFunction].push_back(fault); });
}

void setAsyncControl(bool async, unsigned port) {
    WithDevice(port, [&](UsbDevice& d) { d.asyncControl = async; });
}

void failIsoInline(unsigned count, unsigned port) {
    // Replaces the remaining count instead of adding to it: a call with 3 followed by a call with
    // 1 leaves 1.
    WithDevice(port, [&](UsbDevice& d) { d.isoInlineFailures = count; });
}

void setDeviceStates(const std::vector<DEVICE_POWER_STATE>& states, unsigned port) {
    WithDevice(port, [&](UsbDevice& d) { d.deviceStates = states; });
}

void clearFaults(unsigned port) {
    // Drops the queued faults only. The asynchronous mode, the inline failure count and the
    // device-state table are separate settings and stay as they are.
    WithDevice(port, [](UsbDevice& d) {
        d.isoFaults.clear();
        d.controlFaults.clear();
    });
}

std::vector<ControlRecord> controlLog(unsigned port) {
    return WithDevice(port, std::vector<ControlRecord>{}, [](UsbDevice& d) { return d.controlLog; });
}

void clearControlLog(unsigned port) {
    WithDevice(port, [](UsbDevice& d) { d.controlLog.clear(); });
}

int configurationValue(unsigned port) {
    // An empty port answers 0, the same as a device that is plugged but unconfigured.
    return WithDevice(port, 0, [](UsbDevice& d) { return static_cast<int>(d.configurationValue); });
}

int alternateSetting(std::uint8_t interfaceNumber, unsigned port) {
    return WithDevice(port, -1, [interfaceNumber](UsbDevice& d) {
        auto it = d.interfaces.find(interfaceNumber);
        return it == d.interfaces.end() ? -1 : static_cast<int>(it->second.alternate);
    });
}

std::vector<PipeView> pipes(unsigned port) {
    return WithDevice(port, std::vector<PipeView>{}, [](UsbDevice& d) {
        std::vector<PipeView> out;
        for (const auto& [value, p] : d.pipes)
            out.push_back(
                {p->endpoint, p->interfaceNumber, p->alternateSetting, p->handle, p->maximumPacketSize});
        return out;
    });
}

std::vector<OutputReport> outputReports(unsigned port) {
    // Copies the records under the lock and decodes them after it is released, so the decoding
    // does not hold up the bus.
    const std::vector<platform::usb::OutputReportRecord> records = WithDevice(
        port, std::vector<platform::usb::OutputReportRecord>{}, [](UsbDevice& d) { return d.outputReports; });
    std::vector<OutputReport> out;
    for (const platform::usb::OutputReportRecord& r : records) {
        OutputReport o{r.timeUs, r.frame, r.interfaceNumber, r.report, r.delivered, false, false, 0, 0};
        const std::vector<std::uint8_t>& b = o.report;
        // The command byte is the furthest one read by fixed offset, so this one check covers the
        // others. With the command at offset 22, a 22-byte report keeps the false and 0 defaults
        // and a 23-byte one is decoded.
        if (b.size() > hidreg::kCommandAt) {
            using namespace hidreg;
            o.reg = b[kRegisterAt];
            o.value = b[kPayloadAt];
            // For example 00 12 34 05 00 01 7F, with 80 at offset 22, is a register write with reg
            // 0x05 and value 0x7F.
            o.registerWrite = b[kReportIdAt] == 0 && b[kMagic0At] == kMagic0 && b[kMagic1At] == kMagic1 &&
                              b[kReservedAt] == 0 && b[kLengthAt] == 1 && b[kCommandAt] == kCommandWrite;
            o.onlyThoseBytes = true;
            // Looks only at bytes after the value and skips the command byte. A stray non-zero
            // byte at offset 10 clears onlyThoseBytes but leaves registerWrite alone.
            for (std::size_t i = kPayloadAt + 1; i < b.size(); ++i)
                o.onlyThoseBytes = o.onlyThoseBytes && (i == kCommandAt || b[i] == 0);
        }
        out.push_back(std::move(o));
    }
    return out;
}

void clearOutputReports(unsigned port) {
    WithDevice(port, [](UsbDevice& d) { d.outputReports.clear(); });
}

std::size_t queueDepth(std::uint8_t endpoint, unsigned port) {
    return WithDevice(port, std::size_t{0}, [endpoint](UsbDevice& d) {
        const platform::usb::Pipe* p = PipeOf(d, endpoint);
        return p != nullptr ? p->queue.size() : std::size_t{0};
    });
}

std::vector<PIRP> inFlightIrps(std::uint8_t endpoint, unsigned port) {
    // A snapshot: an IRP in the list may complete as soon as the lock is released.
    return WithDevice(port, std::vector<PIRP>{}, [endpoint](UsbDevice& d) {
        std::vector<PIRP> out;
        if (const platform::usb::Pipe* p = PipeOf(d, endpoint))
            for (const platform::usb::QueuedUrb& r : p->queue)
                out.push_back(r.irp);
        return out;
    });
}

IsoCounters isoCounters(std::uint8_t endpoint, unsigned port) {
    return WithDevice(port, IsoCounters{}, [endpoint](UsbDevice& d) {
        auto it = d.counters.find(endpoint);
        return it == d.counters.end() ? IsoCounters{} : it->second;
    });
}

bool startCapture(const std::string& path) {
    HostController& bus = Bus();
    // The capture belongs to the whole bus, not to a port, and is opened and closed under the bus
    // lock.
    std::lock_guard<std::mutex> guard(bus.lock);
    return bus.capture.open(path);
}

void stopCapture() {
    HostController& bus = Bus();
    std::lock_guard<std::mutex> guard(bus.lock);
    bus.capture.close();
}

} // namespace sim::usb
