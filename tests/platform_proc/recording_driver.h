// A test driver that records every request it receives (major function, process, IRQL, thread, file
// object, the control request's code, lengths and input) and answers control requests as the test
// tells it: a status, an Information count and a byte to fill the output with, completed in the
// dispatch routine or later from a DPC.
#pragma once

#include "platform/kernel/io.h"

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace recording {

struct Seen {
    UCHAR major;
    PEPROCESS process;
    KIRQL irql;
    KPROCESSOR_MODE requestorMode;
    std::thread::id thread;
    PFILE_OBJECT file;
    ULONG ioControlCode;
    ULONG inputLength;
    ULONG outputLength;
    std::vector<std::uint8_t> systemBuffer; // control requests: the whole system buffer as it arrived
};

struct ControlAnswer {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::uint8_t fill = 0xA5; // written over the first outputLength bytes of the system buffer
    bool completeFromDpc = false;
};

PDRIVER_OBJECT load();
void setControlAnswer(const ControlAnswer& answer);
void setCreateStatus(NTSTATUS status);
std::vector<Seen> seen();
// The majors seen, in order.
std::vector<UCHAR> majors();

} // namespace recording
