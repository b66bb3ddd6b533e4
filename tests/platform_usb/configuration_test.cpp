// Selecting the configuration and alternate settings: the records and handles answered, and the
// invalidation of handles by a new selection or by unconfiguring.
#include "tests/platform_usb/bus_fixture.h"

namespace usbtest {
namespace {

// Sends a synchronous pipe reset for the handle and returns the IRP status, with the URB status
// copied out when asked for. The tests use it as a probe: the bus accepts the reset while the
// handle is open and refuses it once the handle is stale.
NTSTATUS ResetPipe(TestDriver& driver, USBD_PIPE_HANDLE pipe, USBD_STATUS* urbStatus = nullptr) {
    UrbBuffer urb(sizeof(URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(URB_PIPE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe;
    const NTSTATUS status = driver.callSync(urb.get());
    if (urbStatus != nullptr)
        *urbStatus = urb->UrbHeader.Status;
    return status;
}

// The expected values come from ConfigurationDescriptor() in fake_device.cpp, so a change to those
// bytes has to be matched here.
TEST_F(BusTest, SelectConfigurationAnswersHandlesAndTheAlternateZeroPipes) {
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    EXPECT_NE(configHandle_, nullptr);
    ASSERT_EQ(interfaces_.size(), 4u);
    for (UCHAR n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(interfaces_[n].InterfaceNumber, n);
        EXPECT_EQ(interfaces_[n].AlternateSetting, 0);
        EXPECT_NE(interfaces_[n].InterfaceHandle, nullptr);
        // In alternate 0 just the HID interface has an endpoint; the two streaming interfaces keep
        // theirs in alternates 1 and 2.
        EXPECT_EQ(interfaces_[n].NumberOfPipes, n == 0 ? 1u : 0u);
        EXPECT_EQ(sim::usb::alternateSetting(n), 0);
    }
    EXPECT_EQ(interfaces_[0].Class, 3);
    EXPECT_EQ(interfaces_[2].Class, 1);
    EXPECT_EQ(interfaces_[2].SubClass, 2);
    const USBD_PIPE_INFORMATION& hid = interfaces_[0].Pipes[0];
    EXPECT_EQ(hid.EndpointAddress, 0x81);
    EXPECT_EQ(hid.PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(hid.MaximumPacketSize, 8);
    EXPECT_EQ(hid.Interval, 10);
    EXPECT_NE(hid.PipeHandle, nullptr);
    EXPECT_EQ(sim::usb::configurationValue(), 1);
    // One open pipe in total, 0x81, because the other three interfaces are at alternates without
    // endpoints.
    ASSERT_EQ(sim::usb::pipes().size(), 1u);
}

TEST_F(BusTest, SelectInterfaceGivesFreshHandlesAndStaleOnesFail) {
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION alt1{};
    USBD_INTERFACE_INFORMATION alt2{};
    ASSERT_EQ(selectAlternate(2, 1, &alt1), STATUS_SUCCESS);
    ASSERT_EQ(alt1.NumberOfPipes, 1u);
    EXPECT_EQ(alt1.Pipes[0].EndpointAddress, 0x82);
    EXPECT_EQ(alt1.Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(alt1.Pipes[0].MaximumPacketSize, 392);
    // The interface handle survives a change of alternate; it is the pipe handles that are
    // replaced.
    EXPECT_EQ(alt1.InterfaceHandle, interfaces_[2].InterfaceHandle);
    ASSERT_EQ(selectAlternate(2, 2, &alt2), STATUS_SUCCESS);
    EXPECT_EQ(alt2.Pipes[0].MaximumPacketSize, 300);
    // Both alternates use endpoint 0x82, so the handle value is what tells the old pipe from the
    // new one.
    EXPECT_NE(alt2.Pipes[0].PipeHandle, alt1.Pipes[0].PipeHandle);
    EXPECT_EQ(sim::usb::alternateSetting(2), 2);

    USBD_STATUS urbStatus = 0;
    // Selecting alternate 2 closed the pipe of alternate 1, so its handle must be refused although
    // the endpoint address is open again.
    EXPECT_EQ(ResetPipe(*driver_, alt1.Pipes[0].PipeHandle, &urbStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(ResetPipe(*driver_, alt2.Pipes[0].PipeHandle), STATUS_SUCCESS);
    EXPECT_EQ(ResetPipe(*driver_, pipe81_), STATUS_SUCCESS); // other interfaces keep their pipes

    // An isochronous URB on the stale handle fails too, and not inside IoCallDriver.
    Transfer* t = driver_->isoTransfer(alt1.Pipes[0].PipeHandle, true, 1, 300);
    // The submission itself answers pending; the refusal arrives through the completion, which
    // runs once the DPCs are drained.
    EXPECT_EQ(driver_->submit(*t), STATUS_PENDING);
    sim::clock::drainDpcs();
    const auto done = driver_->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_FALSE(done[0].insideCall);
}

TEST_F(BusTest, AMissingAlternateIsRefusedWithoutTraffic) {
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    ASSERT_EQ(selectAlternate(2, 1), STATUS_SUCCESS);
    // Drops the requests that configure() and the valid selection sent, so the empty log below
    // speaks for the two refused selections alone.
    sim::usb::clearControlLog();
    EXPECT_EQ(selectAlternate(2, 3), STATUS_INVALID_PARAMETER);
    // The descriptor numbers its interfaces 0 to 3, so 7 matches none.
    EXPECT_EQ(selectAlternate(7, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::usb::controlLog().empty());
    EXPECT_EQ(sim::usb::alternateSetting(2), 1);
    // Pipes 0x81 and 0x82 are still open: a refused selection leaves the current alternate and its
    // pipe in place.
    EXPECT_EQ(sim::usb::pipes().size(), 2u);
}

TEST_F(BusTest, UnconfiguringInvalidatesEveryHandle) {
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    ASSERT_EQ(selectAlternate(3, 2), STATUS_SUCCESS);
    // A select-configuration URB with a null descriptor asks for the unconfigured state, so it
    // needs no room for interface records.
    UrbBuffer none(GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE());
    UsbBuildSelectConfigurationRequest(
        none.get(), static_cast<USHORT>(GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE()), nullptr);
    ASSERT_EQ(driver_->callSync(none.get()), STATUS_SUCCESS);
    EXPECT_EQ(sim::usb::configurationValue(), 0);
    // With no configuration there is no current alternate, which reads as -1 rather than 0.
    EXPECT_EQ(sim::usb::alternateSetting(3), -1);
    EXPECT_TRUE(sim::usb::pipes().empty());
    // The fixture still holds the handle from before, which makes this a test of a stale handle
    // and not of a null one.
    EXPECT_EQ(ResetPipe(*driver_, pipe81_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selectAlternate(3, 1), STATUS_INVALID_PARAMETER); // the old configuration handle

    // Selecting again gives new handles.
    const USBD_PIPE_HANDLE old = pipe81_;
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    // The new handle must differ from the old one, or a driver that kept the old one would reach
    // the new pipe unnoticed.
    EXPECT_NE(pipe81_, old);
    EXPECT_EQ(ResetPipe(*driver_, pipe81_), STATUS_SUCCESS);
}

TEST_F(BusTest, AMalformedConfigurationIsRefusedBeforeAnythingIsSent) {
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG n = 0; n < 4; ++n)
        list.push_back({USBD_ParseConfigurationDescriptorEx(config(), config(), n, 0, -1, -1, -1), nullptr});
    // The list ends at the entry with a null descriptor.
    list.push_back({nullptr, nullptr});
    // This call also fills in each entry's Interface pointer with the address of its record inside
    // the URB, so the edits through list below change the URB itself.
    PURB urb = USBD_CreateConfigurationRequestEx(config(), list.data());
    ASSERT_NE(urb, nullptr);
    // The first record claims an alternate the descriptor does not have.
    list[0].Interface->AlternateSetting = 5;
    EXPECT_EQ(driver_->callSync(urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    // A record too short for the alternate's pipes.
    list[0].Interface->AlternateSetting = 0;
    // A length that stops at Pipes leaves room for no pipe record, while alternate 0 of interface
    // 0 has one endpoint.
    list[0].Interface->Length = static_cast<USHORT>(offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    EXPECT_EQ(driver_->callSync(urb), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::usb::controlLog().empty());
    EXPECT_EQ(sim::usb::configurationValue(), 0);
    // The URB was allocated from pool by USBD_CreateConfigurationRequestEx, and the caller has to
    // free it.
    ExFreePool(urb);
}

} // namespace
} // namespace usbtest
