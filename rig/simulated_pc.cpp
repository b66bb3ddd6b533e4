// The rig's simulated PC (see simulated_pc.h).
#include "rig/simulated_pc.h"

#include "common/control_interface.h"
#include "platform/sim/kernel_log.h"
#include "platform/sim/pnp.h"
#include "platform/sim/power.h"
#include "platform/sim/process.h"
#include "platform/sim/registry.h"
#include "platform/sim/usb.h"
#include "rig/asio_host/driver_install.h"
#include "rig/link_client/link_client.h"
#include "rig/wdm_install.h"

#include <cstring>

namespace rig {

SimulatedPc::SimulatedPc(MachineTime& time, const std::string& outputDir, const std::string& pcapPath,
                         bool verbose, ChildDriver childDriver)
    : time_(time), registryFile_(outputDir + "/registry.txt"), childDriver_(childDriver) {
    sim::registry::setFile(registryFile_);
    sim::MachineConfig config;
    config.clock = time.realtime() ? sim::ClockMode::Realtime : sim::ClockMode::Test;
    machine_.emplace(config);
    session_ = sim::process::create("veska-rig session");
    time_.setSession(session_);
    sim::kernel_log::setEcho(verbose);
    if (childDriver == ChildDriver::Wdm)
        RegisterWdmDriver();
    else
        linkclient::registerDrivers();
    // The suite as installed on the PC: the ASIO driver is registered for hosts to find.
    asiohost::InstallDriver();
    if (!pcapPath.empty())
        capturing_ = sim::usb::startCapture(pcapPath);
}

std::string SimulatedPc::childService() const {
    return childDriver_ == ChildDriver::Wdm ? kWdmService : linkclient::kServiceName;
}

SimulatedPc::~SimulatedPc() {
    unplugAll();
    stopCapture();
    if (session_ != nullptr && !sim::process::exited(session_))
        sim::process::exitProcess(session_);
    time_.setSession(nullptr);
    // With every device gone nothing waits for machine time any more.
    machine_.reset();
    sim::kernel_log::setEcho(false);
}

PluggedDevice* SimulatedPc::plug(unsigned port, const std::function<void()>& eachMs) {
    PluggedDevice* d = attach(port);
    if (d != nullptr)
        announce(d, eachMs);
    return d;
}

PluggedDevice* SimulatedPc::attach(unsigned port) {
    if (device(port) != nullptr)
        return nullptr;
    auto d = std::make_unique<PluggedDevice>();
    d->port = port;
    // The rig streams for hours: the device counts what it plays and keeps no records of it.
    vdev::DeviceOptions options;
    options.keepRecords = false;
    d->model = std::make_unique<vdev::VeskaDevice>(options);
    d->model->setLoopback(0);
    d->pdo = sim::usb::plug(*d->model, port);
    if (d->pdo == nullptr)
        return nullptr;
    d->attachFrame = sim::usb::currentFrame() + 1; // the bus counts a device's frames from the next one
    d->plugged = true;
    d->instancePath = std::string(linkclient::kDeviceHardwareId) + "\\" + std::to_string(port);
    devices_.push_back(std::move(d));
    return devices_.back().get();
}

void SimulatedPc::announce(PluggedDevice* d, const std::function<void()>& eachMs) {
    time_.whileRunning(
        [&] { sim::pnp::reportDevice(d->pdo, {linkclient::kDeviceHardwareId}, std::to_string(d->port)); },
        eachMs);
}

PluggedDevice* SimulatedPc::device(unsigned port) {
    for (auto& d : devices_)
        if (d->port == port && d->plugged)
            return d.get();
    return nullptr;
}

void SimulatedPc::unplug(unsigned port, const std::function<void()>& clientsClose) {
    PluggedDevice* d = device(port);
    if (d == nullptr)
        return;
    d->model->unplug();
    sim::usb::unplug(port);
    // Plug and Play surprise-removes the stack at once and removes it once the clients, which still
    // hold their files, have seen their requests fail and closed them.
    time_.whileRunning([&] { sim::pnp::reportDeviceGone(d->pdo); });
    if (clientsClose)
        clientsClose();
    time_.whileRunning([] { sim::pnp::waitIdle(); });
    d->plugged = false;
    // The bus deletes a removed physical device object at the next plug or unplug once nothing is
    // attached to it: unplugging the now empty port is that moment.
    sim::usb::unplug(port);
}

void SimulatedPc::unplugAll() {
    for (auto& d : devices_)
        if (d->plugged)
            unplug(d->port);
}

NTSTATUS SimulatedPc::sleep() {
    NTSTATUS status = STATUS_SUCCESS;
    time_.whileRunning([&] { status = sim::power::sleep(PowerSystemSleeping3); });
    return status;
}

NTSTATUS SimulatedPc::resume() {
    NTSTATUS status = STATUS_SUCCESS;
    time_.whileRunning([&] { status = sim::power::resume(); });
    return status;
}

std::string SimulatedPc::childPath(unsigned port) const {
    for (const auto& d : devices_) {
        if (d->port != port || !d->plugged)
            continue;
        for (const sim::pnp::Device& node : sim::pnp::devices())
            if (node.parent == d->instancePath)
                return node.instancePath;
    }
    return {};
}

PDEVICE_OBJECT SimulatedPc::controlDevice(unsigned port) const {
    for (const auto& d : devices_) {
        if (d->port != port || !d->plugged)
            continue;
        for (const sim::pnp::Interface& i : sim::pnp::interfaces(&GUID_DEVINTERFACE_CONTROL, true))
            if (i.device != nullptr && sim::pnp::instancePathOf(i.device) == d->instancePath)
                return i.device;
    }
    return nullptr;
}

void SimulatedPc::stopCapture() {
    if (capturing_) {
        sim::usb::stopCapture();
        capturing_ = false;
    }
}

} // namespace rig
