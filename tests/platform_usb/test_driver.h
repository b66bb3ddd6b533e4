// A tiny function driver for the bus tests: its device attaches on a USB device's PDO and sends URBs
// down, synchronously (a built control request, waited for) or asynchronously (an IRP of its own per
// transfer, with a completion routine that records where and how it ran and may resubmit while it
// holds a spin lock, as a streaming driver does).
#pragma once

#include "platform/kernel/io.h"
#include "platform/usb/urb.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace usbtest {

struct Completion {
    PIRP irp;
    NTSTATUS status;
    USBD_STATUS urbStatus;
    KIRQL irql;
    std::thread::id thread;
    bool insideCall; // ran inside the driver's own IoCallDriver
};

// One asynchronous transfer: its IRP, its URB and its buffer.
struct Transfer {
    PIRP irp = nullptr;
    std::vector<std::uint64_t> urbStorage; // 8-byte aligned
    std::vector<std::uint8_t> buffer;
    std::uint32_t packetBytes = 0;     // offset step of the packets
    std::atomic<bool> resubmit{false}; // resubmit from the completion routine (under the driver's spin lock)
    class TestDriver* driver = nullptr;

    PURB urb() { return reinterpret_cast<PURB>(urbStorage.data()); }
};

class TestDriver {
public:
    explicit TestDriver(PDEVICE_OBJECT pdo);
    ~TestDriver();
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    PDEVICE_OBJECT lower() const { return lower_; }

    // Sends the URB in a built internal control request and waits for it (PASSIVE_LEVEL).
    // *answered (optional) receives what IoCallDriver answered.
    NTSTATUS callSync(PURB urb, NTSTATUS* answered = nullptr);

    // An isochronous transfer on the pipe: packets of packetBytes (the last one lastPacketBytes when
    // given), ASAP, direction from the endpoint.
    Transfer* isoTransfer(USBD_PIPE_HANDLE pipe, bool in, std::uint32_t packets, std::uint32_t packetBytes,
                          std::uint32_t lastPacketBytes = 0);
    // An interrupt IN transfer of `bytes` on the pipe (short transfers allowed).
    Transfer* interruptTransfer(USBD_PIPE_HANDLE pipe, std::uint32_t bytes);
    // (Re)builds the URB's header fields that the bus changes and sends the IRP; answers IoCallDriver.
    NTSTATUS submit(Transfer& t);

    std::vector<Completion> completions();
    std::size_t completionCount();

private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void rebuild(Transfer& t);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    KSPIN_LOCK streamLock_ = 0; // held by the completion routine while it resubmits
    std::mutex mutex_;          // guards completions_
    std::vector<Completion> completions_;
};

} // namespace usbtest
