// The dispatch of the device requests and the commands that only answer: the control code, the state
// of the function device and the block's size are checked before any handler; each command writes its
// own answer fields and no other byte of the block.
#include "tests/usbdriver_requests/request_rig.h"

#include "platform/kernel/privilege.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/remove_lock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace veska::test {
namespace {

class DispatchTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        rig_ = std::make_unique<RequestRig>();
        client_ = std::make_unique<Client>(*rig_, "panel");
    }
    void TearDown() override {
        client_.reset();
        rig_.reset();
        MachineTest::TearDown();
    }

    // A block whose command fields are all 0xA5, so that a write of the handler shows.
    static DeviceRequest Marked(std::uint32_t group, std::uint32_t command) {
        DeviceRequest r = Request(group, command);
        std::memset(r.fields, 0xA5, sizeof r.fields);
        return r;
    }

    std::unique_ptr<RequestRig> rig_;
    std::unique_ptr<Client> client_;
};

// Commands that answer fixed values or nothing: status, and every 32-bit field they write.
struct AnswerCase {
    std::uint32_t group;
    std::uint32_t command;
    NTSTATUS status;
    std::map<std::uint32_t, std::uint32_t> answers; // offset -> value; every other byte untouched
};

TEST_F(DispatchTest, CommandsAnswerTheirFieldsAndLeaveTheRestOfTheBlock) {
    const AnswerCase cases[] = {
        {1, 1, STATUS_SUCCESS, {{0x0C, 1}, {0x10, 0}}},
        {1, 4, STATUS_SUCCESS, {}},
        {1, 5, STATUS_SUCCESS, {}},
        {1, 6, STATUS_SUCCESS, {{0x2C, 2}, {0x30, 2}}},
        {1, 7, STATUS_SUCCESS, {{0x0C, 1}, {0x10, 0}}},
        {1, 8, STATUS_INVALID_PARAMETER, {}},
        {1, 10, STATUS_SUCCESS, {}},
        {1, 11, STATUS_SUCCESS, {{0x40, 0}}},
        {1, 12, STATUS_SUCCESS, {}},
        {1, 13, STATUS_SUCCESS, {}},
        {1, 14, STATUS_SUCCESS, {{0x20, 0}}},
        {1, 99, STATUS_INVALID_PARAMETER, {}},
        {2, 6, STATUS_INVALID_PARAMETER, {}},
        {2, 11, STATUS_SUCCESS, {{0x40, 0}}},
        {2, 12, STATUS_INVALID_PARAMETER, {}},
        {3, 5, STATUS_SUCCESS, {{0x28, 256}}},
        {3, 6, STATUS_SUCCESS, {}},
        {3, 10, STATUS_SUCCESS, {{0x50, 0}}},
        {3, 11, STATUS_INVALID_PARAMETER, {}},
        {3, 17, STATUS_SUCCESS, {}},
        {3, 18, STATUS_SUCCESS, {}},
        {3, 19, STATUS_SUCCESS, {}},
        {3, 20, STATUS_SUCCESS, {}},
        {3, 22, STATUS_INVALID_PARAMETER, {}},
        {0, 1, STATUS_INVALID_PARAMETER, {}},
        {4, 1, STATUS_INVALID_PARAMETER, {}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << "/" << c.command);
        DeviceRequest r = Marked(c.group, c.command);
        DeviceRequest expected = r;
        for (const auto& [offset, value] : c.answers)
            SetRequestU32(expected, offset, value);
        ASSERT_EQ(client_->send(r), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0);
        }
    }
    EXPECT_EQ(rig_->engine()->streaming, 0u);
}

TEST_F(DispatchTest, RefusesOtherCodesShortBlocksAndStatesBeforeAnyHandler) {
    DeviceRequest r = Marked(1, 1);
    const DeviceRequest sent = r;
    // Another control code; the block comes back as sent.
    EXPECT_EQ(client_->send(r, 128, 128, CTL_CODE(0x2A, 0xEEF, METHOD_BUFFERED, FILE_ANY_ACCESS)),
              STATUS_INVALID_DEVICE_REQUEST);
    // A block of 64 bytes, in or out.
    EXPECT_EQ(client_->send(r, 64, 128), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client_->send(r, 128, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&r, &sent, sizeof r), 0);

    // Not started.
    rig_->extension()->pnpState = FDO_STOP_PENDING;
    EXPECT_EQ(client_->send(r), STATUS_INVALID_DEVICE_REQUEST);
    rig_->extension()->pnpState = FDO_STARTED;
    EXPECT_EQ(client_->send(r), STATUS_SUCCESS);
}

TEST_F(DispatchTest, WithoutADeviceRecordEveryGroupIsRefused) {
    DeviceRequest r = Request(1, 1);
    EXPECT_EQ(DispatchDeviceRequest(nullptr, &r), STATUS_INVALID_PARAMETER);
}

TEST_F(DispatchTest, OnceRemovalBeganRequestsAreRefusedAndTheLockDrains) {
    RemoveLock& lock = rig_->extension()->removeLock;
    ASSERT_EQ(AcquireRemoveLock(&lock), STATUS_SUCCESS); // the removal's own hold
    ReleaseRemoveLockAndWait(&lock);
    DeviceRequest r = Request(1, 1);
    EXPECT_EQ(client_->send(r), STATUS_DELETE_PENDING);
    EXPECT_EQ(lock.count, 0);
    EXPECT_EQ(AcquireRemoveLock(&lock), STATUS_DELETE_PENDING);
}

TEST_F(DispatchTest, UnloadOfTheChildDriverNeedsTheLoadPrivilege) {
    DeviceRequest r = Request(1, 9);
    EXPECT_EQ(client_->send(r), STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(sim::process::unloadRequests().empty());
    sim::process::setPrivilege(client_->process(), SE_LOAD_DRIVER_PRIVILEGE, true);
    EXPECT_EQ(client_->send(r), STATUS_SUCCESS); // no such driver loaded: not reported
    ASSERT_EQ(sim::process::unloadRequests().size(), 1u);
    EXPECT_EQ(sim::process::unloadRequests()[0],
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VESKA-2_01");
}

} // namespace
} // namespace veska::test
