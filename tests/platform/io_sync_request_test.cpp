// Synchronous requests built by the I/O manager: the caller's status block and event, the IRP freed by
// the I/O manager whether the request completes inside IoCallDriver or later, buffered output copied
// back only for a status that is not an error, and the IRP trace they leave.
#include "tests/platform/io_test_driver.h"

#include "platform/sim/pool.h"
#include "platform/usb/urb.h"

namespace veska::test {
namespace {

// Builds requests the way a function driver does, sends them to test devices whose handlers are
// lambdas, and checks what comes back through the return status, the status block, the event, the
// output buffer and the trace. The fixture's one event and status block serve each request in
// turn, so a test that sends several clears the event before the next. Handlers run inside
// IoCallDriver and record what they see in locals of the test. Once a request is sent, results are
// read from the status block and not from the IRP, which completion frees.
constexpr ULONG kBufferedCode = CTL_CODE(0x22, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

class SyncRequestTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A notification event stays set after a wait, so a test can still read its state as 1
        // once SubmitAndWait has waited on it.
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        // Neither this status nor 99 is a value the tests expect, so a status block that was not
        // written shows up.
        iosb_.Status = STATUS_UNSUCCESSFUL;
        iosb_.Information = 99;
    }
    KEVENT event_;
    IO_STATUS_BLOCK iosb_{};
};

// Sends an URB down the way a function driver does and waits only when the lower driver pends.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT lower, PVOID urb, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    // TRUE makes this an internal device control request. The I/O manager frees the IRP on
    // completion, so there is no free here.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0,
                                             TRUE, event, iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The next stack location is the one the lower driver will see as its current one, so the URB
    // has to be stored there before IoCallDriver.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    // After the call the IRP may be gone, so it is not touched again. For a pended request the
    // status block holds the final status only once the event is set; an inline completion needs
    // no wait.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

TEST_F(SyncRequestTest, InternalControlRequestCompletesInlineOrLater) {
    // Only the address matters: the handlers compare or pass on the pointer and do not read an URB
    // through it.
    int urb = 0;
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pended" : "inline");
        // The inline pass leaves the event set. Left that way, it could end the pended pass's wait
        // before the completer thread has finished the request.
        KeClearEvent(&event_);
        PVOID seenUrb = nullptr;
        UCHAR seenMajor = 0;
        ULONG seenCode = 0;
        Handler answer = pend ? PendThenComplete(STATUS_DEVICE_DATA_ERROR, 12)
                              : CompleteWith(STATUS_DEVICE_DATA_ERROR, 12);
        PDEVICE_OBJECT lower = device([&](PDEVICE_OBJECT d, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            seenUrb = sp->Parameters.Others.Argument1;
            seenMajor = sp->MajorFunction;
            seenCode = sp->Parameters.DeviceIoControl.IoControlCode;
            // The stack location is read before this call because answer may complete the IRP, or
            // hand it to the completer thread, and either can free it.
            return answer(d, irp);
        });
        EXPECT_EQ(SubmitAndWait(lower, &urb, &event_, &iosb_), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(seenUrb, &urb);
        EXPECT_EQ(seenMajor, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        // The literal pins the control code's value: device type 0x22 shifted left by 16, function
        // 0 and transfer method 3 give 0x220003.
        EXPECT_EQ(seenCode, 0x220003u);
        EXPECT_EQ(iosb_.Status, STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(iosb_.Information, 12u);
        EXPECT_EQ(KeReadStateEvent(&event_), 1); // set in both cases
        // The wait can end while the completer thread is still inside IoCompleteRequest. Draining
        // lets that work return, so the count of live IRPs is taken after the free.
        drainLater();
        EXPECT_EQ(sim::io::live().irps, 0u);
    }
}

struct BufferedCase {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;
    std::size_t copied; // bytes of the output buffer that change
};

TEST_F(SyncRequestTest, BufferedOutputComesBackUnlessTheStatusIsAnError) {
    // The bytes copied are the smaller of information and the 8-byte output length, or 0 for an
    // error: 64 gives 8, 3 gives 3. STATUS_BUFFER_OVERFLOW has warning severity, so its data still
    // comes back.
    const BufferedCase cases[] = {
        {"success", STATUS_SUCCESS, 8, 8},
        {"success, shorter answer", STATUS_SUCCESS, 3, 3},
        {"information beyond the output length", STATUS_SUCCESS, 64, 8},
        {"warning still copies", STATUS_BUFFER_OVERFLOW, 8, 8},
        {"error copies nothing", STATUS_INVALID_PARAMETER, 8, 0},
    };
    for (const BufferedCase& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR input[4] = {1, 2, 3, 4};
        UCHAR output[8];
        // The fill lies outside the handler's answer bytes 0x10 to 0x17, so each output byte shows
        // whether it was copied.
        std::memset(output, 0xEE, sizeof output);
        PDEVICE_OBJECT lower = device([&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sp->MajorFunction, IRP_MJ_DEVICE_CONTROL);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, 4u);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, 8u);
            auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // Buffered transfer uses one system buffer for both directions. The input has to be
            // checked before the loop below overwrites it with the answer.
            EXPECT_EQ(std::memcmp(buffer, input, 4), 0);
            for (int i = 0; i < 8; ++i)
                buffer[i] = static_cast<UCHAR>(0x10 + i);
            return Complete(irp, c.status, c.information);
        });
        KeClearEvent(&event_);
        // FALSE selects IRP_MJ_DEVICE_CONTROL. The handler completes inline, so the output and
        // status block can be checked right after IoCallDriver, without a wait.
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, lower, input, sizeof input, output,
                                                 sizeof output, FALSE, &event_, &iosb_);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(lower, irp), c.status);
        // With 3 bytes copied, the buffer reads 0x10, 0x11, 0x12 and then five times 0xEE.
        for (std::size_t i = 0; i < sizeof output; ++i)
            EXPECT_EQ(output[i], i < c.copied ? 0x10 + i : 0xEE) << "byte " << i;
        EXPECT_EQ(iosb_.Status, c.status);
    }
}

TEST_F(SyncRequestTest, BuilderFailsWhenThePoolIsOut) {
    PDEVICE_OBJECT lower = device(CompleteWith(STATUS_SUCCESS));
    // The fault stays armed until clearFaults, so it covers both builders. The tag is four
    // characters, including the trailing space.
    sim::pool::failTag("Irp ");
    EXPECT_EQ(IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0,
                                            TRUE, &event_, &iosb_),
              nullptr);
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event_, &iosb_), nullptr);
    // The fault has to be gone before the next call, or a null result there could come from the
    // pool and not from the refused major function.
    sim::pool::clearFaults();
    // Only Plug and Play requests are built synchronously here.
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_READ, lower, nullptr, 0, nullptr, &event_, &iosb_),
              nullptr);
}

TEST_F(SyncRequestTest, TraceRecordsOrderDevicesStatusesAndLevels) {
    // The bottom driver keeps the IRP; the test completes it at DISPATCH_LEVEL once the call returned, so
    // that the order is fixed.
    PIRP held = nullptr;
    PDEVICE_OBJECT bottom = device([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // PassDown skips its own stack location, so bottom reuses it. That is why the trace below has
    // a Complete entry for bottom and none for top.
    PDEVICE_OBJECT top = deviceOn(bottom, PassDown(bottom));
    sim::io::clearTrace();
    int urb = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, top, nullptr, 0, nullptr, 0, TRUE,
                                             &event_, &iosb_);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    ASSERT_EQ(held, irp);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Complete(held, STATUS_SUCCESS);
    // The IRQL is lowered before the wait, since a wait without a time-out is not allowed at
    // DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
    using E = sim::io::Event;
    auto trace = sim::io::trace();
    struct Expect {
        E event;
        PDEVICE_OBJECT device;
        NTSTATUS status;
        KIRQL irql;
    };
    // Calls are logged on the way down and returns on the way up, so bottom's Return precedes
    // top's. The completion then adds Complete and Free at the raised IRQL.
    const Expect expected[] = {
        {E::Call, top, 0, PASSIVE_LEVEL},
        {E::Call, bottom, 0, PASSIVE_LEVEL},
        {E::Return, bottom, STATUS_PENDING, PASSIVE_LEVEL},
        {E::Return, top, STATUS_PENDING, PASSIVE_LEVEL},
        {E::Complete, bottom, STATUS_SUCCESS, DISPATCH_LEVEL},
        {E::Free, nullptr, STATUS_SUCCESS, DISPATCH_LEVEL},
    };
    ASSERT_EQ(trace.size(), std::size(expected));
    for (std::size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].order, i + 1);
        EXPECT_EQ(trace[i].event, expected[i].event);
        EXPECT_EQ(trace[i].device, expected[i].device);
        EXPECT_EQ(trace[i].status, expected[i].status);
        EXPECT_EQ(trace[i].irql, expected[i].irql);
        if (trace[i].event != E::Free) {
            EXPECT_EQ(trace[i].major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
            EXPECT_EQ(trace[i].ioControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
        }
    }
    sim::io::setTraceLimit(2);
    EXPECT_EQ(sim::io::trace().size(), 2u);
    // Six entries cut to a limit of two leave four counted as dropped.
    EXPECT_EQ(sim::io::droppedTraceEntries(), 4u);
    sim::io::setTraceLimit(65536);
}

TEST_F(SyncRequestTest, BuildersAndCallsCheckTheIrql) {
    PDEVICE_OBJECT lower = device(CompleteWith(STATUS_SUCCESS));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event_, &iosb_);
    KeLowerIrql(old);
    EXPECT_TRUE(tookViolation({"IoBuildSynchronousFsdRequest", "PASSIVE_LEVEL"}));
    // The violation is reported but the builder still returns an IRP, which the second half of the
    // test sends.
    ASSERT_NE(irp, nullptr);
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoCallDriver(lower, irp);
    KeLowerIrql(old);
    EXPECT_TRUE(tookViolation({"IoCallDriver", "DISPATCH_LEVEL at most"}));
    takeViolations();
}

} // namespace
} // namespace veska::test
