// Service groups (platform/portcls/service_group.h).
//
// Model: the group's KDPC is its one pending request: RequestService queues it, and a request while it
// is queued is merged by the DPC object itself. The queued DPC holds a reference on the group, taken
// before queueing (and given back when the DPC was queued already), so that the group stays while its
// DPC is pending or running. A run copies the member list under the lock and calls the members with it
// released; the group's reference on each member keeps it alive for the run, because RemoveMember
// waits for a run that may hold the member in its copy before it releases the member.
//
// IRQL: RequestService and AddMember at <= DISPATCH_LEVEL, the run at DISPATCH_LEVEL, RemoveMember at
// PASSIVE_LEVEL.
#include "platform/portcls/service_group.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/portcls/internal/faults.h"
#include "platform/portcls/internal/object.h"

namespace platform::portcls {
namespace {

class ServiceGroup final : public IServiceGroup, public Object {
public:
    static constexpr ULONG kTag = SERVICE_GROUP_TAG;

    ServiceGroup() : Object(Counted::ServiceGroups) {
        KeInitializeDpc(&dpc_, &ServiceGroup::Run, this);
        KeInitializeSpinLock(&lock_);
        KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
            AddRefObject();
            *object = static_cast<IServiceGroup*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    void RequestService() override {
        AddRefObject();
        if (!KeInsertQueueDpc(&dpc_, nullptr, nullptr))
            ReleaseObject(); // merged into the pending run; the caller's own reference remains
    }

    NTSTATUS AddMember(PSERVICESINK member) override {
        if (member == nullptr)
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status = STATUS_SUCCESS;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        if (IndexOf(member) < memberCount_) {
            // already a member
        } else if (memberCount_ == PC_SERVICE_GROUP_MEMBERS) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            member->AddRef();
            members_[memberCount_++] = member;
        }
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }

    void RemoveMember(PSERVICESINK member) override {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            // From a member's own service it would wait for itself; the member stays.
            platform::VerifierFail("IServiceGroup::RemoveMember", "called at IRQL %u", KeGetCurrentIrql());
            return;
        }
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        const ULONG i = IndexOf(member);
        const bool found = i < memberCount_;
        if (found) {
            for (ULONG k = i + 1; k < memberCount_; ++k)
                members_[k - 1] = members_[k];
            members_[--memberCount_] = nullptr;
        }
        const bool runActive = running_;
        KeReleaseSpinLock(&lock_, irql);
        if (!found)
            return;
        if (runActive)
            KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
        member->Release();
    }

private:
    ~ServiceGroup() override {
        for (ULONG i = 0; i < memberCount_; ++i)
            members_[i]->Release();
    }

    // lock_ held.
    ULONG IndexOf(PSERVICESINK member) const {
        ULONG i = 0;
        while (i < memberCount_ && members_[i] != member)
            ++i;
        return i;
    }

    static void Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* group = static_cast<ServiceGroup*>(context);
        PSERVICESINK members[PC_SERVICE_GROUP_MEMBERS];
        KeAcquireSpinLockAtDpcLevel(&group->lock_);
        const ULONG count = group->memberCount_;
        for (ULONG i = 0; i < count; ++i)
            members[i] = group->members_[i];
        group->running_ = true;
        KeClearEvent(&group->idle_);
        KeReleaseSpinLockFromDpcLevel(&group->lock_);

        for (ULONG i = 0; i < count; ++i)
            members[i]->RequestService();

        KeAcquireSpinLockAtDpcLevel(&group->lock_);
        group->running_ = false;
        KeSetEvent(&group->idle_, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLockFromDpcLevel(&group->lock_);
        group->ReleaseObject(); // the queued request's reference
    }

    KDPC dpc_;
    KSPIN_LOCK lock_; // guards members_, memberCount_, running_ and the state of idle_
    PSERVICESINK members_[PC_SERVICE_GROUP_MEMBERS] = {};
    ULONG memberCount_ = 0;
    bool running_ = false;
    KEVENT idle_; // signalled while no run is calling members
};

} // namespace
} // namespace platform::portcls

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown) {
    using namespace platform::portcls;
    if (outServiceGroup == nullptr)
        return STATUS_INVALID_PARAMETER;
    *outServiceGroup = nullptr;
    if (outerUnknown != nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS injected = InjectedFault(FaultPoint::NewServiceGroup);
    if (!NT_SUCCESS(injected))
        return injected;
    *outServiceGroup = Object::New<ServiceGroup>();
    return *outServiceGroup != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
