// Device information sets: enumeration of the enabled interfaces of a class, the size protocol of the
// detail call in both forms, and the record sizes the calls insist on.
#include "tests/platform_win32/win32_fixture.h"

#include "platform/sim/program.h"

#include <gmock/gmock.h>

#include <vector>

namespace win32test {
namespace {

// Lists the interfaces of fake devices the way a Win32 client does: make a set for a class,
// enumerate by index until the calls report the end, ask for the size of a path, fetch the path
// and destroy the set. The tests check that a set keeps the contents it was made with, belongs to
// one process and accepts only its own interface records. Since the caller states record sizes in
// cbSize, wrong sizes are tried as well. The count of live sets shows whether each one was given
// back.
constexpr GUID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The caller has to fill in cbSize before enumerating; the call refuses a record with another
// size.
SP_DEVICE_INTERFACE_DATA InterfaceData() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

// The paths of every member of the class, through the 8-bit detail call.
std::vector<std::string> PathsA(const GUID& cls) {
    std::vector<std::string> out;
    HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    // The loop has no limit of its own: the first index past the last member fails, and that
    // failure must say "no more items" and nothing else.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data = InterfaceData();
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_EQ(data.InterfaceClassGuid, cls);
        EXPECT_EQ(data.Flags, SPINT_ACTIVE);
        DWORD required = 0;
        // The sizing call: without a buffer it fails on purpose, but still answers the number of
        // bytes needed.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
        // The size of the fixed structure with its padding, not the length of the block, which is
        // passed separately.
        detail->cbSize = 8;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
        out.emplace_back(detail->DevicePath);
        // Four bytes for cbSize, the characters and a terminating zero: a path of 50 characters
        // needs 55.
        EXPECT_EQ(required, 4 + out.back().size() + 1);
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return out;
}

TEST_F(Win32Test, EnumerationListsTheEnabledInterfacesOfTheClassInOrder) {
    // A class without members gives a valid set with nothing in it, not an invalid handle.
    EXPECT_TRUE(PathsA(GUID_DEVINTERFACE_CONTROL).empty());
    const int first = devices().add(GUID_DEVINTERFACE_CONTROL);
    // Placed between the two control devices, so a listing that ignored the class would show an
    // extra path.
    devices().add(kOtherClass);
    const int second = devices().add(GUID_DEVINTERFACE_CONTROL);
    EXPECT_THAT(PathsA(GUID_DEVINTERFACE_CONTROL),
                ::testing::ElementsAre(devices().path(first), devices().path(second)));
    // The disabled device leaves no gap: the second one moves up to index 0.
    devices().disable(first);
    EXPECT_THAT(PathsA(GUID_DEVINTERFACE_CONTROL), ::testing::ElementsAre(devices().path(second)));
    // PathsA destroyed the set of each of its three calls.
    EXPECT_EQ(sim::program::live().deviceInfoSets, 0u);
}

TEST_F(Win32Test, ASetIsASnapshotOfWhenItWasMade) {
    devices().add(GUID_DEVINTERFACE_CONTROL);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Added after the set was made, so index 1 must still be past the end.
    devices().add(GUID_DEVINTERFACE_CONTROL);
    SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(Win32Test, WideDetailAnswersTheUtf16PathAndItsSize) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const std::u16string path = devices().widePath(d);
    // The wide form counts two bytes per character and terminator: 50 characters need 4 + 2 * 51 =
    // 106 bytes.
    EXPECT_EQ(required, 4 + 2 * (path.size() + 1));
    std::vector<std::uint8_t> block(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
    detail->cbSize = 8;
    // One byte short is still too small.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(std::u16string(detail->DevicePath), path);
    // The path from the detail call opens the device as it is, with no change by the client.
    HANDLE h = CreateFileW(detail->DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32Test, RecordSizesAndArgumentsAreChecked) {
    devices().add(GUID_DEVINTERFACE_CONTROL);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceData();
    // The record's size with a 4-byte pointer field; with the 8-byte one of a 64-bit build it is
    // 32.
    data.cbSize = 28;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = 32;
    // Has to succeed, since it fills the record that the detail calls below need.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data));

    std::uint8_t block[512] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
    // The block is large enough for the path, so the refusal is due to cbSize alone. The error
    // also differs from the one for a block that is too small.
    for (DWORD wrong : {0u, 4u, 5u, 6u, 12u}) {
        detail->cbSize = wrong;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof block, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << wrong;
    }
    // A null buffer is accepted only with size 0, as in the sizing call.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 100, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    // Flags and the class.
    EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    // DIGCF_PRESENT alone asks for devices, not interfaces, and these sets hold interfaces only.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    // Without a class there is nothing to select the interfaces by.
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // An interface record of one set names nothing in another.
    HDEVINFO other = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    DWORD required = 0;
    // Both sets list the same interface, yet the record is refused: it is tied to the set that
    // filled it in.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(other, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The handle is dead after the first destroy, for a second destroy as well as for enumeration.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The set is empty, as no device was added; only its owner matters here.
TEST_F(Win32Test, ASetBelongsToTheProcessThatMadeIt) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    PEPROCESS other = sim::process::create("other");
    {
        sim::process::ScopedCurrent in(other);
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The exit of the other process must not take this set along, so one is still counted and its
    // maker can destroy it.
    sim::process::exitProcess(other);
    EXPECT_EQ(sim::program::live().deviceInfoSets, 1u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

} // namespace
} // namespace win32test
