// Control URBs as the device sees them: the setup packet and data each URB form becomes, lengths
// answered back, stalls and silence, injected failures and asynchronous completion.
#include "tests/platform_usb/bus_fixture.h"

#include <functional>
#include <string>

namespace usbtest {
namespace {

using Build = std::function<void(PURB urb, std::uint8_t* buffer)>;

// One row of the table below: build fills a URB of size bytes and may point it at the buffer, and
// expected is the setup packet the device should see. An empty outData means that the data stage
// is not compared.
struct SetupCase {
    std::string name;
    USHORT size;
    Build build;
    sim::SetupPacket expected;
    std::vector<std::uint8_t> outData; // what the device receives (OUT requests)
};

// Runs before any configuration is selected, since these requests go to the default control pipe.
// Each row is sent alone, and the single logged request is compared field by field.
TEST_F(BusTest, EachControlUrbBecomesItsStandardSetupPacket) {
    const USHORT descriptorSize = sizeof(URB_CONTROL_DESCRIPTOR_REQUEST);
    const USHORT classSize = sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    const std::vector<SetupCase> cases = {
        {"device descriptor",
         descriptorSize,
         [=](PURB u, std::uint8_t* b) {
             // The descriptor type goes into the high byte of wValue and the index into the low
             // byte, so type 1 with index 0 gives 0x0100.
             UsbBuildGetDescriptorRequest(u, descriptorSize, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0,
                                          b, nullptr, 18, nullptr);
         },
         {0x80, 6, 0x0100, 0, 18},
         {}},
        {"configuration descriptor from the interface",
         descriptorSize,
         [=](PURB u, std::uint8_t* b) {
             // The recipient shows in the low bits of bmRequestType (0x80 for the device, 0x81 for
             // an interface), and the language argument, here 2, is carried in wIndex.
             UsbBuildGetDescriptorRequest(u, descriptorSize, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 2, 0,
                                          2, b, nullptr, 9, nullptr);
         },
         {0x81, 6, 0x0200, 2, 9},
         {}},
        {"descriptor from the endpoint",
         descriptorSize,
         [=](PURB u, std::uint8_t* b) {
             // The two 0x82 values in the expected packet are unrelated: the first is IN plus the
             // endpoint recipient, the second is the wIndex passed in. Index 1 makes wValue
             // 0x0201.
             UsbBuildGetDescriptorRequest(u, descriptorSize, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, 2, 1,
                                          0x82, b, nullptr, 4, nullptr);
         },
         {0x82, 6, 0x0201, 0x82, 4},
         {}},
        {"GET_CUR sampling frequency (interface)",
         classSize,
         [=](PURB u, std::uint8_t* b) {
             // 0xA1 is IN (0x80), class (0x20) and interface (0x01) put together.
             UsbBuildVendorRequest(u, URB_FUNCTION_CLASS_INTERFACE, classSize,
                                   USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x81, 0x0100, 0, b,
                                   nullptr, 3, nullptr);
         },
         {0xA1, 0x81, 0x0100, 0, 3},
         {}},
        {"SET_CUR sampling frequency (endpoint)",
         classSize,
         [=](PURB u, std::uint8_t* b) {
             // The rate is three bytes, low byte first: 0x00AC44 is 44100.
             b[0] = 0x44;
             b[1] = 0xAC;
             b[2] = 0x00;
             // 0x22 is OUT, class (0x20) and endpoint (0x02); the endpoint address itself travels
             // in wIndex.
             UsbBuildVendorRequest(u, URB_FUNCTION_CLASS_ENDPOINT, classSize, USBD_TRANSFER_DIRECTION_OUT, 0,
                                   0x01, 0x0100, 0x82, b, nullptr, 3, nullptr);
         },
         {0x22, 0x01, 0x0100, 0x82, 3},
         {0x44, 0xAC, 0x00}},
        {"unconfigure",
         static_cast<USHORT>(GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE()),
         [](PURB u, std::uint8_t*) {
             // Unconfiguring goes out as SET_CONFIGURATION with value 0 and has no data stage.
             UsbBuildSelectConfigurationRequest(
                 u, static_cast<USHORT>(GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE()), nullptr);
         },
         {0x00, 9, 0, 0, 0},
         {}},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the log for each row makes log[0] the request of this row.
        sim::usb::clearControlLog();
        UrbBuffer urb(c.size);
        std::uint8_t buffer[64] = {};
        c.build(urb.get(), buffer);
        EXPECT_EQ(driver_->callSync(urb.get()), STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        const auto log = sim::usb::controlLog();
        ASSERT_EQ(log.size(), 1u);
        const sim::SetupPacket& s = log[0].setup;
        EXPECT_EQ(s.bmRequestType, c.expected.bmRequestType);
        EXPECT_EQ(s.bRequest, c.expected.bRequest);
        EXPECT_EQ(s.wValue, c.expected.wValue);
        EXPECT_EQ(s.wIndex, c.expected.wIndex);
        EXPECT_EQ(s.wLength, c.expected.wLength);
        // Rows without OUT data skip the comparison, because an empty vector here means
        // unspecified and not zero bytes.
        if (!c.outData.empty()) {
            EXPECT_EQ(log[0].data, c.outData);
        }
    }
}

TEST_F(BusTest, SelectionAndPipeResetSendTheirStandardRequests) {
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    ASSERT_EQ(selectAlternate(2, 2), STATUS_SUCCESS);
    UrbBuffer reset(sizeof(URB_PIPE_REQUEST));
    reset->UrbHeader.Length = sizeof(URB_PIPE_REQUEST);
    reset->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset->UrbPipeRequest.PipeHandle = pipe81_;
    ASSERT_EQ(driver_->callSync(reset.get()), STATUS_SUCCESS);

    const auto log = sim::usb::controlLog();
    // One request for each of the three calls, in call order; an extra request from the bus would
    // fail here before the fields are looked at.
    ASSERT_EQ(log.size(), 3u);
    // Puts the five setup fields into one vector, so that a single comparison covers the packet
    // and a failure prints all of it.
    auto fields = [](const sim::SetupPacket& s) {
        return std::vector<int>{s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength};
    };
    EXPECT_EQ(fields(log[0].setup), (std::vector<int>{0x00, 9, 1, 0, 0}));    // SET_CONFIGURATION 1
    EXPECT_EQ(fields(log[1].setup), (std::vector<int>{0x01, 11, 2, 2, 0}));   // SET_INTERFACE 2 alt 2
    EXPECT_EQ(fields(log[2].setup), (std::vector<int>{0x02, 1, 0, 0x81, 0})); // CLEAR_FEATURE(HALT) 0x81
}

TEST_F(BusTest, TransferredLengthComesBackInTheUrb) {
    device_.classAnswer = {0x22, 0x56}; // two bytes where three were asked
    const USHORT size = sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    UrbBuffer urb(size);
    // The 0xEE filling differs from the answer's bytes, which makes a write beyond the transferred
    // length visible.
    std::uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE, size,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x81, 0x0100, 0, buffer,
                          nullptr, 3, nullptr);
    ASSERT_EQ(driver_->callSync(urb.get()), STATUS_SUCCESS);
    // The bus overwrites the requested length in the URB with the transferred one, so 3 becomes 2.
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 2u);
    EXPECT_EQ(buffer[0], 0x22);
    EXPECT_EQ(buffer[1], 0x56);
    EXPECT_EQ(buffer[2], 0xEE); // untouched past what was transferred

    UrbBuffer descriptor(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST));
    std::uint8_t bytes[255] = {};
    UsbBuildGetDescriptorRequest(descriptor.get(), sizeof(URB_CONTROL_DESCRIPTOR_REQUEST),
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, 0, bytes, nullptr,
                                 sizeof(bytes), nullptr);
    ASSERT_EQ(driver_->callSync(descriptor.get()), STATUS_SUCCESS);
    // 255 bytes are asked for and the configuration descriptor has 242, so the length comes back
    // as 242 and the short answer still succeeds.
    EXPECT_EQ(descriptor->UrbControlDescriptorRequest.TransferBufferLength, device_.configuration.size());
    EXPECT_EQ(0, std::memcmp(bytes, device_.configuration.data(), device_.configuration.size()));
}

// Covers four ways a class request can fail. Each has its own pair of URB and IRP status, and
// reachesDevice tells whether the model's control() was called at all.
TEST_F(BusTest, StalledSilentAndGoneRequestsFailWithTheirStatuses) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        USBD_STATUS urbStatus;
        NTSTATUS irpStatus;
        bool reachesDevice;
    };
    // The stall and the silence are decided inside the model, after it has recorded the setup
    // packet, so those two reach it. The injected failure and the absent device are answered by
    // the bus before it calls the model.
    const std::vector<Case> cases = {
        {"stall", [this] { device_.stallRequest = 0x01; }, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, true},
        {"no answer", [this] { device_.silent = true; }, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL,
         true},
        {"injected", [] { sim::usb::failNextControl(URB_FUNCTION_CLASS_ENDPOINT); }, USBD_STATUS_STALL_PID,
         STATUS_UNSUCCESSFUL, false},
        {"gone", [this] { device_.present = false; }, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the model back to answering normally, so that the arrangement of one case does not
        // leak into the next.
        device_.stallRequest = 0xFF;
        device_.silent = false;
        device_.present = true;
        c.arrange();
        const std::size_t seen = device_.setups.size();
        const USHORT size = sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        UrbBuffer urb(size);
        std::uint8_t rate[3] = {0x80, 0xBB, 0};
        // The zero flags mean an OUT transfer. Request 0x01 is the one the stall case sets in
        // stallRequest, so the two values must stay equal.
        UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_ENDPOINT, size, 0, 0, 0x01, 0x0100, 0x03, rate,
                              nullptr, 3, nullptr);
        EXPECT_EQ(driver_->callSync(urb.get()), c.irpStatus);
        EXPECT_EQ(urb->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(device_.setups.size() > seen, c.reachesDevice);
    }
    // An injected failure is used once.
    device_.present = true;
    // Here the failure is given its own status pair in place of the default stall. It is tied to
    // the URB function, so the select-configuration request in configure() does not use it up.
    sim::usb::failNextControl(URB_FUNCTION_SELECT_INTERFACE,
                              {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL});
    ASSERT_EQ(configure(), STATUS_SUCCESS);
    EXPECT_EQ(selectAlternate(2, 1), STATUS_UNSUCCESSFUL);
    // A failed selection must leave the alternate as it was; the repeated call then succeeds
    // because the injected failure has been spent.
    EXPECT_EQ(sim::usb::alternateSetting(2), 0);
    EXPECT_EQ(selectAlternate(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::usb::alternateSetting(2), 1);
}

TEST_F(BusTest, AsynchronousControlCompletesFromADpc) {
    sim::usb::setAsyncControl(true);
    // Takes the driver's immediate answer to the call, while callSync returns the final status
    // after completion. The difference between the two shows which path was taken.
    NTSTATUS answered = STATUS_SUCCESS;
    UrbBuffer urb(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST));
    std::uint8_t bytes[18] = {};
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(URB_CONTROL_DESCRIPTOR_REQUEST),
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, bytes, nullptr, 18,
                                 nullptr);
    EXPECT_EQ(driver_->callSync(urb.get(), &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, STATUS_PENDING);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(bytes[0], 18);

    sim::usb::setAsyncControl(false);
    // The URB can be sent again as it is: the length written back is 18, the same as was asked
    // for.
    EXPECT_EQ(driver_->callSync(urb.get(), &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, STATUS_SUCCESS);
}

} // namespace
} // namespace usbtest
