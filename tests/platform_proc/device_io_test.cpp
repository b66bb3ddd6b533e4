// Device I/O from a process: the file object bound to the opener, METHOD_BUFFERED's system buffer and
// copy-back rules, requests run in the caller's thread and process, and cleanup and close when a handle
// is closed or its process exits.
#include "platform/kernel/file_object.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "tests/platform_proc/recording_driver.h"
#include "tests/support/machine_test.h"

#include <array>
#include <cstring>

namespace {

// Each test primes the recording driver with an answer, sends requests through sim::process as a
// client process would, and then checks both ends: the status, byte count and buffer the caller
// gets back, and the records the driver kept. Opening a device is itself recorded, so a control
// request's record follows that of the create. An answer set once serves every later control
// request until it is replaced, which lets loops and threads share it. The order of calls matters:
// counts and snapshots of the records are taken before steps that would add more.
constexpr ULONG kIoctl = CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS); // 0x2A3BB8

using DeviceIoTest = recording::DeviceTest;

TEST_F(DeviceIoTest, RequestsRunInTheCallersThreadAndProcess) {
    HANDLE file = open();
    std::array<std::uint8_t, 128> block{};
    std::uint32_t bytes = 0;
    recording::setControlAnswer({STATUS_SUCCESS, 128});
    ASSERT_EQ(
        sim::process::deviceIoControl(process_, file, kIoctl, block.data(), 128, block.data(), 128, &bytes),
        STATUS_SUCCESS);
    const std::vector<recording::Seen> seen = recording::seen();
    // One record comes from open() and one from the control request; the handle is still open, so
    // no cleanup or close has been recorded yet.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[1].major, IRP_MJ_DEVICE_CONTROL);
    for (const recording::Seen& s : seen) {
        EXPECT_EQ(s.process, process_);
        EXPECT_EQ(s.irql, PASSIVE_LEVEL);
        EXPECT_EQ(s.requestorMode, UserMode);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        // This has to be an assertion that stops the test, because seen[0].file is dereferenced
        // after the loop.
        ASSERT_NE(s.file, nullptr);
        EXPECT_EQ(s.file, seen[0].file);
    }
    EXPECT_EQ(seen[0].file->Process, process_);
    EXPECT_EQ(seen[0].file->DeviceObject, device_);
    EXPECT_EQ(seen[1].ioControlCode, 0x2A3BB8u);
    // The caller's thread outside the request is back in its own process.
    EXPECT_EQ(PsGetCurrentProcess(), sim::process::systemProcess());
}

TEST_F(DeviceIoTest, BufferedCopyBackFollowsTheStatus) {
    struct Case {
        const char* what;
        NTSTATUS status;
        ULONG_PTR information;
        std::uint32_t outLength;
        // Bytes expected both in the reported count and as overwritten in the caller's buffer.
        std::uint32_t expectedBack;
    };
    // Unless the status is an error, the expected count is the smaller of information and
    // outLength: 4096 against 64 gives 64, and 16 against 128 gives 16. STATUS_BUFFER_OVERFLOW
    // fails NT_SUCCESS yet still copies its 32 bytes, so the rule turns on error severity, not on
    // NT_SUCCESS.
    const Case cases[] = {
        {"success, whole block", STATUS_SUCCESS, 128, 128, 128},
        {"success, part of it", STATUS_SUCCESS, 16, 128, 16},
        {"information beyond the output", STATUS_SUCCESS, 4096, 64, 64},
        {"warning status", STATUS_BUFFER_OVERFLOW, 32, 128, 32},
        {"error status", STATUS_INVALID_PARAMETER, 128, 128, 0},
        {"error status, other code", STATUS_UNSUCCESSFUL, 128, 128, 0},
    };
    HANDLE file = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Twice the largest output length, so the check below also covers bytes past the end of
        // the output. Each byte holds its own index, and in the first 128 none equals the 0xA5
        // answer, so a copied byte there can't be mistaken for an untouched one.
        std::array<std::uint8_t, 256> block;
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i);
        recording::setControlAnswer({c.status, c.information, 0xA5, false});
        // A start value no case expects, so a call that left the count alone would show up, above
        // all in the error cases that must give 0.
        std::uint32_t bytes = 999;
        EXPECT_EQ(sim::process::deviceIoControl(process_, file, kIoctl, block.data(), 128, block.data(),
                                                c.outLength, &bytes),
                  c.status);
        EXPECT_EQ(bytes, c.expectedBack);
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Input and output are the same buffer, so whatever isn't copied back keeps its input
            // value: with 16 bytes back, byte 15 is 0xA5 and byte 16 is still 16.
            const std::uint8_t expected = i < c.expectedBack ? 0xA5 : static_cast<std::uint8_t>(i);
            ASSERT_EQ(block[i], expected) << "byte " << i;
        }
    }
}

TEST_F(DeviceIoTest, SystemBufferHoldsACopyOfTheInput) {
    HANDLE file = open();
    std::array<std::uint8_t, 128> input;
    // A nonzero fill tells copied input apart from the zeros expected after it.
    input.fill(0x3C);
    std::array<std::uint8_t, 128> output{};
    std::uint32_t bytes = 0;
    // A short input and a longer output: max(in, out) bytes, the input first, nothing stale after it.
    ASSERT_EQ(
        sim::process::deviceIoControl(process_, file, kIoctl, input.data(), 16, output.data(), 128, &bytes),
        STATUS_SUCCESS);
    // A longer input than output.
    ASSERT_EQ(
        sim::process::deviceIoControl(process_, file, kIoctl, input.data(), 128, output.data(), 8, &bytes),
        STATUS_SUCCESS);
    const std::vector<recording::Seen> seen = recording::seen();
    ASSERT_EQ(seen.size(), 3u);
    const recording::Seen& shortIn = seen[1];
    EXPECT_EQ(shortIn.inputLength, 16u);
    EXPECT_EQ(shortIn.outputLength, 128u);
    ASSERT_EQ(shortIn.systemBuffer.size(), 128u);
    for (std::size_t i = 0; i < 128; ++i)
        ASSERT_EQ(shortIn.systemBuffer[i], i < 16 ? 0x3C : 0) << "byte " << i;
    // The larger length is the input's here, so an output of 8 bytes must not cut the copy the
    // driver sees.
    ASSERT_EQ(seen[2].systemBuffer.size(), 128u);
    EXPECT_EQ(std::memcmp(seen[2].systemBuffer.data(), input.data(), 128), 0);
}

TEST_F(DeviceIoTest, RequestCompletedLaterFromDispatchLevel) {
    HANDLE file = open();
    std::array<std::uint8_t, 128> block{};
    // With the last field set, the driver finishes the request later instead of inside its
    // dispatch. The caller must still get the final status and data, not STATUS_PENDING, so the
    // call has to wait for completion.
    recording::setControlAnswer({STATUS_SUCCESS, 128, 0x77, true});
    std::uint32_t bytes = 0;
    ASSERT_EQ(
        sim::process::deviceIoControl(process_, file, kIoctl, block.data(), 128, block.data(), 128, &bytes),
        STATUS_SUCCESS);
    EXPECT_EQ(bytes, 128u);
    // The last byte of a block that began as zeros shows that the copy-back ran over the full
    // length.
    EXPECT_EQ(block[127], 0x77);
}

TEST_F(DeviceIoTest, SeveralProcessesSendAtOnce) {
    PEPROCESS host = sim::process::create("host");
    recording::setControlAnswer({STATUS_SUCCESS, 128, 0xA5, false});
    constexpr int kRequests = 200;
    // Each client opens its own handle, since a handle is valid only in its own process, and fills
    // its input with a marker that identifies the sender in the records.
    auto client = [this](PEPROCESS process, std::uint8_t marker) {
        return sim::process::startThread(process, [this, process, marker] {
            HANDLE file = nullptr;
            ASSERT_EQ(sim::process::openDevice(process, device_, &file), STATUS_SUCCESS);
            for (int i = 0; i < kRequests; ++i) {
                std::array<std::uint8_t, 128> block;
                // The previous round's answer overwrote the block with 0xA5, so the marker must be
                // written again before each request.
                block.fill(marker);
                std::uint32_t bytes = 0;
                ASSERT_EQ(sim::process::deviceIoControl(process, file, kIoctl, block.data(), 128,
                                                        block.data(), 128, &bytes),
                          STATUS_SUCCESS);
                ASSERT_EQ(block[64], 0xA5);
            }
            EXPECT_EQ(sim::process::closeHandle(process, file), STATUS_SUCCESS);
        });
    };
    std::thread a = client(process_, 1);
    std::thread b = client(host, 2);
    a.join();
    b.join();
    // Creates, cleanups and closes of both clients are interleaved with the control requests, so
    // records are picked by major function, not by position.
    int controls = 0;
    for (const recording::Seen& s : recording::seen()) {
        if (s.major != IRP_MJ_DEVICE_CONTROL)
            continue;
        ++controls;
        // Each request ran in its sender's process with its sender's input.
        EXPECT_EQ(s.systemBuffer.at(0), s.process == process_ ? 1 : 2);
    }
    EXPECT_EQ(controls, 2 * kRequests);
    sim::process::exitProcess(host);
}

TEST_F(DeviceIoTest, RefusedRequestsReachNoDriver) {
    HANDLE file = open();
    // A valid handle of the right process, so only its object type can cause the refusal.
    HANDLE event = sim::process::createEvent(process_, false, false, EVENT_ALL_ACCESS);
    PEPROCESS other = sim::process::create("other");
    HANDLE foreign = nullptr;
    // The refusal of this handle relies on its value not matching an open file handle in process_.
    ASSERT_EQ(sim::process::openDevice(other, device_, &foreign), STATUS_SUCCESS);
    void* kernel = ExAllocatePoolWithTag(NonPagedPool, 128, PoolTag("Test"));
    std::array<std::uint8_t, 128> block{};
    std::vector<std::uint8_t> heap(128); // the host's heap is no process's memory
    // The same pointer is passed as input and output. It can be read as input, so it is the check
    // for writing the answer that must refuse it.
    void* readOnly = sim::process::allocate(process_, 128, sim::process::Access::ReadOnly);
    // Taken after both opens, whose creates are recorded, so that any growth can come only from
    // the refused requests.
    const std::size_t before = recording::seen().size();
    struct Case {
        const char* what;
        HANDLE handle;
        ULONG code;
        void* buffer;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"closed or garbage handle", reinterpret_cast<HANDLE>(0x7777), kIoctl, block.data(),
         STATUS_INVALID_HANDLE},
        {"another process's handle", foreign, kIoctl, block.data(), STATUS_INVALID_HANDLE},
        {"not a file", event, kIoctl, block.data(), STATUS_OBJECT_TYPE_MISMATCH},
        {"kernel address", file, kIoctl, kernel, STATUS_ACCESS_VIOLATION},
        {"host heap", file, kIoctl, heap.data(), STATUS_ACCESS_VIOLATION},
        {"read-only answer buffer", file, kIoctl, readOnly, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts nonzero so that the check for 0 proves a refused call clears the count.
        std::uint32_t bytes = 5;
        EXPECT_EQ(
            sim::process::deviceIoControl(process_, c.handle, c.code, c.buffer, 128, c.buffer, 128, &bytes),
            c.expected);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(recording::seen().size(), before);
    ExFreePoolWithTag(kernel, PoolTag("Test"));
    // Exiting closes the foreign handle, which sends the driver a cleanup and a close, so it must
    // come after the record count is compared.
    sim::process::exitProcess(other);
}

TEST_F(DeviceIoTest, ClosingTheHandleSendsCleanupThenClose) {
    HANDLE file = open();
    ASSERT_EQ(sim::process::handleCount(process_), 1u);
    ASSERT_EQ(sim::process::closeHandle(process_, file), STATUS_SUCCESS);
    const std::vector<recording::Seen> seen = recording::seen();
    ASSERT_EQ(recording::majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    for (const recording::Seen& s : seen) {
        EXPECT_EQ(s.process, process_);
        EXPECT_EQ(s.file, seen[0].file);
        EXPECT_EQ(s.irql, PASSIVE_LEVEL);
    }
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
    std::uint32_t bytes = 0;
    std::uint8_t block[128] = {};
    EXPECT_EQ(sim::process::deviceIoControl(process_, file, kIoctl, block, 128, block, 128, &bytes),
              STATUS_INVALID_HANDLE);
}

TEST_F(DeviceIoTest, ProcessExitClosesEveryHandle) {
    open();
    open();
    sim::process::createEvent(process_, true, false, EVENT_ALL_ACCESS);
    // Two files and one event; the event counts as a handle but adds nothing to the driver's
    // records.
    ASSERT_EQ(sim::process::live().handles, 3u);
    sim::process::exitProcess(process_);
    EXPECT_TRUE(sim::process::exited(process_));
    // The first file gets both its cleanup and its close before the second file's cleanup begins.
    EXPECT_EQ(recording::majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP,
                                                       IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    for (const recording::Seen& s : recording::seen())
        EXPECT_EQ(s.process, process_);
    EXPECT_EQ(sim::process::live().handles, 0u);
    EXPECT_EQ(sim::process::live().processes, 0u);
    // An exited process opens nothing more.
    HANDLE late = nullptr;
    EXPECT_EQ(sim::process::openDevice(process_, device_, &late), STATUS_PROCESS_IS_TERMINATING);
    EXPECT_EQ(sim::process::createEvent(process_, true, false, EVENT_ALL_ACCESS), nullptr);
}

TEST_F(DeviceIoTest, FailedCreateLeavesNoHandle) {
    recording::setCreateStatus(STATUS_DELETE_PENDING);
    // A non-null start value shows that the failed open itself sets the handle to null.
    HANDLE file = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(sim::process::openDevice(process_, device_, &file), STATUS_DELETE_PENDING);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
    // Exit comes before the records are checked, so a file left behind by the failed create would
    // appear as an extra cleanup or close.
    sim::process::exitProcess(process_);
    EXPECT_EQ(recording::majors(), (std::vector<UCHAR>{IRP_MJ_CREATE}));
}

} // namespace
