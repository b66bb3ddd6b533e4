// The completion walk: which routines run for which status, whose location is current while a routine
// runs, STATUS_MORE_PROCESSING_REQUIRED stopping and resuming the walk, the pending flag, the
// synchronous forward pattern, IRPs that reach the top, IoReuseIrp and IoSetCompletionRoutineEx.
#include "tests/platform/io_test_driver.h"

#include <atomic>

namespace veska::test {
namespace {

// What a completion routine saw.
struct Seen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT currentOwner = nullptr; // IoGetCurrentIrpStackLocation(irp)->DeviceObject
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS answer = STATUS_SUCCESS; // what the routine answers
};

NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls++;
    seen->device = device;
    seen->pendingReturned = irp->PendingReturned;
    if (irp->CurrentLocation <= irp->StackCount)
        seen->currentOwner = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    return seen->answer;
}

class CompletionTest : public IoTest {
protected:
    // The allocator's own IRP for a stack of depth n, with its routine recording into top_.
    PIRP ownIrp(PDEVICE_OBJECT target) {
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        top_.answer = STATUS_MORE_PROCESSING_REQUIRED;
        IoSetCompletionRoutine(irp, &Record, &top_, TRUE, TRUE, TRUE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        return irp;
    }
    Seen top_;
};

struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancelled;
    bool onSuccess, onError, onCancel;
    bool invoked;
};

TEST_F(CompletionTest, InvokeFlagsChooseTheRoutinesThatRun) {
    const InvokeCase cases[] = {
        {"success, on success", STATUS_SUCCESS, false, true, false, false, true},
        {"success, on error and cancel", STATUS_SUCCESS, false, false, true, true, false},
        {"a warning is not success", STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
        {"a warning is an error", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
        {"error, on error", STATUS_UNSUCCESSFUL, false, false, true, false, true},
        {"error, on success", STATUS_UNSUCCESSFUL, false, true, false, false, false},
        {"cancelled error, on error only", STATUS_CANCELLED, true, false, true, false, false},
        {"cancelled error, on cancel", STATUS_CANCELLED, true, false, false, true, true},
        {"cancelled success, on success", STATUS_SUCCESS, true, true, false, false, true},
        {"cancelled success, on cancel", STATUS_SUCCESS, true, false, false, true, true},
        {"no flags", STATUS_UNSUCCESSFUL, false, false, false, false, false},
    };
    for (const InvokeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seen middle;
        PDEVICE_OBJECT bottom = device([&](PDEVICE_OBJECT, PIRP irp) {
            if (c.cancelled)
                IoCancelIrp(irp); // no cancel routine set: only marks the IRP
            return Complete(irp, c.status);
        });
        PDEVICE_OBJECT top = deviceOn(bottom, [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, &Record, &middle, c.onSuccess, c.onError, c.onCancel);
            return IoCallDriver(bottom, irp);
        });
        top_ = Seen{};
        PIRP irp = ownIrp(top);
        EXPECT_EQ(IoCallDriver(top, irp), c.status);
        EXPECT_EQ(middle.calls, c.invoked ? 1 : 0);
        if (c.invoked) {
            EXPECT_EQ(middle.device, top);       // the routine's owner
            EXPECT_EQ(middle.currentOwner, top); // and the owner's location is current
        }
        EXPECT_EQ(top_.calls, 1); // the allocator's routine always asked for everything
        EXPECT_EQ(top_.device, nullptr);
        IoFreeIrp(irp);
    }
}

TEST_F(CompletionTest, MoreProcessingStopsTheWalkAndALaterCompletionResumesIt) {
    PIRP held = nullptr;
    Seen middle;
    middle.answer = STATUS_MORE_PROCESSING_REQUIRED;
    PDEVICE_OBJECT bottom = device(CompleteWith(STATUS_SUCCESS, 7));
    PDEVICE_OBJECT top = deviceOn(bottom, [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &Record, &middle, TRUE, TRUE, TRUE);
        return IoCallDriver(bottom, irp);
    });
    PIRP irp = ownIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(middle.calls, 1);
    EXPECT_EQ(top_.calls, 0); // stopped below the allocator
    ASSERT_EQ(held, irp);
    // The IRP is back with its owner at the owner's location.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, top);
    EXPECT_EQ(irp->IoStatus.Information, 7u);

    irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(middle.calls, 1); // not again
    EXPECT_EQ(top_.calls, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_DATA_ERROR);
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, PendingFlagTravelsUpToTheRoutineThatAsks) {
    Seen middle;
    PDEVICE_OBJECT bottom = device(PendThenComplete(STATUS_SUCCESS));
    PDEVICE_OBJECT pass = deviceOn(bottom, [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp); // no routine: the flag passes through this location
        return IoCallDriver(bottom, irp);
    });
    PDEVICE_OBJECT top = deviceOn(pass, [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &Record, &middle, TRUE, TRUE, TRUE);
        return IoCallDriver(pass, irp);
    });
    PIRP irp = ownIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    drainLater();
    EXPECT_EQ(middle.calls, 1);
    EXPECT_EQ(middle.pendingReturned, TRUE);
    // The middle routine did not mark its own location pending, so the allocator sees no pending flag.
    EXPECT_EQ(top_.pendingReturned, FALSE);
    IoFreeIrp(irp);

    // Completed inline: no pending flag anywhere.
    Seen inlineSeen;
    PDEVICE_OBJECT quick = device(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT over = deviceOn(quick, [&](PDEVICE_OBJECT, PIRP i) {
        IoCopyCurrentIrpStackLocationToNext(i);
        IoSetCompletionRoutine(i, &Record, &inlineSeen, TRUE, TRUE, TRUE);
        return IoCallDriver(quick, i);
    });
    irp = ownIrp(over);
    EXPECT_EQ(IoCallDriver(over, irp), STATUS_SUCCESS);
    EXPECT_EQ(inlineSeen.pendingReturned, FALSE);
    IoFreeIrp(irp);
}

// The forward-and-wait pattern of a function driver: copy the location down, a routine that sets an
// event and keeps the IRP, wait when the lower driver pended, then complete the IRP again.
struct Forward {
    KEVENT event;
};

NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<Forward*>(context)->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, SynchronousForwardWaitsForAPendedLowerDriver) {
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "lower pends" : "lower completes inline");
        PDEVICE_OBJECT bottom =
            device(pend ? PendThenComplete(STATUS_SUCCESS, 3) : CompleteWith(STATUS_SUCCESS, 3));
        NTSTATUS lowerStatus = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT top = deviceOn(bottom, [&](PDEVICE_OBJECT, PIRP irp) {
            Forward f;
            KeInitializeEvent(&f.event, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, &SignalAndKeep, &f, TRUE, TRUE, TRUE);
            NTSTATUS status = IoCallDriver(bottom, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
                status = irp->IoStatus.Status;
            }
            lowerStatus = status;
            irp->IoStatus.Information += 1; // the function driver's own work after the lower driver's
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        });
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        iosb.Status = STATUS_UNSUCCESSFUL;
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_START_DEVICE;
        EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
        EXPECT_EQ(lowerStatus, STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(sim::io::live().irps, 0u); // the I/O manager freed the synchronous IRP
    }
}

// A bus driver forwarding its child's request: a new IRP with one location more than the target needs,
// the child IRP and the target kept in that extra location, the child's location copied below it; the
// routine finds its extra location current, frees the new IRP and completes the child.
NTSTATUS ForwardComplete(PDEVICE_OBJECT, PIRP irp, PVOID) {
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    auto* child = static_cast<PIRP>(own->Parameters.Others.Argument1);
    ObDereferenceObject(own->Parameters.Others.Argument2);
    child->IoStatus = irp->IoStatus;
    IoFreeIrp(irp);
    IoCompleteRequest(child, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, ForwardThroughAnExtraLocation) {
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pended" : "inline");
        UCHAR seenMinor = 0;
        Handler answer =
            pend ? PendThenComplete(STATUS_SUCCESS, 0x1234) : CompleteWith(STATUS_SUCCESS, 0x1234);
        PDEVICE_OBJECT parentTop = device([&](PDEVICE_OBJECT d, PIRP irp) {
            seenMinor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
            return answer(d, irp);
        });
        PDEVICE_OBJECT child = device([&](PDEVICE_OBJECT, PIRP childIrp) {
            PDEVICE_OBJECT target = IoGetAttachedDeviceReference(parentTop);
            PIRP irp = IoAllocateIrp(static_cast<CHAR>(target->StackSize + 1), FALSE);
            IoSetNextIrpStackLocation(irp);
            PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
            own->Parameters.Others.Argument1 = childIrp;
            own->Parameters.Others.Argument2 = target;
            *IoGetNextIrpStackLocation(irp) = *IoGetCurrentIrpStackLocation(childIrp);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            IoSetCompletionRoutine(irp, &ForwardComplete, nullptr, TRUE, TRUE, TRUE);
            IoMarkIrpPending(childIrp);
            IoCallDriver(target, irp);
            return STATUS_PENDING;
        });
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, child, nullptr, 0, nullptr, &done, &iosb);
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        EXPECT_EQ(IoCallDriver(child, irp), STATUS_PENDING);
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(seenMinor, IRP_MN_QUERY_CAPABILITIES);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 0x1234u);
        drainLater();
        EXPECT_EQ(sim::io::live().irps, 0u);
        EXPECT_EQ(sim::io::referenceCount(parentTop), 1);
    }
}

TEST_F(CompletionTest, AllocatedIrpReachingTheTopIsReported) {
    PDEVICE_OBJECT bottom = device(CompleteWith(STATUS_SUCCESS));
    PIRP irp = IoAllocateIrp(bottom->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    EXPECT_EQ(IoCallDriver(bottom, irp), STATUS_SUCCESS); // no routine of the owner to keep it
    EXPECT_TRUE(tookViolation({"IoCompleteRequest", "completed to the top"}));
    // Completing it again is reported as well, and the owner can still free it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_TRUE(tookViolation({"IoCompleteRequest", "completed twice"}));
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, CompletingWithPendingStatusOrACancelRoutineIsReported) {
    PDEVICE_OBJECT bottom = device([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_PENDING); });
    PIRP irp = IoAllocateIrp(1, FALSE);
    top_.answer = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, &Record, &top_, TRUE, TRUE, TRUE);
    IoCallDriver(bottom, irp);
    EXPECT_TRUE(tookViolation({"IoCompleteRequest", "STATUS_PENDING"}));
    IoFreeIrp(irp);
}

// Stack sizes: each attached device needs one location more than the one below, an IRP with too few
// locations is refused, and attaching to a stack attaches to its top.
TEST_F(CompletionTest, StackSizesFollowTheStack) {
    PDEVICE_OBJECT pdo = device(CompleteWith(STATUS_SUCCESS));
    EXPECT_EQ(pdo->StackSize, 1);
    PDEVICE_OBJECT fdo = device(PassDown(pdo));
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    EXPECT_EQ(fdo->StackSize, 2);
    PDEVICE_OBJECT filter = device(PassDown(fdo));
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo); // the previous top, not pdo
    EXPECT_EQ(filter->StackSize, 3);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->AttachedDevice, filter);

    // An IRP one location short for the stack runs out when the last driver sends it on.
    PDEVICE_OBJECT copier = deviceOn(pdo, [pdo](PDEVICE_OBJECT, PIRP irp) {
        if (irp->CurrentLocation <= 1)
            return IoCallDriver(pdo, irp); // no location left for the next driver
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(pdo, irp);
    });
    EXPECT_EQ(copier->StackSize, 4);
    PIRP shortIrp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(shortIrp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    EXPECT_EQ(IoCallDriver(copier, shortIrp), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(tookViolation({"IoCallDriver", "no stack location left"}));
    IoFreeIrp(shortIrp);

    PIRP irp = ownIrp(copier);
    EXPECT_EQ(IoCallDriver(copier, irp), STATUS_SUCCESS);
    EXPECT_EQ(top_.calls, 1);
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, ReusedIrpStartsAfresh) {
    int sent = 0;
    PDEVICE_OBJECT bottom = device([&](PDEVICE_OBJECT, PIRP irp) {
        ++sent;
        EXPECT_EQ(irp->IoStatus.Status, STATUS_PENDING);
        EXPECT_EQ(irp->Cancel, FALSE);
        return Complete(irp, STATUS_CANCELLED, 5);
    });
    PIRP irp = ownIrp(bottom);
    irp->IoStatus.Status = STATUS_PENDING;
    IoCallDriver(bottom, irp);
    EXPECT_EQ(top_.calls, 1);
    irp->Cancel = TRUE; // as if cancelled meanwhile

    IoReuseIrp(irp, STATUS_PENDING);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_PENDING);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_EQ(irp->Cancel, FALSE);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, 0);

    top_ = Seen{};
    top_.answer = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, &Record, &top_, TRUE, TRUE, TRUE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoCallDriver(bottom, irp);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(top_.calls, 1);
    IoFreeIrp(irp);
}

// A routine may send its IRP again from inside the walk (the isochronous cycle does, without reuse),
// whether the lower driver completes inline (the walk nests) or later.
struct Cycle {
    PDEVICE_OBJECT target;
    int rounds = 0;
};

NTSTATUS Resend(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<Cycle*>(context);
    if (++c->rounds < 3) {
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &Resend, c, TRUE, TRUE, TRUE);
        IoCallDriver(c->target, irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, RoutineMaySendItsIrpAgain) {
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pended" : "inline");
        Cycle cycle;
        cycle.target = device(pend ? PendThenComplete(STATUS_SUCCESS) : CompleteWith(STATUS_SUCCESS));
        PIRP irp = IoAllocateIrp(cycle.target->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &Resend, &cycle, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(cycle.target, irp), pend ? STATUS_PENDING : STATUS_SUCCESS);
        drainLater();
        EXPECT_EQ(cycle.rounds, 3);
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
        IoFreeIrp(irp);
    }
}

TEST_F(CompletionTest, CompletionRoutineExHoldsTheDeviceWhileItIsPending) {
    struct Ctx {
        PDEVICE_OBJECT owner;
        long referencesInRoutine = 0;
    } ctx;
    PIRP held = nullptr; // the bottom driver keeps the IRP until the test completes it
    PDEVICE_OBJECT bottom = device([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT top = deviceOn(bottom, [&](PDEVICE_OBJECT self, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        EXPECT_EQ(IoSetCompletionRoutineEx(
                      self, irp,
                      [](PDEVICE_OBJECT, PIRP, PVOID c) -> NTSTATUS {
                          auto* x = static_cast<Ctx*>(c);
                          x->referencesInRoutine = sim::io::referenceCount(x->owner);
                          return STATUS_SUCCESS;
                      },
                      &ctx, TRUE, TRUE, TRUE),
                  STATUS_SUCCESS);
        return IoCallDriver(bottom, irp);
    });
    ctx.owner = top;
    long before = sim::io::referenceCount(top);
    PIRP irp = ownIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    EXPECT_EQ(sim::io::referenceCount(top), before + 1);
    ASSERT_EQ(held, irp);
    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(ctx.referencesInRoutine, before + 1);
    EXPECT_EQ(sim::io::referenceCount(top), before);
    IoFreeIrp(irp);
}

} // namespace
} // namespace veska::test
