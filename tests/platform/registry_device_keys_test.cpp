// The keys of a device: a physical device object's driver key is the same for the same instance after a
// stop and start (a new device object) and after a restart through the registry file; other instances
// get their own; a device without a device node has none.
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/io.h"
#include "platform/sim/registry.h"
#include "tests/support/machine_test.h"

#include <unistd.h>

#include <cstdio>

namespace veska::test {
namespace {

// Opens device registry keys as a driver does, through IoOpenDeviceRegistryKey, and compares them
// with what the simulator reports. The instance string given to a device's node decides which key
// it gets, so a test can delete a device object, create another with the same string and expect
// the old value. The fixture keeps the registry in a file of its own, which carries values from
// one machine to the next. It also loads the bus driver that owns the devices and deletes those
// still listed at the end.
constexpr const char* kInstance = "USB\\VID_2B4F&PID_0210\\5&1234&0&1";
// The hardware profile flag only modifies a choice of key. It has to be combined with the driver
// or device flag and is refused alone.
constexpr ULONG kDriverProfile = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;

class DeviceKeysTest : public MachineTest {
protected:
    // Sets the registry file before the machine starts. The process id keeps parallel runs apart,
    // and removing a leftover file makes the keys start out empty.
    void SetUp() override {
        path_ = ::testing::TempDir() + "devkeys-" + std::to_string(::getpid()) + ".txt";
        std::remove(path_.c_str());
        sim::registry::setFile(path_);
        MachineTest::SetUp();
        driver_ = sim::io::loadDriver("bus");
    }
    // Undoes the setup in reverse: devices before the driver they belong to, the driver before the
    // machine. The file is removed last, once the machine is down.
    void TearDown() override {
        for (PDEVICE_OBJECT d : devices_)
            IoDeleteDevice(d);
        devices_.clear();
        if (driver_)
            sim::io::unloadDriver(driver_);
        MachineTest::TearDown();
        sim::registry::setFile("");
        std::remove(path_.c_str());
    }
    // Creates a device and lists it for deletion in TearDown. A null instance leaves it without a
    // device node, which is the case that has no keys.
    PDEVICE_OBJECT pdo(const char* instance) {
        PDEVICE_OBJECT d = sim::io::createDevice(driver_, 0, FILE_DEVICE_BUS_EXTENDER);
        if (instance)
            sim::io::assignDeviceNode(d, instance);
        devices_.push_back(d);
        return d;
    }
    void removePdo(PDEVICE_OBJECT d) {
        // Taken off the list first, or TearDown would delete the same device a second time.
        std::erase(devices_, d);
        IoDeleteDevice(d);
    }
    // What the driver does to save and load its configuration.
    NTSTATUS save(PDEVICE_OBJECT device, ULONG value) {
        HANDLE h = nullptr;
        NTSTATUS status = IoOpenDeviceRegistryKey(device, kDriverProfile, KEY_WRITE, &h);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"MixeVESKA-210");
            // Stores the four raw bytes of the ULONG. The handle is closed whether or not this
            // succeeds, and the caller gets the status of the step that failed.
            status = ZwSetValueKey(h, &name, 0, REG_BINARY, &value, sizeof value);
            ZwClose(h);
        }
        return status;
    }
    NTSTATUS load(PDEVICE_OBJECT device, ULONG* value) {
        HANDLE h = nullptr;
        NTSTATUS status = IoOpenDeviceRegistryKey(device, kDriverProfile, KEY_READ, &h);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"MixeVESKA-210");
            // Enough for a value written by save: a 20-byte header, 26 bytes of name (13 UTF-16
            // characters) and 4 bytes of data.
            UCHAR scratch[128];
            ULONG result = 0;
            status = ZwQueryValueKey(h, &name, KeyValueFullInformation, scratch, sizeof scratch, &result);
            if (NT_SUCCESS(status)) {
                auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(scratch);
                // The data follows the variable-length name, so its place comes from DataOffset.
                // On a failure *value keeps what it had.
                std::memcpy(value, scratch + full->DataOffset, sizeof *value);
            }
            ZwClose(h);
        }
        return status;
    }
    std::string path_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
};

TEST_F(DeviceKeysTest, DriverKeyFollowsTheInstance) {
    PDEVICE_OBJECT first = pdo(kInstance);
    EXPECT_EQ(sim::io::deviceKeyPath(first, kDriverProfile),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
              "CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
    ULONG value = 0;
    EXPECT_EQ(load(first, &value), STATUS_OBJECT_NAME_NOT_FOUND); // empty key at first
    EXPECT_EQ(save(first, 44100), STATUS_SUCCESS);

    // A second instance gets the next key.
    PDEVICE_OBJECT other = pdo("USB\\VID_2B4F&PID_0210\\5&1234&0&2");
    // The two instances differ only in their last digit, and that is enough to give them separate
    // keys.
    EXPECT_NE(sim::io::deviceKeyPath(other, kDriverProfile), sim::io::deviceKeyPath(first, kDriverProfile));
    EXPECT_EQ(load(other, &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(save(other, 96000), STATUS_SUCCESS);

    // Stop and start: a new device object for the same instance finds the value.
    removePdo(first);
    // Only the instance string links this device to the deleted one, so finding 44100 shows that
    // the key does not hang on the device object.
    PDEVICE_OBJECT again = pdo(kInstance);
    ASSERT_EQ(load(again, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 44100u);

    // The key of the current hardware profile is not the plain driver key, nor the device key.
    EXPECT_NE(sim::io::deviceKeyPath(again, PLUGPLAY_REGKEY_DRIVER),
              sim::io::deviceKeyPath(again, kDriverProfile));
    // The device key's path contains the instance itself, whereas the driver key's path ends in a
    // number under the class.
    EXPECT_EQ(sim::io::deviceKeyPath(again, PLUGPLAY_REGKEY_DEVICE),
              std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") + kInstance +
                  "\\Device Parameters");

    // Restart of the rig: the registry file brings the value back.
    for (PDEVICE_OBJECT d : devices_)
        IoDeleteDevice(d);
    // The devices are gone, and TearDown must not find them in the list again.
    devices_.clear();
    sim::io::unloadDriver(driver_);
    shutDownMachine();
    // Calls the base version on purpose: the fixture's own SetUp would remove the registry file
    // whose contents are being tested.
    MachineTest::SetUp();
    // Replaces the pointer to the unloaded driver, which the new devices and TearDown both use.
    driver_ = sim::io::loadDriver("bus");
    PDEVICE_OBJECT afterRestart = pdo(kInstance);
    ASSERT_EQ(load(afterRestart, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 44100u);
    PDEVICE_OBJECT otherAfter = pdo("USB\\VID_2B4F&PID_0210\\5&1234&0&2");
    ASSERT_EQ(load(otherAfter, &value), STATUS_SUCCESS);
    // Each instance gets back its own value, 96000 here and 44100 above, so the restart has not
    // mixed up their keys.
    EXPECT_EQ(value, 96000u);
}

TEST_F(DeviceKeysTest, TestsCanSeedAndInspectTheDriverKey) {
    PDEVICE_OBJECT device = pdo(kInstance);
    std::string key = sim::io::deviceKeyPath(device, kDriverProfile);
    // Written through the simulator and read back through the driver's calls, which shows that
    // both reach the same key.
    sim::registry::setBinary(key, "MixeVESKA-210", std::vector<std::uint8_t>(300, 1));
    HANDLE h = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(device, kDriverProfile, KEY_READ, &h), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"MixeVESKA-210");
    // 356 bytes in all. The header and name take 46, so the 300 bytes of data fit even with a
    // little padding before them.
    UCHAR scratch[276 + 80];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValueFullInformation, scratch, sizeof scratch, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(scratch)->DataLength, 300u);
    ZwClose(h);
    EXPECT_EQ(save(device, 48000), STATUS_SUCCESS);
    auto v = sim::registry::getValue(key, "MixeVESKA-210");
    ASSERT_TRUE(v.has_value());
    // Saving replaces the value as a whole: the 300 seeded bytes give way to the 4 of a ULONG.
    EXPECT_EQ(v->data.size(), 4u);
}

TEST_F(DeviceKeysTest, DevicesWithoutANodeOrBadFlagsAreRefused) {
    PDEVICE_OBJECT plain = pdo(nullptr);
    HANDLE h = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(plain, kDriverProfile, KEY_READ, &h), STATUS_INVALID_DEVICE_REQUEST);
    PDEVICE_OBJECT device = pdo(kInstance);
    // The profile flag alone does not say which key is meant.
    EXPECT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &h),
              STATUS_INVALID_PARAMETER);
    // The device and driver flags each name a different key, so only one of them may be given.
    EXPECT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h),
              STATUS_INVALID_PARAMETER);
    // None of the three refused opens wrote to the handle, so there is nothing to close.
    EXPECT_EQ(h, nullptr);
}

} // namespace
} // namespace veska::test
