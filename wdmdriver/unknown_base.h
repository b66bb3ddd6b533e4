// UnknownBase: the non-delegating IUnknown every object of this driver embeds (the wave miniport, its
// streams, the topology miniport), and the creation pattern they share.
//
// An object is created zeroed in the pool type Port Class passes, tagged WDM_OBJECT_TAG, and handed
// out with one reference on its primary interface. Its interfaces' own QueryInterface, AddRef and
// Release forward to the outer unknown given at creation, or, without one, to the object's
// non-delegating operations. The count is interlocked; when it reaches 0 it is set back to 1 before
// the deleting destructor runs, so that an AddRef and Release during destruction do not start a second
// one. IRQL: AddRef and Release at <= DISPATCH_LEVEL; creation and queries at PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/unknown.h"

#include <cstring>
#include <new>

inline constexpr ULONG WDM_OBJECT_TAG = PoolTag("PcCr");

class UnknownBase : public INonDelegatingUnknown {
public:
    explicit UnknownBase(PUNKNOWN outerUnknown) : outer_(outerUnknown) {}
    virtual ~UnknownBase() = default;
    UnknownBase(const UnknownBase&) = delete;
    UnknownBase& operator=(const UnknownBase&) = delete;

    // IID_IUnknown: the non-delegating unknown itself, referenced. Any other id: null and
    // STATUS_INVALID_PARAMETER. Objects answer their own interfaces before falling back to this.
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // The deleting destructor gives the object's block back to the pool.
    static void operator delete(void* block) { ExFreePoolWithTag(block, WDM_OBJECT_TAG); }

protected:
    // What the object's interfaces answer for IUnknown's three operations.
    NTSTATUS DelegatingQueryInterface(REFIID iid, PVOID* object);
    ULONG DelegatingAddRef();
    ULONG DelegatingRelease();
    // Answers one of the object's interfaces to a query: referenced through it (so through the outer
    // unknown when there is one), STATUS_SUCCESS.
    static NTSTATUS Answer(PUNKNOWN iface, PVOID* object);

private:
    LONG references_ = 0;
    PUNKNOWN outer_; // null: the object is its own outer unknown
};

// The interfaces of one object over its UnknownBase: every interface's IUnknown operations forward.
template <class... Interfaces>
class WdmObject : public Interfaces..., public UnknownBase {
public:
    explicit WdmObject(PUNKNOWN outerUnknown) : UnknownBase(outerUnknown) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        return DelegatingQueryInterface(iid, object);
    }
    ULONG AddRef() override { return DelegatingAddRef(); }
    ULONG Release() override { return DelegatingRelease(); }
};

// The creation pattern: T (constructed from the outer unknown) in poolType, zeroed first, its Primary
// interface in *out with one reference. STATUS_INSUFFICIENT_RESOURCES (and null) when the pool is out.
// PASSIVE_LEVEL.
template <class T, class Primary>
NTSTATUS CreateWdmObject(PUNKNOWN* out, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    void* block = ExAllocatePoolWithTag(poolType, sizeof(T), WDM_OBJECT_TAG);
    if (block == nullptr) {
        *out = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, sizeof(T));
    Primary* primary = ::new (block) T(outerUnknown); // placement into the pool block
    primary->AddRef();
    *out = primary;
    return STATUS_SUCCESS;
}
