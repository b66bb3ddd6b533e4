// The device record's teardown against what reaches it from outside while it runs: the kernel link's
// commands (the child's driver closes its streams while the device goes) and the engine's own rings.
#include "tests/usbdriver_requests/request_test.h"

#include "platform/sim/clock.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace veska::test {
namespace {

using namespace std::chrono_literals;

class TeardownTest : public RequestTest {
protected:
    RequestRigOptions rigOptions() const override {
        RequestRigOptions options;
        options.filter = true;
        return options;
    }
};

// A link command at passive level while the teardown closes the engine: it waits for the teardown and
// then finds a retired record, so it neither selects interfaces nor starts streams over what the close
// frees.
TEST_F(TeardownTest, ALinkCommandDuringTheCloseFindsTheRecordRetired) {
    DeviceCore* core = rig().core();
    StreamEngine* engine = rig().engine();
    rig().filter().arm(UrbFilter::Unconfigure); // the close stops inside its unconfigure request
    auto teardown = std::async(std::launch::async, [&] { rig().retireCore(); });
    for (int i = 0; i < 2000 && rig().filter().held() == nullptr; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(rig().filter().held(), nullptr);

    auto command = std::async(std::launch::async, [&] {
        UsbLinkParams open{};
        open.stream = {DIRECTION_PLAYBACK, 0, 0, 2};
        UsbLinkDispatch(core, LINK_START_STREAM, &open);
    });
    EXPECT_EQ(command.wait_for(200ms), std::future_status::timeout) << "the command ran beside the close";

    rig().filter().release(STATUS_SUCCESS);
    ASSERT_EQ(teardown.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(command.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(engine->status, nullptr);
    EXPECT_EQ(engine->inStream, nullptr);
    EXPECT_EQ(engine->outStream, nullptr);
    EXPECT_EQ(engine->channelMask[MME][DIRECTION_PLAYBACK], 0u);
    EXPECT_EQ(InTransfersQueued(), 0u);
    sim::clock::advance(20);
}

} // namespace
} // namespace veska::test
