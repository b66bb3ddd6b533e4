// The simulated PC the rig runs: one machine with its registry kept in the output folder, the driver
// services of the suite, the root hub with up to two VESKA-2 devices, and the bus capture. Plugging a
// device reports it to the Plug and Play manager, which loads usbdriver, starts it, enumerates its
// child and loads the child's driver: wdmdriver, or the bare kernel-link client in its place. Everything
// runs on the rig's thread; calls that wait for the machine run on a thread of the rig's session process
// while the clock moves as they need (MachineTime::whileRunning).
#pragma once

#include "device/veska_device.h"
#include "platform/kernel/io.h"
#include "platform/sim/machine.h"
#include "rig/machine_time.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rig {

// The driver the PC has installed for usbdriver's child.
enum class ChildDriver { Wdm, LinkClient };

struct PluggedDevice {
    unsigned port = 0;
    std::unique_ptr<vdev::VeskaDevice> model;
    PDEVICE_OBJECT pdo = nullptr;
    std::string instancePath; // of the USB device
    bool plugged = false;
    std::uint64_t attachFrame = 0; // the bus frame that is the device's own frame 0
};

class SimulatedPc {
public:
    // Names the registry file <outputDir>/registry.txt, boots the machine, registers the services and,
    // when pcapPath is not empty, starts the bus capture.
    SimulatedPc(MachineTime& time, const std::string& outputDir, const std::string& pcapPath, bool verbose,
                ChildDriver childDriver);
    // Unplugs what is still plugged and shuts the machine down.
    ~SimulatedPc();
    SimulatedPc(const SimulatedPc&) = delete;
    SimulatedPc& operator=(const SimulatedPc&) = delete;

    const std::string& registryFile() const { return registryFile_; }
    ChildDriver childDriver() const { return childDriver_; }
    // The service name of the child's driver.
    std::string childService() const;
    bool capturing() const { return capturing_; }

    // Plugs a new VESKA-2 (with its analog loop-back) into the port and waits until Plug and Play is
    // done with it. Null when the port is taken.
    PluggedDevice* plug(unsigned port, const std::function<void()>& eachMs = {});
    // The two halves of plug(): onto the bus (the bus makes its physical device object), then reported
    // to Plug and Play (drivers load and start).
    PluggedDevice* attach(unsigned port);
    // eachMs: as MachineTime::whileRunning.
    void announce(PluggedDevice* device, const std::function<void()>& eachMs = {});
    PluggedDevice* device(unsigned port);
    // Surprise removal: the device leaves the bus (its transfers fail from now on), Plug and Play
    // surprise-removes its tree, clientsClose runs (the user clients, which still hold their files,
    // see their requests fail and close them), then Plug and Play removes the tree.
    void unplug(unsigned port, const std::function<void()>& clientsClose = {});
    void unplugAll();

    // System sleep (S3) and resume.
    NTSTATUS sleep();
    NTSTATUS resume();

    // The child device's instance path ("" when there is none) and the device the control interface
    // of usbdriver's function device opens (null when not enabled).
    std::string childPath(unsigned port) const;
    PDEVICE_OBJECT controlDevice(unsigned port) const;

    // Stops the bus capture (the file is complete afterwards).
    void stopCapture();

private:
    MachineTime& time_;
    std::string registryFile_;
    ChildDriver childDriver_;
    bool capturing_ = false;
    // Declared before the machine: the device models outlive it.
    std::vector<std::unique_ptr<PluggedDevice>> devices_;
    std::optional<sim::Machine> machine_;
    PEPROCESS session_ = nullptr; // runs the calls that wait for the machine (MachineTime::whileRunning)
};

} // namespace rig
