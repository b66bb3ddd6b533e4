// What the panel does where the driver or the machine's other devices let it down: another HID device
// that refuses to be examined does not hide the VESKA-2's, and a failed buffer-size query does not
// become the user's buffer size.
#include "tests/panel_app/panel_fixture.h"

#include "common/control_interface.h"
#include "common/device_request.h"
#include "common/hid_report.h"
#include "platform/sim/hid.h"
#include "tests/platform_win32/fake_control_device.h"

#include <atomic>
#include <cstring>

namespace paneltest {
namespace {

using PanelHidSearchTest = PanelTest;

TEST_F(PanelHidSearchTest, AnInterfaceThatRefusesTheQueryDoesNotHideTheDevice) {
    const struct {
        const char* what;
        sim::hid::Faults faults;
    } cases[] = {
        {"attributes refused", {.attributesFail = true}},
        {"query open refused", {.queryOpenFails = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another program's device, listed before the VESKA-2's.
        const std::string other = sim::hid::addDevice(sim::hid::VirtualDevice{0x1234, 0x0001});
        ASSERT_FALSE(other.empty());
        ASSERT_TRUE(sim::hid::setFaults(other, c.faults));
        plug();
        PEPROCESS p = startPanel();
        const std::vector<RegisterWrite> writes = takeRegisterWrites();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), (RegisterWrite{HID_REG_INIT, 0}));
        closePanel(p);
        unplug();
        ASSERT_TRUE(sim::hid::removeDevice(other));
    }
}

// A control interface of a test driver in usbdriver's place whose buffer-size query can be made to
// fail, as usbdriver's does once the device's removal has begun.
class PanelBufferSizeTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        devices_.emplace();
        devices_->add(GUID_DEVINTERFACE_CONTROL, [this](std::uint8_t* block, ULONG, ULONG, ULONG_PTR*) {
            auto* r = reinterpret_cast<DeviceRequest*>(block);
            if (r->group == REQ_GROUP_DEVICE && r->command == REQ_CHECK_INTERFACE) {
                SetRequestU32(*r, 0x0C, 1);
                SetRequestU32(*r, 0x10, 0);
            } else if (r->group == REQ_GROUP_SETTINGS && r->command == REQ_GET_BUFFER_SIZE) {
                if (refuse_)
                    return STATUS_DELETE_PENDING;
                SetRequestU32(*r, 0x28, 128);
            }
            return STATUS_SUCCESS;
        });
    }
    void TearDown() override {
        closeAllPanels();
        devices_.reset();
        PanelTest::TearDown();
    }

    std::optional<fakedev::Devices> devices_;
    std::atomic<bool> refuse_{false};
};

TEST_F(PanelBufferSizeTest, AFailedQueryKeepsTheBufferSizeTheDriverLastGave) {
    startPanel();
    advance(20); // the menu refresh asks every 10 ms
    post(WM_COMMAND, 0x100, 0);
    ASSERT_TRUE(storedSettings().has_value());
    EXPECT_EQ(storedSettings()->deviceConfig.bufferSize, 128u);

    refuse_ = true;
    advance(20);
    post(WM_COMMAND, 0x100, 0); // any command saves the settings
    EXPECT_EQ(storedSettings()->deviceConfig.bufferSize, 128u);
}

} // namespace
} // namespace paneltest
