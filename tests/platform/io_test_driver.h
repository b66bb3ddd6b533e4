// A test driver for the I/O manager's tests: every device it creates runs the handler the test gives
// it, and a completer thread finishes pended IRPs later at DISPATCH_LEVEL, as a device's DPC would.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/io.h"
#include "tests/support/machine_test.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace veska::test {

class IoTest : public MachineTest {
protected:
    using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

    void SetUp() override {
        MachineTest::SetUp();
        current_ = this;
        driver_ = sim::io::loadDriver("iotest", &Entry);
        ASSERT_NE(driver_, nullptr);
    }

    void TearDown() override {
        stopCompleter();
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            if (PDEVICE_OBJECT below = sim::io::lowerDevice(*it))
                IoDetachDevice(below);
        }
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
            IoDeleteDevice(*it);
        devices_.clear();
        if (driver_)
            sim::io::unloadDriver(driver_);
        driver_ = nullptr;
        current_ = nullptr;
        MachineTest::TearDown();
    }

    // A device of the test driver whose requests go to handler.
    PDEVICE_OBJECT device(Handler handler, std::uint32_t extensionSize = 0) {
        PDEVICE_OBJECT d = sim::io::createDevice(driver_, extensionSize);
        {
            std::lock_guard<std::mutex> g(lock_);
            handlers_[d] = std::move(handler);
        }
        devices_.push_back(d);
        return d;
    }

    // A device attached on top of lower.
    PDEVICE_OBJECT deviceOn(PDEVICE_OBJECT lower, Handler handler) {
        PDEVICE_OBJECT d = device(std::move(handler));
        EXPECT_NE(IoAttachDeviceToDeviceStack(d, lower), nullptr);
        return d;
    }

    // Handlers.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static Handler CompleteWith(NTSTATUS status, ULONG_PTR information = 0) {
        return [=](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, status, information); };
    }
    static Handler PassDown(PDEVICE_OBJECT lower) {
        return [=](PDEVICE_OBJECT, PIRP irp) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower, irp);
        };
    }
    // Marks the IRP pending and hands it to the completer thread, which completes it with status.
    Handler PendThenComplete(NTSTATUS status, ULONG_PTR information = 0) {
        return [this, status, information](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            later([=] { Complete(irp, status, information); });
            return STATUS_PENDING;
        };
    }

    // Runs work on the completer thread at DISPATCH_LEVEL.
    void later(std::function<void()> work) {
        std::lock_guard<std::mutex> g(lock_);
        if (!completer_.joinable())
            completer_ = std::thread([this] { completerLoop(); });
        work_.push_back(std::move(work));
        cv_.notify_all();
    }
    // Waits until the completer thread has run everything handed to it so far.
    void drainLater() {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return work_.empty() && !busy_; });
    }

    PDRIVER_OBJECT driver() const { return driver_; }

private:
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (auto& f : driver->MajorFunction)
            f = &Dispatch;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        Handler h;
        {
            std::lock_guard<std::mutex> g(current_->lock_);
            h = current_->handlers_.at(device);
        }
        return h(device, irp);
    }

    void completerLoop() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || !work_.empty(); });
            if (work_.empty())
                return;
            auto work = std::move(work_.front());
            work_.pop_front();
            busy_ = true;
            g.unlock();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            work();
            KeLowerIrql(old);
            g.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    void stopCompleter() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
            cv_.notify_all();
        }
        if (completer_.joinable())
            completer_.join();
    }

    static inline IoTest* current_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
    std::mutex lock_; // guards handlers_, work_, busy_, stop_
    std::condition_variable cv_;
    std::map<PDEVICE_OBJECT, Handler> handlers_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread completer_;
};

} // namespace veska::test
