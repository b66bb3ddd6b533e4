/*
 * Brings a simulated machine and a user process up around a test, and wraps the Win32 calls the
 * tests repeat. Plugging keeps a device and its PDO in slots indexed by port, and unplugging
 * empties them again. Paths from the interface listing can be passed to File, whose handle then
 * serves CapsOf.
 */
#include "tests/platform_hid/hid_fixture.h"

#include "platform/sim/pnp.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"

namespace hidtest {

void HidTest::SetUp() {
    MachineTest::SetUp();
    sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
    linkclient::registerDrivers();
    process_ = sim::process::create("panel");
    current_.emplace(process_);
}

void HidTest::TearDown() {
    current_.reset();
    // The process ends before the ports are unplugged, because a removal completes only once its
    // handles are closed.
    sim::process::exitProcess(process_);
    for (unsigned port = 1; port < 5; ++port)
        unplug(port);
    sim::pnp::setImageDirectory("");
    MachineTest::TearDown();
}

vdev::VeskaDevice& HidTest::plug(unsigned port, const vdev::DeviceOptions& options) {
    devices_[port] = std::make_unique<vdev::VeskaDevice>(options);
    pdos_[port] = sim::usb::plug(*devices_[port], port);
    EXPECT_NE(pdos_[port], nullptr);
    // The port number doubles as the instance id, so port 1 yields a device path ending in "\1".
    sim::pnp::reportDevice(pdos_[port], {linkclient::kDeviceHardwareId}, std::to_string(port));
    sim::pnp::waitIdle(); // the HID function is enumerated after the device started
    return *devices_[port];
}

void HidTest::unplug(unsigned port) {
    // An empty slot returns early, so teardown can run over ports that a test never used or
    // already unplugged.
    if (devices_[port] == nullptr)
        return;
    devices_[port]->unplug();
    sim::usb::unplug(port);
    sim::pnp::reportDeviceGone(pdos_[port]);
    sim::pnp::waitIdle();
    sim::usb::unplug(port); // the bus lets the removed PDOs go
    // Destroyed last, since the bus was handed a reference to this object.
    devices_[port].reset();
    pdos_[port] = nullptr;
}

std::vector<std::u16string> HidTest::HidPaths() {
    std::vector<std::u16string> paths;
    GUID hid{};
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD required = 0;
        // With no buffer this call only reports the size needed, in bytes.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        // SetupDi expects the size of the fixed structure here, not that of the whole block with
        // its path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

File::File(const std::u16string& path, DWORD access, DWORD flags) {
    handle_ = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          flags, nullptr);
    // Read at once, before a later call can overwrite the thread's last error.
    error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

File::~File() {
    close();
}

void File::close() {
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    // Clearing the handle makes a second close, such as the destructor's, do nothing.
    handle_ = INVALID_HANDLE_VALUE;
}

std::optional<HIDP_CAPS> CapsOf(HANDLE file) {
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(file, &data))
        return std::nullopt;
    HIDP_CAPS caps{};
    // The status is kept so that the preparsed data is freed on failure too.
    const NTSTATUS status = HidP_GetCaps(data, &caps);
    HidD_FreePreparsedData(data);
    return status == HIDP_STATUS_SUCCESS ? std::optional<HIDP_CAPS>(caps) : std::nullopt;
}

} // namespace hidtest
