// A filter device for tests, between a function device and the bus: it passes every request down,
// except that once armed it keeps the next URB its predicate accepts (pending, without a cancel
// routine) until the test releases it. So a test can stop a driver inside a synchronous USB call or
// keep one isochronous transfer out for as long as it likes.
#pragma once

#include "platform/kernel/io.h"
#include "platform/usb/urb.h"

#include <atomic>
#include <string>

namespace veska::test {

class UrbFilter {
public:
    using Predicate = bool (*)(const URB& urb);

    // Attaches the filter on `below` (the bus's physical device object); `name` makes its driver unique.
    UrbFilter(const std::string& name, PDEVICE_OBJECT below);
    ~UrbFilter(); // detaches and deletes it (what it holds must have been released)
    UrbFilter(const UrbFilter&) = delete;
    UrbFilter& operator=(const UrbFilter&) = delete;

    PDEVICE_OBJECT device() const { return device_; }
    // Keeps the next URB the predicate accepts.
    void arm(Predicate which) { armed_.store(which); }
    PIRP held() const { return held_.load(); }
    // Completes the held request with `status` at DISPATCH_LEVEL, as the bus would.
    void release(NTSTATUS status);

    // Predicates.
    static bool IsoIn(const URB& urb);
    static bool Unconfigure(const URB& urb); // select-configuration without a descriptor

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT below_ = nullptr;
    std::atomic<Predicate> armed_{nullptr};
    std::atomic<PIRP> held_{nullptr};
};

} // namespace veska::test
