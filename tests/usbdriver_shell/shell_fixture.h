// The fixture of usbdriver's shell tests: a booted machine whose Plug and Play manager serves
// usbdriver's image for the VESKA-2 and the kernel-link client's image for its child, simulated
// VESKA-2 devices plugged into root hub ports, and helpers that reach the driver's records through the
// device objects. TearDown unplugs what is still plugged; the machine fixture then checks that no pool,
// handle or verifier report is left.
#pragma once

#include "tests/support/machine_test.h"

#include "device/veska_device.h"
#include "platform/kernel/io.h"
#include "platform/sim/pnp.h"
#include "rig/link_client/link_client.h"
#include "usbdriver/child_pdo.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/fdo_extension.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shelltest {

std::string FdoPath(unsigned port = 1);
inline const std::string kChildPath = "ORVANTIS\\VESKA-2_01\\0001";
std::string ChildPath(unsigned port = 1); // the first child keeps kChildPath; later ones get "&2"...

class ShellTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a VESKA-2 into the port and lets Plug and Play start it (and its child with the client). The
    // bus reports deviceStates (indexed by system state) in the device's capabilities; empty: none.
    void plug(unsigned port = 1, const std::vector<DEVICE_POWER_STATE>& deviceStates = {});
    // Unplugs it: surprise removal, then removal once nothing holds the stacks.
    void unplug(unsigned port = 1);
    // Pulls the device out without waiting for what still holds its stacks (their removal follows
    // once the holders let go); the device model stays until TearDown.
    void pullPlug(unsigned port = 1);
    vdev::VeskaDevice& device(unsigned port = 1) { return *devices_[port]; }

    static PDEVICE_OBJECT Top(const std::string& instancePath);
    static PDEVICE_OBJECT Pdo(const std::string& instancePath);
    // usbdriver's function device of the port and its extension; the child device and its extension.
    static PDEVICE_OBJECT Fdo(unsigned port = 1);
    static UsbFdoExtension* Ext(unsigned port = 1);
    static ChildPdoExtension* ChildExt(const std::string& childPath = kChildPath);
    static sim::pnp::State State(const std::string& instancePath);

    // Outstanding pool blocks of a tag.
    static std::uint64_t PoolBlocks(const std::string& tag);
    // Outstanding blocks under the tags of usbdriver and the link client ("Zel*", "Ze11", "Ze22", "LnkC").
    static std::uint64_t DriverPoolBlocks();

    // Moves the test clock on by ms (the streams run one frame per millisecond).
    static void Run(std::uint64_t ms);

private:
    std::unique_ptr<vdev::VeskaDevice> devices_[5];
    PDEVICE_OBJECT pdos_[5] = {};
    bool pulled_[5] = {};
};

// A user process with a handle on a device: a surprise-removed stack is removed only once its handles
// are closed.
class DeviceHandle {
public:
    DeviceHandle(PDEVICE_OBJECT device, const std::string& processName);
    ~DeviceHandle() { close(); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    // Ends the process (cleanup and close reach the driver) and waits for what follows.
    void close();
    PEPROCESS process() const { return process_; }
    HANDLE handle() const { return handle_; }

private:
    PEPROCESS process_;
    HANDLE handle_ = nullptr;
};

// One Plug and Play request with its parameters set by `setup`, sent to device (the top of a stack or a
// device inside one) and waited for; answers the status and the information.
struct PnpAnswer {
    NTSTATUS status;
    ULONG_PTR information;
};
template <class Setup>
PnpAnswer SendPnp(PDEVICE_OBJECT device, UCHAR minor, Setup setup, NTSTATUS initial = STATUS_NOT_SUPPORTED);
PnpAnswer SendPnpIrp(PDEVICE_OBJECT device, UCHAR minor, void (*setup)(PIO_STACK_LOCATION, void*),
                     void* context, NTSTATUS initial);

template <class Setup>
PnpAnswer SendPnp(PDEVICE_OBJECT device, UCHAR minor, Setup setup, NTSTATUS initial) {
    return SendPnpIrp(
        device, minor, [](PIO_STACK_LOCATION s, void* c) { (*static_cast<Setup*>(c))(s); }, &setup, initial);
}

// A request of another major function to device, waited for.
NTSTATUS SendMajor(PDEVICE_OBJECT device, UCHAR major);

} // namespace shelltest
