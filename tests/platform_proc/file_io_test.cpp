// File I/O from a process: reads and writes as the device takes its data (buffered, direct, neither),
// the transfer methods of control requests, overlapped requests that end with their event, CancelIo, and
// a create that carries a name relative to an open file.
#include "platform/kernel/file_object.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_test.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

std::uint8_t Pattern(ULONG i) {
    return static_cast<std::uint8_t>(0x30 + i);
}

// The test driver: reads answer a pattern (Information one short of the length, so that a buffered read
// copies back one byte less than a direct or neither one, which the driver writes whole), writes are
// kept, control requests echo their input transformed. Reads may be held until the test completes them
// (from a DPC) or they are cancelled.
struct Driver {
    std::mutex lock; // guards everything below
    std::vector<std::uint8_t> written;
    std::u16string createdName;
    PFILE_OBJECT createdRelated = nullptr;
    PFILE_OBJECT lastFile = nullptr;
    bool sawSystemBuffer = false, sawMdl = false, sawUserBuffer = false;
    bool holdReads = false;
    PIRP held = nullptr;
    KDPC dpc;
};
Driver* g_driver = nullptr;

void FillRead(PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    std::vector<std::uint8_t> data(length);
    for (ULONG i = 0; i < length; ++i)
        data[i] = Pattern(i);
    NTSTATUS status = STATUS_SUCCESS;
    if (irp->AssociatedIrp.SystemBuffer)
        std::memcpy(irp->AssociatedIrp.SystemBuffer, data.data(), length);
    else if (irp->MdlAddress)
        std::memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), data.data(), length);
    else
        status = CopyToUser(irp->UserBuffer, data.data(), length);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) && length > 0 ? length - 1 : 0;
}

void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard lock(g_driver->lock);
        if (g_driver->held == irp)
            g_driver->held = nullptr;
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteHeld(PKDPC, PVOID, PVOID, PVOID) {
    PIRP irp = nullptr;
    {
        std::lock_guard lock(g_driver->lock);
        std::swap(irp, g_driver->held);
    }
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        FillRead(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Driver& d = *g_driver;
    {
        std::lock_guard lock(d.lock);
        d.lastFile = s->FileObject;
        d.sawSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
        d.sawMdl = irp->MdlAddress != nullptr;
        d.sawUserBuffer = irp->UserBuffer != nullptr;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
        std::lock_guard lock(d.lock);
        const UNICODE_STRING& name = s->FileObject->FileName;
        d.createdName.assign(name.Buffer ? name.Buffer : u"", name.Length / sizeof(WCHAR));
        d.createdRelated = s->FileObject->RelatedFileObject;
        break;
    }
    case IRP_MJ_READ: {
        std::unique_lock lock(d.lock);
        if (d.holdReads) {
            d.held = irp;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, &CancelHeld);
            const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
            if (cancelled) {
                d.held = nullptr;
                lock.unlock();
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            return STATUS_PENDING;
        }
        lock.unlock();
        FillRead(irp);
        status = irp->IoStatus.Status;
        information = irp->IoStatus.Information;
        break;
    }
    case IRP_MJ_WRITE: {
        const ULONG length = s->Parameters.Write.Length;
        std::vector<std::uint8_t> data(length);
        if (irp->AssociatedIrp.SystemBuffer)
            std::memcpy(data.data(), irp->AssociatedIrp.SystemBuffer, length);
        else if (irp->MdlAddress)
            std::memcpy(data.data(), MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority),
                        length);
        else
            status = CopyFromUser(data.data(), irp->UserBuffer, length);
        std::lock_guard lock(d.lock);
        d.written = data;
        information = length;
        break;
    }
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
        const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
        std::vector<std::uint8_t> input(in);
        if (code == kNeither) {
            // The caller's own addresses: the driver checks them itself.
            status = ProbeForRead(s->Parameters.DeviceIoControl.Type3InputBuffer, in, 1);
            if (NT_SUCCESS(status))
                status = ProbeForWrite(irp->UserBuffer, out, 1);
            if (NT_SUCCESS(status))
                status = CopyFromUser(input.data(), s->Parameters.DeviceIoControl.Type3InputBuffer, in);
            for (auto& b : input)
                b = static_cast<std::uint8_t>(b + 1);
            if (NT_SUCCESS(status))
                status = CopyToUser(irp->UserBuffer, input.data(), std::min(in, out));
        } else {
            auto* mdl = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
            std::memcpy(input.data(), irp->AssociatedIrp.SystemBuffer, in);
            std::lock_guard lock(d.lock);
            if (code == kInDirect)
                d.written.assign(mdl, mdl + out); // the output buffer is a second input
            else
                for (ULONG i = 0; i < out; ++i)
                    mdl[i] = static_cast<std::uint8_t>(input[i % in] + 2);
        }
        information = out;
        break;
    }
    default:
        break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& routine : driver->MajorFunction)
        routine = &Dispatch;
    return STATUS_SUCCESS;
}

class FileIoTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_driver = &driver_;
        KeInitializeDpc(&driver_.dpc, &CompleteHeld, nullptr);
        object_ = sim::io::loadDriver("FileIo", &Entry);
        process_ = sim::process::create("client");
        for (ULONG flags : {DO_BUFFERED_IO, DO_DIRECT_IO, 0u}) {
            PDEVICE_OBJECT device = sim::io::createDevice(object_);
            device->Flags |= flags;
            devices_.push_back(device);
        }
    }
    void TearDown() override {
        sim::process::exitProcess(process_);
        for (PDEVICE_OBJECT device : devices_)
            IoDeleteDevice(device);
        sim::io::unloadDriver(object_);
        g_driver = nullptr;
        MachineTest::TearDown();
    }
    HANDLE open(PDEVICE_OBJECT device, bool overlapped = false) {
        platform::process::OpenTarget target;
        target.device = device;
        target.overlapped = overlapped;
        HANDLE file = nullptr;
        sim::process::ScopedCurrent in(process_);
        EXPECT_EQ(platform::process::OpenFile(process_, target, &file), STATUS_SUCCESS);
        return file;
    }

    Driver driver_;
    PDRIVER_OBJECT object_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_; // buffered, direct, neither
    PEPROCESS process_ = nullptr;
};

TEST_F(FileIoTest, ReadsAndWritesMoveDataAsTheDeviceTakesIt) {
    struct Case {
        const char* what;
        int device;
        bool systemBuffer, mdl;
        std::size_t readBack; // bytes of the read buffer the caller sees written
    };
    const Case cases[] = {
        {"buffered", 0, true, false, 7}, // Information bytes
        {"direct", 1, false, true, 8},   // the whole buffer the driver wrote
        {"neither", 2, false, false, 8}, // the driver's own copy
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE file = open(devices_[c.device]);
        std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint32_t bytes = 0;
        ASSERT_EQ(sim::process::writeFile(process_, file, data, 8, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes, 8u);
        EXPECT_EQ(driver_.written, std::vector<std::uint8_t>(data, data + 8));
        EXPECT_EQ(driver_.sawSystemBuffer, c.systemBuffer);
        EXPECT_EQ(driver_.sawMdl, c.mdl);
        EXPECT_EQ(driver_.sawUserBuffer, !c.systemBuffer && !c.mdl);

        std::uint8_t read[8];
        std::memset(read, 0xEE, sizeof read);
        ASSERT_EQ(sim::process::readFile(process_, file, read, 8, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes, 7u);
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(read[i], i < c.readBack ? Pattern(static_cast<ULONG>(i)) : 0xEE) << i;
        sim::process::closeHandle(process_, file);
    }
}

TEST_F(FileIoTest, ControlTransferMethods) {
    HANDLE file = open(devices_[0]);
    std::uint8_t input[4] = {10, 20, 30, 40};
    std::uint8_t output[6];
    std::uint32_t bytes = 0;

    // METHOD_NEITHER: the driver reaches the caller's addresses itself.
    std::memset(output, 0, sizeof output);
    ASSERT_EQ(sim::process::deviceIoControl(process_, file, kNeither, input, 4, output, 6, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(output[0], 11);
    EXPECT_EQ(output[3], 41);
    EXPECT_EQ(output[4], 0);
    EXPECT_TRUE(driver_.sawUserBuffer);
    EXPECT_FALSE(driver_.sawSystemBuffer);

    // METHOD_OUT_DIRECT: the output buffer behind an MDL, written back.
    ASSERT_EQ(sim::process::deviceIoControl(process_, file, kOutDirect, input, 4, output, 6, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(output[0], 12);
    EXPECT_EQ(output[5], 22); // input[1] + 2
    EXPECT_TRUE(driver_.sawMdl);

    // METHOD_IN_DIRECT: the output buffer is a second input the driver reads.
    std::uint8_t second[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(sim::process::deviceIoControl(process_, file, kInDirect, input, 4, second, 6, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(driver_.written, std::vector<std::uint8_t>(second, second + 6));

    // The direct methods check the output buffer as the process's memory first.
    std::vector<std::uint8_t> heap(6);
    EXPECT_EQ(sim::process::deviceIoControl(process_, file, kOutDirect, input, 4, heap.data(), 6, &bytes),
              STATUS_ACCESS_VIOLATION);
    sim::process::closeHandle(process_, file);
}

// An overlapped read the driver holds: the call answers ERROR_IO_PENDING, the completion (at DISPATCH_LEVEL
// from a DPC) writes the data and the status block, then signals the event.
TEST_F(FileIoTest, AnOverlappedReadEndsWithItsEvent) {
    HANDLE file = open(devices_[0], true);
    sim::process::ScopedCurrent in(process_);
    driver_.holdReads = true;
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr); // the start resets it
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    std::uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_FALSE(ReadFile(file, buffer, 16, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    KeInsertQueueDpc(&driver_.dpc, nullptr, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_SUCCESS));
    EXPECT_EQ(overlapped.InternalHigh, 15u);
    EXPECT_EQ(buffer[0], Pattern(0));
    EXPECT_EQ(buffer[14], Pattern(14));
    EXPECT_EQ(buffer[15], 0xEE);
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 15u);
    CloseHandle(event);
    CloseHandle(file);
}

// CancelIo ends the calling thread's requests through the handle before it returns; a synchronous
// request the driver holds is ended by the process's exit.
TEST_F(FileIoTest, CancelIoAndExitEndHeldRequests) {
    HANDLE file = open(devices_[0], true);
    driver_.holdReads = true;
    {
        sim::process::ScopedCurrent in(process_);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        std::uint8_t buffer[4] = {};
        EXPECT_FALSE(ReadFile(file, buffer, 4, nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_TRUE(CancelIo(file));
        EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        DWORD bytes = 7;
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(bytes, 0u);
        CloseHandle(event);
    }
    HANDLE plain = open(devices_[0]);
    NTSTATUS answer = STATUS_PENDING;
    std::thread reader = sim::process::startThread(process_, [&] {
        std::uint8_t buffer[4];
        std::uint32_t bytes = 0;
        answer = platform::process::ReadFile(process_, plain, buffer, 4, &bytes);
    });
    ASSERT_TRUE(sim::process::waitUntilIdle(process_)); // blocked in its request
    sim::process::exitProcess(process_);
    reader.join();
    EXPECT_EQ(answer, STATUS_CANCELLED);
}

// A create relative to an open file, with a name that holds binary data after its text, as a pin is
// created on its filter.
TEST_F(FileIoTest, ACreateCarriesItsNameAndTheFileItIsRelativeTo) {
    HANDLE filter = open(devices_[0]);
    const PFILE_OBJECT filterFile = driver_.lastFile;
    std::u16string name = u"{pin}";
    name.push_back(u'\0');
    name.push_back(char16_t{0x1234});
    HANDLE pin = nullptr;
    ASSERT_EQ(sim::process::openRelative(process_, filter, name, &pin), STATUS_SUCCESS);
    EXPECT_EQ(driver_.createdName, name);
    EXPECT_EQ(driver_.createdRelated, filterFile);
    EXPECT_NE(driver_.lastFile, filterFile);
    // The filter's file object stays while the pin refers to it, after its own handle is closed.
    sim::process::closeHandle(process_, filter);
    std::uint8_t data[2] = {1, 2};
    std::uint32_t bytes = 0;
    EXPECT_EQ(sim::process::writeFile(process_, pin, data, 2, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(driver_.lastFile->RelatedFileObject, filterFile);
    EXPECT_EQ(sim::process::openRelative(process_, reinterpret_cast<HANDLE>(0x7777), name, &pin),
              STATUS_INVALID_HANDLE);
    sim::process::closeHandle(process_, pin);
}

} // namespace
