// A kernel thread (a system thread of the machine) that shows the address of one of its locals for as
// long as it lives: what a test hands in where a driver must refuse a kernel address that is no pool
// memory. The thread ends when the object goes.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/system_thread.h"

#include <atomic>
#include <thread>

namespace veska::test {

class KernelStack {
public:
    KernelStack() {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        PsCreateSystemThread(&thread_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &Routine, this);
        while (local_.load() == nullptr)
            std::this_thread::yield();
    }
    ~KernelStack() {
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
        while (!ended_.load())
            std::this_thread::yield(); // the thread is done with this object
        ZwClose(thread_);
    }
    KernelStack(const KernelStack&) = delete;
    KernelStack& operator=(const KernelStack&) = delete;

    void* local() const { return local_.load(); } // 64 bytes on the thread's stack

private:
    static void Routine(PVOID context) {
        auto* k = static_cast<KernelStack*>(context);
        char onItsStack[64] = {};
        k->local_.store(onItsStack);
        KeWaitForSingleObject(&k->done_, Executive, KernelMode, FALSE, nullptr);
        k->ended_.store(true);
    }

    std::atomic<void*> local_{nullptr};
    std::atomic<bool> ended_{false};
    KEVENT done_;
    HANDLE thread_ = nullptr;
};

} // namespace veska::test
