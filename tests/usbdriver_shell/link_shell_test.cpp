// What the driver keeps for the holders of the kernel link and for the requests in flight when the
// device goes: the record shells after a surprise removal, the wait for device requests inside their
// handlers, and the settings thread that a teardown waits for.
#include "tests/usbdriver_shell/shell_fixture.h"

#include "common/control_interface.h"
#include "common/device_request.h"
#include "common/engine_view.h"

#include "platform/kernel/ke.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "usbdriver/fdo_pnp.h"

#include <chrono>
#include <thread>

namespace shelltest {
namespace {

using linkclient::Direction;

TEST_F(ShellTest, AfterSurpriseRemovalTheLinkAnswersFromIdleShellsUntilItsHolderLetsGo) {
    plug();
    device().setLoopback(0);
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    ASSERT_TRUE(linkclient::start(0, Direction::Capture));
    Run(30);
    UsbLinkInterface link{};
    ASSERT_TRUE(linkclient::linkInterface(0, &link));
    DeviceHandle holder(linkclient::deviceObject(0), "audio"); // keeps the child's stack

    pullPlug();
    EXPECT_EQ(State(FdoPath()), sim::pnp::State::SurpriseRemoved);
    EXPECT_EQ(Ext()->deviceCore, nullptr);
    EXPECT_EQ(Ext()->linkRefCount, 1);
    // The record and the engine are still there, idle and without a status block.
    EXPECT_EQ(PoolBlocks("Zel9"), 1u);
    EXPECT_EQ(PoolBlocks("Zel6"), 1u);
    auto* core = static_cast<DeviceCore*>(link.DispatchContext);
    EXPECT_EQ(core->statusBlock, nullptr);
    EXPECT_EQ(core->engine->status, nullptr);
    EXPECT_EQ(ReadEngineView(link.DispatchContext).bufferCount, 0u); // what wdmdriver reads: not opened
    EXPECT_EQ(core->engine->outStream, nullptr);

    // Every command the client may still send is answered as without a status block.
    EXPECT_EQ(linkclient::sampleRate(0, 12345), 12345u);
    EXPECT_EQ(linkclient::bufferFrames(0), 256u);
    EXPECT_EQ(linkclient::setFormat(0, 48000, 16), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(linkclient::streamActive(0, -1, -1), 0u); // every channel closed at the teardown
    UsbLinkParams midi{};
    midi.midiWrite = {0x9000, 7};
    linkclient::dispatch(0, LINK_MIDI_WRITE_BYTE, &midi);
    EXPECT_EQ(midi.midiWrite.result, 0u);
    midi.midiRead = {0, 7};
    linkclient::dispatch(0, LINK_MIDI_READ_BYTE, &midi);
    EXPECT_EQ(midi.midiRead.result, 0xFFFFu);
    UsbLinkParams apply{};
    linkclient::dispatch(0, LINK_APPLY_PENDING_CONFIG, &apply);
    EXPECT_TRUE(linkclient::stop(0, Direction::Render)); // codes 0, 4, 22
    EXPECT_TRUE(linkclient::stopAll(0));
    EXPECT_GE(DriverPoolBlocks(), 2u);

    // The holder goes (its removal stops the capture stream through the link), then the device.
    holder.close();
    EXPECT_TRUE(sim::pnp::devices().empty());
    EXPECT_EQ(PoolBlocks("Zel9"), 0u);
    EXPECT_EQ(PoolBlocks("Zel6"), 0u);
    EXPECT_EQ(DriverPoolBlocks(), 0u) << sim::pool::report();
}

TEST_F(ShellTest, EveryLinkReferenceKeepsTheShellsAndTheLastOneOutFreesThem) {
    plug();
    UsbLinkInterface link{};
    ASSERT_TRUE(linkclient::linkInterface(0, &link));
    link.InterfaceReference(link.Context); // one more beside the child's
    EXPECT_EQ(Ext()->linkRefCount, 2);
    EXPECT_EQ(sim::pnp::queryRemove(FdoPath()), STATUS_UNSUCCESSFUL);
    DeviceHandle holder(linkclient::deviceObject(0), "audio"); // keeps the child's stack

    pullPlug();
    link.InterfaceDereference(link.Context);
    EXPECT_EQ(Ext()->linkRefCount, 1);
    EXPECT_EQ(PoolBlocks("Zel9"), 1u); // the child's reference is still out
    UsbLinkParams p{};
    p.getSampleRate = {777, 0};
    link.Dispatch(link.DispatchContext, LINK_GET_SAMPLE_RATE, &p);
    EXPECT_EQ(p.getSampleRate.result, 777u);

    holder.close(); // the child's removal gives the last one back; the function device goes after it
    EXPECT_TRUE(sim::pnp::devices().empty());
    EXPECT_EQ(PoolBlocks("Zel9"), 0u);
    EXPECT_EQ(PoolBlocks("Zel6"), 0u);
}

// A device request inside its handler when the stop arrives (here an output-ready request spinning on
// the playback lock the test holds): the stop's teardown waits for it to leave before it touches the
// device record.
TEST_F(ShellTest, StopWaitsForTheDeviceRequestsInsideTheirHandlers) {
    plug();
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    UsbFdoExtension* ext = Ext(); // (the tree cannot be asked while the stop runs)
    DeviceCore* core = ext->deviceCore;
    StreamEngine* engine = core->engine;
    DeviceHandle host(Fdo(), "host");

    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    std::thread request([&] {
        DeviceRequest r{};
        r.group = REQ_GROUP_STREAM;
        r.command = REQ_OUTPUT_READY;
        std::uint32_t returned = 0;
        sim::process::deviceIoControl(host.process(), host.handle(), IOCTL_DEVICE_REQUEST, &r, sizeof r, &r,
                                      sizeof r, &returned);
    });
    for (int i = 0; i < 2000 && std::atomic_ref<LONG>(ShellOf(ext)->requestsInFlight).load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // past the started check, at the lock
    ASSERT_EQ(sim::pnp::queryStop(FdoPath()), STATUS_SUCCESS);
    std::thread stopper([] { sim::pnp::stop(FdoPath()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The teardown has not begun: the record is there, not retired.
    EXPECT_EQ(std::atomic_ref<DeviceCore*>(ext->deviceCore).load(), core);
    EXPECT_NE(std::atomic_ref<DeviceStatusBlock*>(engine->status).load(), nullptr);
    EXPECT_EQ(std::atomic_ref<ULONG>(ext->pnpState).load(), FDO_STOP_PENDING);

    KeReleaseSpinLock(&engine->outputLock, irql);
    request.join();
    stopper.join();
    EXPECT_EQ(ext->deviceCore, nullptr);
    EXPECT_EQ(ext->pnpState, FDO_STOPPED);
}

bool WaitUntilIdle(StreamEngine* engine) {
    for (int i = 0; i < 2000; ++i) {
        if (std::atomic_ref<ULONG>(engine->settingsThreadRun).load() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(ShellTest, SettingsThreadAppliesThePendingRecordOncePerCommandAndTeardownWaitsForIt) {
    plug();
    StreamEngine* engine = Ext()->deviceCore->engine;
    ASSERT_EQ(engine->config.endpointState[0], 1u); // the default
    UsbLinkParams p{};
    for (int round = 0; round < 2; ++round) {
        engine->config.endpointState[0] = 1;
        linkclient::dispatch(0, LINK_APPLY_PENDING_CONFIG, &p);
        ASSERT_TRUE(WaitUntilIdle(engine)) << "round " << round;
        // The pending record (all zero) became the configuration.
        EXPECT_EQ(engine->config.endpointState[0], 0u) << "round " << round;
    }

    // A thread started right before the device goes is waited for; nothing of it is left.
    linkclient::dispatch(0, LINK_APPLY_PENDING_CONFIG, &p);
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::queryStop(FdoPath()), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::stop(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(PoolBlocks("Zel6"), 0u);
    EXPECT_EQ(ShellOf(Ext())->settingsThread, nullptr);
}

TEST_F(ShellTest, TheChildsRemovalGivesBackEveryReferenceItsDriversStillHold) {
    plug();
    UsbLinkInterface link{};
    ASSERT_TRUE(linkclient::linkInterface(0, &link));
    link.InterfaceReference(link.Context);
    link.InterfaceReference(link.Context); // the query's and two more, none given back
    EXPECT_EQ(Ext()->linkRefCount, 3);
    EXPECT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->linkRefCount, 0);
    EXPECT_EQ(sim::pnp::queryRemove(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::cancelRemove(FdoPath()), STATUS_SUCCESS);
}

} // namespace
} // namespace shelltest
