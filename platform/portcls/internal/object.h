// Platform-internal: the base of Port Class's own objects (ports, service groups, DMA channels). Each
// lives in nonpaged pool under its kind's tag, is created with one reference and goes when the last is
// released; every interface of an object forwards AddRef and Release to this one count. Port Class
// objects do not aggregate. Not for system code.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/internal/accounting.h"

#include <atomic>
#include <new>

namespace platform::portcls {

inline constexpr ULONG PORT_TAG = PoolTag("PcPt");
inline constexpr ULONG SERVICE_GROUP_TAG = PoolTag("PcSg");
inline constexpr ULONG DMA_CHANNEL_TAG = PoolTag("PcDm");

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // <= DISPATCH_LEVEL. The new count. The last Release destroys the object at the caller's IRQL.
    ULONG AddRefObject() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG ReleaseObject();
    // A reference only while the object still has one (false once its last reference went and it is
    // on its way out). <= DISPATCH_LEVEL.
    bool TryAddRefObject() {
        LONG count = std::atomic_ref<LONG>(references_).load(std::memory_order_acquire);
        while (count > 0) {
            const LONG seen = InterlockedCompareExchange(&references_, count + 1, count);
            if (seen == count)
                return true;
            count = seen;
        }
        return false;
    }

    // Zeroed pool memory of the kind's tag holding a new T(args...), with one reference; null when the
    // pool is out. <= DISPATCH_LEVEL.
    template <class T, class... Args>
    static T* New(Args&&... args) {
        void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), T::kTag);
        if (memory == nullptr)
            return nullptr;
        RtlZeroMemory(memory, sizeof(T));
        T* object = ::new (memory) T(static_cast<Args&&>(args)...);
        static_cast<Object*>(object)->allocation_ = memory;
        static_cast<Object*>(object)->tag_ = T::kTag;
        return object;
    }

protected:
    explicit Object(Counted kind) : kind_(kind) { CountUp(kind); }
    virtual ~Object() { CountDown(kind_); }

private:
    LONG references_ = 1;
    Counted kind_;
    void* allocation_ = nullptr; // where New placed the whole object
    ULONG tag_ = 0;
};

} // namespace platform::portcls
