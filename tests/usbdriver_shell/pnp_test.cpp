// The function device's Plug and Play life on the simulated machine: start with the child and the
// kernel-link client, identifiers, relations, the refusals while the link is held, stop and restart,
// and surprise removal while streaming with views mapped.
#include "tests/usbdriver_shell/shell_fixture.h"

#include "common/control_interface.h"
#include "common/device_request.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/registry.h"
#include "platform/sim/io.h"
#include "platform/sim/kernel_log.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "platform/sim/registry.h"
#include "platform/sim/usb.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/fdo_pnp.h"

#include <algorithm>
#include <cstring>

namespace shelltest {
namespace {

using State = sim::pnp::State;
using linkclient::Direction;

// The panel: a process with a handle on the function device, sending device requests.
class Panel : public DeviceHandle {
public:
    explicit Panel(PDEVICE_OBJECT fdo) : DeviceHandle(fdo, "panel") {}
    NTSTATUS send(DeviceRequest& r) {
        std::uint32_t returned = 0;
        return sim::process::deviceIoControl(process(), handle(), IOCTL_DEVICE_REQUEST, &r, sizeof r, &r,
                                             sizeof r, &returned);
    }
    NTSTATUS mapView() {
        DeviceRequest r = Request(REQ_GROUP_SETTINGS, 3);
        SetRequestU32(r, REQ_AT_VIEW_OPERATION, 1);
        return send(r);
    }
    void exit() { close(); }

    static DeviceRequest Request(std::uint32_t group, std::uint32_t command) {
        DeviceRequest r;
        std::memset(&r, 0, sizeof r);
        r.group = group;
        r.command = command;
        return r;
    }
};

TEST_F(ShellTest, StartCreatesTheRecordEnablesTheInterfaceAndHandsTheLinkToTheChildsDriver) {
    plug();
    EXPECT_EQ(State(FdoPath()), State::Started);
    EXPECT_EQ(State(kChildPath), State::Started);
    UsbFdoExtension* ext = Ext();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->pnpState, FDO_STARTED);
    ASSERT_NE(ext->deviceCore, nullptr);
    EXPECT_EQ(ext->childCount, 1u);
    EXPECT_NE(Fdo()->Flags & DO_POWER_PAGABLE, 0u);
    EXPECT_EQ(Fdo()->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(sim::pnp::interfaces(&GUID_DEVINTERFACE_CONTROL, true).size(), 1u);

    // The client's one query: one reference, the record filled, Instance set to 0 by the client.
    EXPECT_EQ(linkclient::queryStatus(0), STATUS_SUCCESS);
    EXPECT_EQ(ext->linkRefCount, 1);
    UsbLinkInterface link{};
    ASSERT_TRUE(linkclient::linkInterface(0, &link));
    EXPECT_EQ(link.Size, 56);
    EXPECT_EQ(link.Version, 1);
    EXPECT_EQ(link.Context, ext);
    EXPECT_EQ(link.DispatchContext, ext->deviceCore);
    EXPECT_EQ(link.Instance, 0u);
    EXPECT_NE(link.Dispatch, nullptr);

    // The capabilities the stack below answered are kept, with surprise removal allowed.
    const auto* caps = reinterpret_cast<const DEVICE_CAPABILITIES*>(ext->capabilities);
    EXPECT_EQ(caps->Size, 64);
    EXPECT_EQ(caps->SurpriseRemovalOK, 1u);
}

TEST_F(ShellTest, ChildAnswersItsIdentifiersAndTextWithItsCurrentStatus) {
    plug();
    struct Case {
        BUS_QUERY_ID_TYPE type;
        NTSTATUS status;
        std::vector<std::string> strings;
    };
    for (const Case& c : {Case{BusQueryDeviceID, STATUS_SUCCESS, {"ORVANTIS\\VESKA-2_01"}},
                          Case{BusQueryHardwareIDs, STATUS_SUCCESS, {"ORVANTIS\\VESKA-2_01"}},
                          Case{BusQueryInstanceID, STATUS_SUCCESS, {"0001"}},
                          Case{BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, {}},
                          Case{BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, {}}}) {
        const auto answer = sim::pnp::queryId(kChildPath, c.type);
        EXPECT_EQ(answer.status, c.status) << c.type;
        EXPECT_EQ(answer.strings, c.strings) << c.type;
    }
    // Both null characters follow the device id.
    const PnpAnswer id = SendPnp(Pdo(kChildPath), IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryId.IdType = BusQueryDeviceID;
    });
    ASSERT_EQ(id.status, STATUS_SUCCESS);
    const auto* text = reinterpret_cast<const char16_t*>(id.information);
    EXPECT_EQ(std::u16string(text), u"ORVANTIS\\VESKA-2_01");
    EXPECT_EQ(text[19], 0);
    EXPECT_EQ(text[20], 0);
    ExFreePool(reinterpret_cast<PVOID>(id.information));

    EXPECT_EQ(sim::pnp::queryDeviceText(kChildPath, DeviceTextDescription).status, STATUS_NOT_SUPPORTED);
    // An unlisted minor function keeps its status.
    EXPECT_EQ(SendPnp(
                  Pdo(kChildPath), 0x19, [](PIO_STACK_LOCATION) {}, NtStatus(0xC0000123))
                  .status,
              NtStatus(0xC0000123));
}

TEST_F(ShellTest, RelationsListTheChildWithAReferenceAndTheTargetRelationIsTheChildItself) {
    plug();
    PDEVICE_OBJECT child = Pdo(kChildPath);
    const long before = sim::io::referenceCount(child);
    const PnpAnswer bus = SendPnp(Top(FdoPath()), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    ASSERT_EQ(bus.status, STATUS_SUCCESS);
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(bus.information);
    // The child comes first; the bus below adds the device's HID function.
    ASSERT_EQ(list->Count, 2u);
    EXPECT_EQ(list->Objects[0], child);
    EXPECT_EQ(sim::io::referenceCount(child), before + 1);
    for (ULONG i = 0; i < list->Count; ++i)
        ObDereferenceObject(list->Objects[i]);
    ExFreePool(list);

    const PnpAnswer target = SendPnp(child, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(target.status, STATUS_SUCCESS);
    list = reinterpret_cast<PDEVICE_RELATIONS>(target.information);
    ASSERT_EQ(list->Count, 1u);
    EXPECT_EQ(list->Objects[0], child);
    ObDereferenceObject(child);
    ExFreePool(list);

    // Another relation type is not the function device's to answer.
    EXPECT_EQ(
        SendPnp(Top(FdoPath()), IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; })
            .status,
        STATUS_NOT_SUPPORTED);
}

TEST_F(ShellTest, CapabilitiesOfVersionZeroOrTooSmallAreRefused) {
    plug();
    for (auto [size, version] : {std::pair<USHORT, USHORT>{64, 0}, {63, 1}}) {
        DEVICE_CAPABILITIES caps{};
        caps.Size = size;
        caps.Version = version;
        EXPECT_EQ(
            SendPnp(Top(FdoPath()), IRP_MN_QUERY_CAPABILITIES,
                    [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })
                .status,
            STATUS_UNSUCCESSFUL);
    }
    // An unlisted minor function goes down and the remove lock is given back.
    EXPECT_EQ(sim::pnp::sendPnp(FdoPath(), 0x1E), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ext()->removeLock.count, 1);
}

TEST_F(ShellTest, QueryRemoveAndQueryStopAreRefusedWhileTheLinkIsHeldAndAllowedOnceTheChildIsRemoved) {
    plug();
    EXPECT_EQ(sim::pnp::queryRemove(FdoPath()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::pnp::queryStop(FdoPath()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ext()->pnpState, FDO_STARTED);

    // The child's removal gives its reference back.
    EXPECT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->linkRefCount, 0);
    EXPECT_EQ(linkclient::clientCount(), 0u);

    EXPECT_EQ(sim::pnp::queryRemove(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->pnpState, FDO_REMOVE_PENDING);
    EXPECT_EQ(sim::pnp::cancelRemove(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->pnpState, FDO_STARTED);

    EXPECT_EQ(sim::pnp::queryStop(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->pnpState, FDO_STOP_PENDING);
    EXPECT_EQ(sim::pnp::cancelStop(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->pnpState, FDO_STARTED);
}

TEST_F(ShellTest, StopAndRestartBuildAFreshRecordFromTheRegistryAndEnableTheInterfaceAgain) {
    plug();
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    UsbFdoExtension* ext = Ext();
    Panel panel(Fdo());

    ASSERT_EQ(sim::pnp::queryStop(FdoPath()), STATUS_SUCCESS);
    // No device request begins while the stop is pending.
    DeviceRequest version = Panel::Request(REQ_GROUP_DEVICE, 1);
    EXPECT_EQ(panel.send(version), STATUS_INVALID_DEVICE_REQUEST);

    ASSERT_EQ(sim::pnp::stop(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(ext->pnpState, FDO_STOPPED);
    EXPECT_EQ(ext->deviceCore, nullptr);
    EXPECT_TRUE(sim::pnp::interfaces(&GUID_DEVINTERFACE_CONTROL, true).empty());
    EXPECT_EQ(PoolBlocks("Zel9"), 0u);

    // What the next start loads: a stored configuration of 48 kHz, 128 frames.
    DeviceConfig stored{};
    stored.sampleRate = 48000;
    stored.bufferSize = 128;
    stored.bufferCount = 3;
    std::vector<std::uint8_t> bytes(sizeof stored);
    std::memcpy(bytes.data(), &stored, sizeof stored);
    sim::registry::setBinary(
        sim::io::deviceKeyPath(Pdo(FdoPath()), PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE),
        "MixeVESKA-210", bytes);

    ASSERT_EQ(sim::pnp::start(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(ext->pnpState, FDO_STARTED);
    ASSERT_NE(ext->deviceCore, nullptr);
    EXPECT_EQ(ext->deviceCore->engine->sampleRate, 48000u);
    EXPECT_EQ(ext->deviceCore->engine->bufferSize, 128u);
    EXPECT_EQ(ext->childCount, 1u); // no second child
    EXPECT_EQ(sim::pnp::interfaces(&GUID_DEVINTERFACE_CONTROL, true).size(), 1u);
    EXPECT_EQ(panel.send(version), STATUS_SUCCESS);
}

TEST_F(ShellTest, SurpriseRemovalWhileStreamingWithViewsMappedTearsDownOnceAndLeavesNothing) {
    plug();
    device().setLoopback(0);
    Panel panel(Fdo());
    ASSERT_EQ(panel.mapView(), STATUS_SUCCESS);
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    ASSERT_TRUE(linkclient::start(0, Direction::Capture));
    Run(50);
    EXPECT_GT(linkclient::notifications(0).render, 0u);
    EXPECT_GT(linkclient::notifications(0).capture, 0u);
    EXPECT_EQ(sim::process::views(panel.process()).size(), 1u);

    unplug();
    // The panel's handle kept the function device; its view went with the teardown.
    EXPECT_EQ(State(FdoPath()), State::SurpriseRemoved);
    EXPECT_TRUE(sim::process::views(panel.process()).empty());
    EXPECT_EQ(linkclient::clientCount(), 0u); // the child went first
    DeviceRequest version = Panel::Request(REQ_GROUP_DEVICE, 1);
    EXPECT_EQ(panel.send(version), STATUS_INVALID_DEVICE_REQUEST);

    panel.exit(); // the last handle: removal follows
    sim::pnp::waitIdle();
    EXPECT_TRUE(sim::pnp::devices().empty());
    EXPECT_EQ(DriverPoolBlocks(), 0u) << sim::pool::report();
    EXPECT_EQ(sim::process::live().views, 0u);
}

// A start that fails for want of memory (at each allocation in turn), then an unplug in the rig's order:
// the bus loses the device first, then Plug and Play hears of it. The physical device object lives until
// Plug and Play is done with it (its second removal reaches a live PDO), and nothing is left behind.
TEST_F(ShellTest, AFailedStartThenAnUnplugLeavesNothing) {
    int failedStarts = 0;
    for (std::uint64_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        vdev::VeskaDevice model;
        PDEVICE_OBJECT pdo = sim::usb::plug(model, 1);
        ASSERT_NE(pdo, nullptr);
        sim::pool::failNthAllocation(n);
        sim::pnp::reportDevice(pdo, {linkclient::kDeviceHardwareId}, "1");
        sim::pnp::waitIdle();
        sim::pool::clearFaults();
        failedStarts += State(FdoPath()) == State::Started ? 0 : 1;
        model.unplug();
        sim::usb::unplug(1);
        sim::pnp::reportDeviceGone(pdo);
        sim::pnp::waitIdle();
        sim::usb::unplug(1); // the bus lets the PDO go once nothing is attached
        EXPECT_TRUE(sim::pnp::devices().empty());
        EXPECT_EQ(sim::io::live().devices, 0u) << sim::io::report();
        EXPECT_EQ(DriverPoolBlocks(), 0u) << sim::pool::report();
    }
    EXPECT_GT(failedStarts, 20); // most of the allocations fail the start
}

TEST_F(ShellTest, OrderlyRemovalAfterTheChildIsGoneDeletesEverything) {
    plug();
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    Run(20);
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::queryRemove(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::remove(FdoPath()), STATUS_SUCCESS);
    EXPECT_EQ(DriverPoolBlocks(), 0u) << sim::pool::report();
    // With its last device gone the image is unloaded, and says so once.
    int unloads = 0;
    for (const auto& e : sim::kernel_log::entries())
        if (e.text == "DRV DriverUnload >>>>>>\n" && e.component == 79 && e.level == 0)
            ++unloads;
    EXPECT_EQ(unloads, 1);
}

// What the client plays comes back through the device's loop-back into its capture ring, bit for bit.
TEST_F(ShellTest, RenderRingToDeviceToCaptureRingThroughTheLink) {
    plug();
    device().setLoopback(0);
    ASSERT_TRUE(linkclient::start(0, Direction::Capture));
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    // A ramp in the top 24 bits (the wire keeps 24 bits at 44.1 kHz).
    std::vector<std::int32_t> played;
    std::vector<std::int32_t> captured;
    std::int32_t next = 1;
    std::vector<std::int32_t> chunk(2 * 64);
    for (int ms = 0; ms < 600; ++ms) {
        while (linkclient::renderFree(0) >= chunk.size() && played.size() < 2 * 20000) {
            for (auto& s : chunk)
                s = (next++ & 0xFFFFFF) << 8;
            ASSERT_EQ(linkclient::writeRender(0, chunk.data(), chunk.size()), chunk.size());
            played.insert(played.end(), chunk.begin(), chunk.end());
        }
        Run(1);
        std::int32_t in[2048];
        const std::size_t n = linkclient::readCapture(0, in, 2048);
        captured.insert(captured.end(), in, in + n);
    }
    EXPECT_GT(linkclient::notifications(0).render, 100u);
    EXPECT_GT(linkclient::notifications(0).capture, 10u);
    // Find where the ramp starts in what came back, then compare what follows.
    auto first = std::find(captured.begin(), captured.end(), played[0]);
    ASSERT_NE(first, captured.end()) << "the ramp never came back";
    const std::size_t offset = static_cast<std::size_t>(first - captured.begin());
    // The ramp's last frames, fewer than one transfer takes, stay in the ring; the rest came back.
    const std::size_t n = std::min(captured.size() - offset, played.size() - 2 * 256);
    ASSERT_GT(n, 2u * 10000);
    const auto mismatch =
        std::mismatch(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(n), first);
    EXPECT_EQ(mismatch.first, played.begin() + static_cast<std::ptrdiff_t>(n))
        << "sample " << (mismatch.first - played.begin()) << " of " << n << ": played " << *mismatch.first
        << ", captured " << *mismatch.second << " (offset " << offset << ")";
}

} // namespace
} // namespace shelltest
