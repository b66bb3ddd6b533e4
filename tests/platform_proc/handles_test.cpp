// Handle tables and event objects: what ObReferenceObjectByHandle answers, that the kernel's reference
// outlives the user's handle, that values are never reused, and that an event set at DISPATCH_LEVEL
// wakes a user thread waiting on it.
#include "platform/kernel/ke.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/process.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "tests/platform_proc/recording_driver.h"
#include "tests/support/machine_test.h"

#include <atomic>
#include <chrono>
#include <set>

namespace {

// Handles are exercised from two sides: as the user, through sim::process helpers that take the
// process explicitly, and as the kernel, through ObReferenceObjectByHandle, which looks the handle
// up in the current process. Kernel lookups therefore run inside a ScopedCurrent, and each
// successful one is paired with ObDereferenceObject. The fixture adds a second process so that a
// handle can be tried where it does not belong. The last test joins both sides: a user thread
// waits on a handle while a DPC sets the event through the referenced pointer.
class HandlesTest : public recording::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        other_ = sim::process::create("host");
    }
    void TearDown() override {
        // A process not exited by machine shutdown is reported, so this one goes before the base
        // class tears the machine down.
        sim::process::exitProcess(other_);
        DeviceTest::TearDown();
    }

    PEPROCESS other_ = nullptr;
};

TEST_F(HandlesTest, ReferencingByHandleAnswersTheDocumentedStatuses) {
    HANDLE full = sim::process::createEvent(process_, false, false, EVENT_ALL_ACCESS);
    HANDLE waitOnly = sim::process::createEvent(process_, false, false, SYNCHRONIZE);
    // Closed before the next two handles are created: since values are not reused, neither of them
    // can make this stale value valid again.
    HANDLE closed = sim::process::createEvent(process_, false, false, EVENT_ALL_ACCESS);
    ASSERT_EQ(sim::process::closeHandle(process_, closed), STATUS_SUCCESS);
    HANDLE foreign = sim::process::createEvent(other_, false, false, EVENT_ALL_ACCESS);
    HANDLE file = open();

    struct Case {
        const char* what;
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    // The last two rows differ only in the mode: the same SYNCHRONIZE-only handle is denied
    // EVENT_MODIFY_STATE for UserMode but granted it for KernelMode, where the handle's rights are
    // not checked.
    const Case cases[] = {
        {"event with the modify right", full, UserMode, STATUS_SUCCESS},
        {"null", nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"garbage", reinterpret_cast<HANDLE>(0x12345678), UserMode, STATUS_INVALID_HANDLE},
        {"closed", closed, UserMode, STATUS_INVALID_HANDLE},
        {"another process's", foreign, UserMode, STATUS_INVALID_HANDLE},
        {"not an event", file, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"without the modify right", waitOnly, UserMode, STATUS_ACCESS_DENIED},
        {"without the right, for kernel mode", waitOnly, KernelMode, STATUS_SUCCESS},
    };
    sim::process::ScopedCurrent current(process_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null dummy so that the null check in the failing cases proves the call
        // itself cleared the output.
        PVOID object = reinterpret_cast<PVOID>(1);
        OBJECT_HANDLE_INFORMATION info{};
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, EVENT_MODIFY_STATE, *ExEventObjectType, c.mode, &object,
                                            &info),
                  c.expected);
        if (NT_SUCCESS(c.expected)) {
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 0);
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
}

TEST_F(HandlesTest, KernelReferenceOutlivesTheHandle) {
    HANDLE handle = sim::process::createEvent(process_, true, false, EVENT_ALL_ACCESS);
    PVOID object = nullptr;
    {
        sim::process::ScopedCurrent current(process_);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                            nullptr),
                  STATUS_SUCCESS);
    }
    // One count for the open handle and one for the pointer just referenced; closing the handle
    // drops it to 1.
    EXPECT_EQ(sim::io::referenceCount(object), 2);
    ASSERT_EQ(sim::process::closeHandle(process_, handle), STATUS_SUCCESS);
    EXPECT_EQ(sim::process::closeHandle(process_, handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(sim::process::setEvent(process_, handle), STATUS_INVALID_HANDLE);
    // The object is still there for the kernel.
    EXPECT_EQ(sim::io::referenceCount(object), 1);
    // Works on the object pointer, so it needs neither the closed handle nor a current process.
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
    ObDereferenceObject(object);
}

TEST_F(HandlesTest, HandleValuesAreNeverReused) {
    std::set<HANDLE> seen;
    // Even rounds use other_, odd ones process_, and both feed one set, so a value must be unique
    // across processes too. Closing at once gives the table every chance to hand the same value
    // out again.
    for (int i = 0; i < 50; ++i) {
        PEPROCESS p = (i % 2) ? process_ : other_;
        HANDLE h = sim::process::createEvent(p, false, false, EVENT_ALL_ACCESS);
        EXPECT_TRUE(seen.insert(h).second);
        sim::process::closeHandle(p, h);
    }
    EXPECT_EQ(sim::process::live().handles, 0u);
}

TEST_F(HandlesTest, UserEventHelpersCheckRights) {
    // The right to modify covers set and reset but not waiting, which needs SYNCHRONIZE.
    HANDLE modifyOnly = sim::process::createEvent(process_, true, false, EVENT_MODIFY_STATE);
    EXPECT_EQ(sim::process::setEvent(process_, modifyOnly), STATUS_SUCCESS);
    EXPECT_EQ(sim::process::eventState(process_, modifyOnly), 1);
    EXPECT_EQ(sim::process::waitEvent(process_, modifyOnly, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim::process::resetEvent(process_, modifyOnly), STATUS_SUCCESS);
    EXPECT_EQ(sim::process::eventState(process_, modifyOnly), 0);
    // Auto-reset and initially signaled: the first wait succeeds at once and clears it, so the
    // second, with a zero timeout, finds nothing.
    HANDLE all = sim::process::createEvent(process_, false, true, EVENT_ALL_ACCESS);
    EXPECT_EQ(sim::process::waitEvent(process_, all, 0), STATUS_SUCCESS); // auto-reset: consumed
    EXPECT_EQ(sim::process::waitEvent(process_, all, 0), STATUS_TIMEOUT);
    EXPECT_EQ(sim::process::setEvent(other_, all), STATUS_INVALID_HANDLE);
}

struct Wake {
    KDPC dpc;
    PKEVENT event;
    // The initial value is not DISPATCH_LEVEL, so the final check also fails if the DPC never
    // stored a level.
    std::atomic<KIRQL> irql{0xFF};
};

void SetFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* w = static_cast<Wake*>(context);
    // Stored before the event is set, because setting it releases the user thread, and the test
    // reads the level once that thread has been joined.
    w->irql = KeGetCurrentIrql();
    KeSetEvent(w->event, IO_NO_INCREMENT, FALSE);
}

TEST_F(HandlesTest, EventSetAtDispatchLevelWakesWaitingUserThread) {
    HANDLE handle = sim::process::createEvent(process_, false, false, EVENT_ALL_ACCESS);
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    std::thread user = sim::process::startThread(process_, [&] {
        EXPECT_EQ(PsGetCurrentProcess(), process_);
        waited = sim::process::waitEvent(process_, handle);
    });
    Wake wake;
    {
        // The reference has to be taken while the handle is still open; later the DPC has only
        // this pointer to reach the event.
        sim::process::ScopedCurrent current(process_);
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                            nullptr),
                  STATUS_SUCCESS);
        wake.event = static_cast<PKEVENT>(object);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the user thread block first
    // The user closes its handle while it waits; the wait and the kernel's reference keep the event.
    EXPECT_EQ(sim::process::closeHandle(process_, handle), STATUS_SUCCESS);
    KeInitializeDpc(&wake.dpc, &SetFromDpc, &wake);
    KeInsertQueueDpc(&wake.dpc, nullptr, nullptr);
    user.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
    EXPECT_EQ(wake.irql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(KeReadStateEvent(wake.event), 0); // the auto-reset event released its waiter
    ObDereferenceObject(wake.event);
}

} // namespace
