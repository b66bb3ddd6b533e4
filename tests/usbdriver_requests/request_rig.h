// usbdriver's function device on one simulated VESKA-2, as far as the device requests need it: the
// device plugged into the simulated bus, a driver object whose create, close, device control and
// cleanup routines are the driver's (create and close only count), the function device with its
// extension attached on the device's physical device object, and a device core created on it (the
// started state). Clients are simulated processes that open the device and send DeviceRequest blocks.
// The rig tears everything down (teardown of the core, then the devices) before the machine goes.
#pragma once

#include "common/device_request.h"
#include "device/veska_device.h"
#include "platform/kernel/io.h"
#include "tests/support/urb_filter.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/fdo_extension.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veska::test {

struct RequestRigOptions {
    vdev::DeviceOptions device;
    unsigned port = 1;
    bool filter = false; // a UrbFilter between the function device and the bus
};

class RequestRig {
public:
    explicit RequestRig(const RequestRigOptions& options = {});
    ~RequestRig();
    RequestRig(const RequestRig&) = delete;
    RequestRig& operator=(const RequestRig&) = delete;

    vdev::VeskaDevice& device() { return *device_; }
    PDEVICE_OBJECT fdo() const { return fdo_; }
    UsbFdoExtension* extension() const { return static_cast<UsbFdoExtension*>(fdo_->DeviceExtension); }
    DeviceCore* core() const { return extension()->deviceCore; }
    StreamEngine* engine() const { return core()->engine; }
    DeviceStatusBlock* status() const { return core()->statusBlock; }

    UrbFilter& filter() { return *filter_; }
    unsigned port() const { return port_; }

    // Shuts the device core down and frees it (what a stop or a removal does), once.
    void teardownCore();
    // Shuts the device core down and retires it, keeping the records as idle shells (what a teardown
    // does while the kernel link is held); the rig frees them at its end.
    void retireCore();

    std::string configKey() const;
    std::vector<std::uint8_t> storedConfig() const; // empty when there is none
    void storeConfig(const std::vector<std::uint8_t>& bytes) const;

private:
    std::unique_ptr<vdev::VeskaDevice> device_;
    unsigned port_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<UrbFilter> filter_;
    DeviceCore* retired_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

// A user process with a handle to the rig's function device.
class Client {
public:
    Client(RequestRig& rig, const std::string& name);
    ~Client(); // exits the process (cleanup and close reach the driver) unless exited already

    PEPROCESS process() const { return process_; }
    HANDLE handle() const { return handle_; }
    // Opens another rig's device in this process too; use() sends the following requests on it.
    HANDLE open(RequestRig& rig);
    void use(HANDLE handle) { handle_ = handle; }

    // Sends the block as input and output of IOCTL_DEVICE_REQUEST from this process.
    NTSTATUS send(DeviceRequest& request, std::uint32_t inLength = DEVICE_REQUEST_SIZE,
                  std::uint32_t outLength = DEVICE_REQUEST_SIZE, std::uint32_t code = 0);
    // Closes the device handle (cleanup in this process's context).
    void closeDevice();
    void exit();

private:
    PEPROCESS process_ = nullptr;
    HANDLE handle_ = nullptr;
};

// A zeroed block with its header.
DeviceRequest Request(std::uint32_t group, std::uint32_t command);
inline std::uint64_t U64(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Request helpers of the ASIO host and the panel.
struct StatusViewAnswer {
    NTSTATUS status;
    std::uint64_t address;
    std::uint64_t token;
};
StatusViewAnswer MapStatusView(Client& client, std::uint32_t group, std::uint32_t command, std::uint32_t op);
struct SampleMemoryAnswer {
    NTSTATUS status;
    void* address; // what the driver wrote into the pointer variable
};
SampleMemoryAnswer MapSampleMemory(Client& client, std::uint64_t key, std::uint32_t bytes);
NTSTATUS SetChannelBuffer(Client& client, std::uint32_t direction, std::uint32_t channel, std::uint32_t half,
                          const void* address, std::uint32_t stride, std::uint64_t key);
NTSTATUS StartStop(Client& client, std::uint32_t start, std::uint32_t outputBits, std::uint32_t inputBits);

} // namespace veska::test
