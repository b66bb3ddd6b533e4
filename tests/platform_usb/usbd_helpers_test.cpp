// The descriptor helpers: finding interface descriptors in well-formed and malformed blocks, and the
// select-configuration URB built from an interface list.
#include "platform/kernel/pool.h"
#include "platform/sim/pool.h"
#include "platform/usb/urb.h"
#include "tests/platform_usb/fake_device.h"
#include "tests/support/machine_test.h"

#include <gtest/gtest.h>

namespace usbtest {
namespace {

// The result points into the vector, so the vector must outlive it and must not be resized
// meanwhile.
PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<std::uint8_t>& b) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.data());
}

// Searches from the start of the block, with -1 as the wildcard for any criterion; subclass and
// protocol are always left open.
PUSB_INTERFACE_DESCRIPTOR Find(std::vector<std::uint8_t>& b, LONG number, LONG alt, LONG cls = -1) {
    return USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), number, alt, cls, -1, -1);
}

TEST(UsbdParse, FindsInterfacesByNumberAlternateAndClass) {
    std::vector<std::uint8_t> b = ConfigurationDescriptor();
    for (LONG n = 0; n < 4; ++n) {
        PUSB_INTERFACE_DESCRIPTOR d = Find(b, n, 0);
        ASSERT_NE(d, nullptr) << n;
        EXPECT_EQ(d->bInterfaceNumber, n);
        EXPECT_EQ(d->bAlternateSetting, 0);
    }
    PUSB_INTERFACE_DESCRIPTOR alt2 = Find(b, 3, 2);
    ASSERT_NE(alt2, nullptr);
    EXPECT_EQ(alt2->bNumEndpoints, 1);
    EXPECT_EQ(Find(b, 2, 3), nullptr);
    EXPECT_EQ(Find(b, 0, 0, 1), nullptr); // interface 0 is HID, not audio
    // With the number left open, alternate setting and class alone select the descriptor.
    EXPECT_EQ(Find(b, -1, 2, 1)->bInterfaceNumber, 2);

    // A search from a later start skips what lies before it.
    PUSB_INTERFACE_DESCRIPTOR first = Find(b, 2, -1);
    // Starting bLength bytes after the first match steps over alternate 0 of interface 2, so the
    // same search now returns alternate 1.
    PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
        AsConfig(b), reinterpret_cast<std::uint8_t*>(first) + first->bLength, 2, -1, -1, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 1);

    // The endpoint after alternate 1 of interface 2, past the class-specific descriptors.
    auto* ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(b.data(), static_cast<ULONG>(b.size()), next, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->bEndpointAddress, 0x82);
}

// The walk moves from one descriptor to the next by its length byte, so one bad length hides
// everything behind it. A length of 0 would otherwise loop forever, and 0xFF would lead outside
// the block.
TEST(UsbdParse, MalformedBlocksEndTheSearchSafely) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>& b);
    };
    // Offsets in the fake block: 0 configuration, 9 interface 0 (HID), 18 HID, 27 endpoint 0x81,
    // 34 interface 1.
    const Case cases[] = {
        {"zero length before interface 1", [](std::vector<std::uint8_t>& b) { b[27] = 0; }},
        {"one-byte length", [](std::vector<std::uint8_t>& b) { b[27] = 1; }},
        {"length past the end", [](std::vector<std::uint8_t>& b) { b[27] = 0xFF; }},
        {"total length cuts interface 1",
         [](std::vector<std::uint8_t>& b) {
             // Bytes 2 and 3 hold the total length, low byte first. Interface 1 occupies bytes 34
             // to 42, so a total of 40 cuts it off although its first bytes are still inside.
             b[2] = 40;
             b[3] = 0;
         }},
        {"total length below the configuration",
         [](std::vector<std::uint8_t>& b) {
             // The configuration descriptor alone takes 9 bytes, so a total of 4 leaves no room
             // for any interface.
             b[2] = 4;
             b[3] = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so the faults do not add up.
        std::vector<std::uint8_t> b = ConfigurationDescriptor();
        c.damage(b);
        EXPECT_EQ(Find(b, 1, 0), nullptr);
        // Interface 3 lies further on, so this also catches a search that skips the damage and
        // picks up again later.
        EXPECT_EQ(Find(b, 3, 2), nullptr);
    }
    // A short interface descriptor is no match.
    std::vector<std::uint8_t> b = ConfigurationDescriptor();
    // Byte 9 is the length of interface 0. Its type and number still match, but 5 bytes cannot
    // hold the 9-byte interface descriptor.
    b[9] = 5;
    EXPECT_EQ(Find(b, 0, 0), nullptr);
    // A start outside the block finds nothing.
    std::vector<std::uint8_t> good = ConfigurationDescriptor();
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(AsConfig(good), good.data() + good.size(), 1, 0, -1, -1, -1),
        nullptr);
    // This start is one byte before the block, while the check above starts exactly at its end;
    // both bounds must be tested before anything is read.
    EXPECT_EQ(USBD_ParseDescriptors(good.data(), static_cast<ULONG>(good.size()), good.data() - 1, 4),
              nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, 1, 0, -1, -1, -1), nullptr);
}

// Building a request allocates from the simulated pool, so these tests run on a machine fixture,
// unlike the plain parsing tests.
class UsbdRequest : public veska::test::MachineTest {};

TEST_F(UsbdRequest, BuildsOneRecordPerListEntrySizedForItsEndpoints) {
    std::vector<std::uint8_t> b = ConfigurationDescriptor();
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {Find(b, 0, 0), nullptr}, {Find(b, 2, 1), nullptr}, {Find(b, 3, 0), nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(AsConfig(b), list);
    ASSERT_NE(urb, nullptr);
    // Interface 0 and alternate 1 of interface 2 have one endpoint each and alternate 0 of
    // interface 3 has none, which gives two records with one pipe and one record without pipes.
    const SIZE_T expected = offsetof(URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(1) * 2 +
                            GET_USBD_INTERFACE_SIZE(0);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, AsConfig(b));
    auto* first = reinterpret_cast<std::uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    // The helper writes each record's address back into the list. The records lie back to back
    // inside the URB, so these pointers end with the ExFreePool call below.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(list[0].Interface), first);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(list[1].Interface), first + GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(list[2].Interface), first + 2 * GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 2);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list[1].Interface->Length, GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(list[2].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // One outstanding block shows that the URB and all its records share a single allocation, so
    // one free releases everything.
    EXPECT_EQ(sim::pool::outstanding().size(), 1u);
    ExFreePool(urb);
    EXPECT_EQ(sim::pool::outstandingBytes(), 0u);
}

TEST_F(UsbdRequest, FailsWithNullWhenItCannotBuild) {
    std::vector<std::uint8_t> b = ConfigurationDescriptor();
    USBD_INTERFACE_LIST_ENTRY list[] = {{Find(b, 0, 0), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, list), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), nullptr), nullptr);
    sim::pool::failNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), list), nullptr);
    // The list entry must stay null after a failed allocation, or the caller would hold a pointer
    // into a URB that was never built.
    EXPECT_EQ(list[0].Interface, nullptr);
    sim::pool::clearFaults();
    // More records than a URB's 16-bit length can hold.
    std::vector<USBD_INTERFACE_LIST_ENTRY> many(1400, {Find(b, 2, 1), nullptr});
    many.push_back({nullptr, nullptr});
    // The length field ends at 65535, so 1400 records pass it once each takes 47 bytes or more
    // (1400 * 47 = 65800). The injected fault was cleared before, so this null comes from the size
    // check and not from the pool.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), many.data()), nullptr);
    // None of the failing calls may leave an allocation behind.
    EXPECT_EQ(sim::pool::outstandingBytes(), 0u);
}

} // namespace
} // namespace usbtest
