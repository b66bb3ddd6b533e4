// The COM objects of the test adapter images (kernel code: pool memory, no exceptions): one
// interlocked count over all their interfaces, QueryInterface through Self::Find (the interface
// pointer for an id, or null), and the end in the pool under the image's tag.
#pragma once

#include "platform/kernel/pool.h"
#include "platform/portcls/unknown.h"

#include <atomic>
#include <new>

namespace veska::test {

// A new T(args...) in nonpaged pool under tag; null when the pool is out.
template <ULONG Tag, class T, class... Args>
T* NewInPool(Args... args) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), Tag);
    return memory != nullptr ? ::new (memory) T(args...) : nullptr;
}

template <ULONG Tag, class Self, class... Interfaces>
class PoolComObject : public Interfaces... {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        *object = static_cast<Self*>(this)->Find(iid);
        if (*object == nullptr)
            return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
    ULONG Release() override {
        const LONG n = InterlockedDecrement(&count_);
        if (n == 0) {
            auto* self = static_cast<Self*>(this);
            self->~Self();
            ExFreePoolWithTag(self, Tag);
        }
        return static_cast<ULONG>(n);
    }
    // A reference unless the object is already on its way out.
    bool TryAddRef() {
        LONG count = std::atomic_ref<LONG>(count_).load(std::memory_order_acquire);
        while (count > 0) {
            const LONG seen = InterlockedCompareExchange(&count_, count + 1, count);
            if (seen == count)
                return true;
            count = seen;
        }
        return false;
    }

protected:
    LONG count_ = 1;
};

} // namespace veska::test
