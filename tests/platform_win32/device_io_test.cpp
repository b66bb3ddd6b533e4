// CreateFile on device interface paths, DeviceIoControl's buffered copies and failure answers, and
// CloseHandle, all in the calling process.
#include "tests/platform_win32/win32_fixture.h"

#include "platform/kernel/device_interface.h"

#include <gmock/gmock.h>

#include <cstring>

namespace win32test {
namespace {

using ::testing::ElementsAre;

// Opens fake devices through their interface paths, sends them control requests and compares two
// views: what the caller gets (result, last error, buffers) and what the driver recorded. Handles
// belong to the process that is current when they are made, so some tests switch processes with
// ScopedCurrent to show where a handle stops working. The last error is read directly after the
// failing call, before another call can replace it. This control code serves all requests, because
// the device's handler decides the answer.
constexpr ULONG kCode = IOCTL_DEVICE_REQUEST;

TEST_F(Win32Test, CreateFileOpensAnEnabledInterfaceInTheCallingProcessInBothForms) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    HANDLE a = CreateFileA(devices().path(d).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    std::u16string upper = devices().widePath(d);
    // Upper-cases the ASCII letters, so the second open succeeds only if interface names are
    // matched without regard to case.
    for (char16_t& c : upper)
        c = c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
    HANDLE w = CreateFileW(upper.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    // Each open makes its own file, even on the same device.
    EXPECT_NE(a, w);
    const auto seen = devices().seen(d);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[0].process, process_);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(w));
    // Closing the only handle to a file sends cleanup and then close, so the pair for a is
    // finished before the pair for w begins.
    EXPECT_THAT(devices().majors(d), ElementsAre(IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE,
                                                 IRP_MJ_CLEANUP, IRP_MJ_CLOSE));
}

// What follows the interface's own name reaches the driver as the file name (how a filter is opened by
// its reference string).
TEST_F(Win32Test, CreateFileNamesWhatFollowsTheInterface) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    // The suffix goes directly after the interface path, and its leading backslash stays part of
    // the file name.
    const std::u16string named = devices().widePath(d) + u"\\Wave\\1";
    HANDLE plain =
        CreateFileW(devices().widePath(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE file = CreateFileW(named.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const auto seen = devices().seen(d);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].fileName, u"");
    EXPECT_EQ(seen[1].fileName, u"\\Wave\\1");
    CloseHandle(plain);
    CloseHandle(file);
}

// The table covers names and dispositions refused outright; the steps after it use a good path
// that fails first by the driver's answer and then because the interface is off.
TEST_F(Win32Test, CreateFileFailures) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    const std::string path = devices().path(d);
    struct Case {
        const char* what;
        const char* name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"unknown path", "\\\\?\\FAKE#NONE#1#{00000000-0000-0000-0000-000000000000}", OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"no path", nullptr, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
        {"create disposition", path.c_str(), CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
        {"a file of a file system", "/etc/passwd", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clears the error of the row before, so a call that sets none cannot pass on a leftover
        // value.
        SetLastError(0);
        EXPECT_EQ(CreateFileA(c.name, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Here the open reaches the driver, and the driver's status is what becomes the Win32 error.
    devices().setCreateStatus(d, STATUS_ACCESS_DENIED);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Put back to success so that the next failure can only come from the disabled interface.
    devices().setCreateStatus(d, STATUS_SUCCESS);
    devices().disable(d);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // A disabled interface gives the same answer as a path that never existed.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // None of the failed opens may leave a handle behind, including the one the driver refused.
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
}

TEST_F(Win32Test, DeviceIoControlCopiesInAndOutOfOneBlock) {
    const int d =
        devices().add(GUID_DEVINTERFACE_CONTROL, [](std::uint8_t* b, ULONG, ULONG, ULONG_PTR* info) {
            for (int i = 0; i < 16; ++i)
                b[i] = static_cast<std::uint8_t>(b[i] + 1);
            *info = 16;
            return STATUS_SUCCESS;
        });
    HANDLE h = CreateFileA(devices().path(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::uint8_t block[128];
    for (int i = 0; i < 128; ++i)
        block[i] = static_cast<std::uint8_t>(i);
    // A start value other than the expected one proves that the call writes the count.
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(h, kCode, block, 128, block, 128, &returned, nullptr));
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(block[0], 1);
    // Byte 15 went in as 15 and came back one higher.
    EXPECT_EQ(block[15], 16);
    EXPECT_EQ(block[16], 16); // beyond Information: not copied back
    const auto seen = devices().seen(d);
    // The open and the control request; the request is therefore entry 1.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].ioControlCode, kCode);
    EXPECT_EQ(seen[1].inputLength, 128u);
    EXPECT_EQ(seen[1].outputLength, 128u);
    EXPECT_EQ(seen[1].process, process_);
    // The input is recorded before the handler runs, so it shows what the caller sent.
    EXPECT_EQ(seen[1].input[127], 127);
    CloseHandle(h);
}

// A refused request answers FALSE, copies nothing back and sets the error of its status.
TEST_F(Win32Test, DeviceIoControlFailureCopiesNothingAndSetsTheError) {
    // The handler holds this by reference, so one device and one handle serve the whole table;
    // each round sets it before its call.
    NTSTATUS answer = STATUS_SUCCESS;
    const int d =
        devices().add(GUID_DEVINTERFACE_CONTROL, [&answer](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
            // Overwrites the whole system buffer before failing: if anything were copied back, the
            // caller's 0x11 bytes would turn into 0xEE.
            std::memset(b, 0xEE, 128);
            return answer;
        });
    HANDLE h = CreateFileA(devices().path(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The mapping is many to one: both handle statuses give ERROR_INVALID_HANDLE, and a pending
    // delete looks like a denied access. The last row has a status without a Win32 counterpart,
    // for which ERROR_MR_MID_NOT_FOUND is the general answer.
    const struct {
        NTSTATUS status;
        DWORD error;
    } table[] = {
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {NtStatus(0xC0001234), ERROR_MR_MID_NOT_FOUND},
    };
    for (const auto& row : table) {
        answer = row.status;
        std::uint8_t block[128];
        std::memset(block, 0x11, sizeof block);
        DWORD returned = 99;
        EXPECT_FALSE(DeviceIoControl(h, kCode, block, 128, block, 128, &returned, nullptr))
            << std::hex << row.status;
        EXPECT_EQ(GetLastError(), row.error) << std::hex << row.status;
        // The count is set to 0 on failure and does not keep the caller's 99.
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(block[0], 0x11);
        EXPECT_EQ(block[127], 0x11);
    }
    CloseHandle(h);
}

TEST_F(Win32Test, DeviceIoControlRefusesWhatIsNotADeviceFileOfTheProcess) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    HANDLE h = CreateFileA(devices().path(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::uint8_t block[128] = {};
    DWORD returned = 0;
    // Null, the invalid value, a real handle of the wrong object type and a made-up number all get
    // the same error.
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, event, reinterpret_cast<HANDLE>(0x12345678)}) {
        EXPECT_FALSE(DeviceIoControl(bad, kCode, block, 128, block, 128, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Without an OVERLAPPED structure the pointer for the byte count is required, even though the
    // handle is good.
    EXPECT_FALSE(DeviceIoControl(h, kCode, block, 128, block, 128, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The same handle value in another process names nothing there.
    PEPROCESS other = sim::process::create("other");
    {
        sim::process::ScopedCurrent in(other);
        EXPECT_FALSE(DeviceIoControl(h, kCode, block, 128, block, 128, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The failed close must not touch the owner's handle: the call with the bad buffer below
        // still gets past the handle check with h.
        EXPECT_FALSE(CloseHandle(h));
    }
    sim::process::exitProcess(other);
    // A buffer the process cannot reach: nothing is sent.
    devices().clearSeen(d);
    // Only the input pointer is bad; the output block and the handle are usable, so the error can
    // only come from reading the input.
    EXPECT_FALSE(
        DeviceIoControl(h, kCode, reinterpret_cast<void*>(0x10), 128, block, 128, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_TRUE(devices().seen(d).empty());
    CloseHandle(h);
    CloseHandle(event);
}

TEST_F(Win32Test, CloseHandleOfNullOrInvalidValueIsHarmlessAndAClosedHandleStaysClosed) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    HANDLE h = CreateFileA(devices().path(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // INVALID_HANDLE_VALUE has the same value as the pseudo handle of the current process, so
    // closing it succeeds and closes nothing; the count below stays at 1.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(sim::process::handleCount(process_), 1u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    std::uint8_t block[128] = {};
    DWORD returned = 0;
    // The closed handle value must not reach the device again.
    EXPECT_FALSE(DeviceIoControl(h, kCode, block, 128, block, 128, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // One open, one cleanup and one close: neither the second close nor the late control request
    // got to the driver.
    EXPECT_THAT(devices().majors(d), ElementsAre(IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE));
}

// The host process opens a device file and an event and closes neither, leaving both to its exit.
TEST_F(Win32Test, AnExitingProcessClosesItsDeviceFilesInItsOwnContext) {
    const int d = devices().add(GUID_DEVINTERFACE_CONTROL);
    PEPROCESS host = sim::process::create("host");
    {
        sim::process::ScopedCurrent in(host);
        ASSERT_NE(CreateFileA(devices().path(d).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    }
    EXPECT_EQ(sim::process::handleCount(host), 2u);
    sim::process::exitProcess(host);
    EXPECT_EQ(sim::process::handleCount(host), 0u);
    const auto seen = devices().seen(d);
    // The create, then the cleanup and close that the exit caused.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].major, IRP_MJ_CLEANUP);
    // The exit is requested while the test's own process is current, yet the driver sees the
    // cleanup in the context of the process that owned the file.
    EXPECT_EQ(seen[1].process, host);
}

} // namespace
} // namespace win32test
