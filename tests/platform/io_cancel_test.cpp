// Cancelling IRPs: the cancel routine runs under the cancel spin lock and completes the IRP; without a
// routine only Cancel is set; a cancel racing the holder's own completion completes the IRP exactly once.
#include "tests/platform/io_test_driver.h"

#include <atomic>

namespace veska::test {
namespace {

struct Kept {
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN cancel = FALSE;
};

NTSTATUS KeepIt(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* k = static_cast<Kept*>(context);
    k->status = irp->IoStatus.Status;
    k->cancel = std::atomic_ref<BOOLEAN>(irp->Cancel).load(std::memory_order_acquire);
    k->completions.fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower driver of these tests keeps IRPs queued with a cancel routine until the test completes them.
struct Queue {
    std::mutex lock; // guards held
    std::vector<PIRP> held;
};
Queue* g_queue = nullptr;

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> g(g_queue->lock);
        std::erase(g_queue->held, irp);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

class CancelTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        g_queue = &queue_;
        lower_ = device([this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            {
                std::lock_guard<std::mutex> g(queue_.lock);
                queue_.held.push_back(irp);
            }
            IoSetCancelRoutine(irp, &CancelQueued);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
                // Cancelled before the routine was in place: complete it here.
                {
                    std::lock_guard<std::mutex> g(queue_.lock);
                    std::erase(queue_.held, irp);
                }
                Complete(irp, STATUS_CANCELLED);
            }
            return STATUS_PENDING;
        });
    }
    void TearDown() override {
        g_queue = nullptr;
        IoTest::TearDown();
    }
    // The holder's own completion: only when it gets the cancel routine back.
    bool completeHeld(PIRP irp, NTSTATUS status) {
        if (!IoSetCancelRoutine(irp, nullptr))
            return false; // the cancel routine owns it
        {
            std::lock_guard<std::mutex> g(queue_.lock);
            std::erase(queue_.held, irp);
        }
        Complete(irp, status);
        return true;
    }
    PIRP send(Kept* kept) {
        PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &KeepIt, kept, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
        return irp;
    }
    Queue queue_;
    PDEVICE_OBJECT lower_ = nullptr;
};

TEST_F(CancelTest, CancelRoutineCompletesAPendingIrp) {
    Kept kept;
    PIRP irp = send(&kept);
    EXPECT_EQ(kept.completions.load(), 0);
    EXPECT_EQ(IoCancelIrp(irp), TRUE);
    EXPECT_EQ(kept.completions.load(), 1);
    EXPECT_EQ(kept.status, STATUS_CANCELLED);
    EXPECT_EQ(kept.cancel, TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); // the routine gave the cancel spin lock back
    EXPECT_TRUE(queue_.held.empty());
    // A second cancel finds no routine.
    EXPECT_EQ(IoCancelIrp(irp), FALSE);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelWithoutRoutineOnlyMarksTheIrp) {
    Kept kept;
    PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
    EXPECT_EQ(IoCancelIrp(irp), FALSE); // not sent yet
    EXPECT_EQ(irp->Cancel, TRUE);
    // The holder sees Cancel when it queues the IRP and completes it at once.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, &KeepIt, &kept, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
    EXPECT_EQ(kept.completions.load(), 1);
    EXPECT_EQ(kept.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelRacingCompletionCompletesOnce) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        Kept kept;
        PIRP irp = send(&kept);
        std::atomic<bool> go{false};
        std::thread completer([&] {
            while (!go.load())
                std::this_thread::yield();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            completeHeld(irp, STATUS_SUCCESS);
            KeLowerIrql(old);
        });
        go.store(true);
        IoCancelIrp(irp);
        completer.join();
        ASSERT_EQ(kept.completions.load(), 1) << "round " << round;
        EXPECT_TRUE(kept.status == STATUS_SUCCESS || kept.status == STATUS_CANCELLED);
        IoFreeIrp(irp);
    }
}

TEST_F(CancelTest, FreeingAnIrpWithACancelRoutineIsReported) {
    Kept kept;
    PIRP irp = send(&kept);
    EXPECT_TRUE(completeHeld(irp, STATUS_SUCCESS));
    IoSetCancelRoutine(irp, &CancelQueued); // a stale routine left behind
    IoFreeIrp(irp);
    EXPECT_TRUE(tookViolation({"IoFreeIrp", "cancel routine"}));
}

} // namespace
} // namespace veska::test
