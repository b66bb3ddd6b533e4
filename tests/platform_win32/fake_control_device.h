// Control devices of a test driver that user-mode tests open through device interfaces: each device is
// a physical device object with a device node and one interface (enabled when added), and it records
// every request it receives. Control requests are answered by the device's handler, which sees the
// system buffer as it arrived and may change it; the default handler answers usbdriver's identity
// request with (1, 0) and every other request with success, Information = the output length.
#pragma once

#include "platform/kernel/io.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fakedev {

struct Seen {
    UCHAR major;
    PEPROCESS process;
    ULONG ioControlCode;
    ULONG inputLength;
    ULONG outputLength;
    std::vector<std::uint8_t> input; // control requests: the system buffer as it arrived (input length)
    std::u16string fileName;         // creates: the file name opened
};

// Answers a control request: changes the system buffer (buffer, max(in, out) bytes) as it likes and
// returns the status; *information starts at the output length.
using Handler =
    std::function<NTSTATUS(std::uint8_t* buffer, ULONG inLength, ULONG outLength, ULONG_PTR* information)>;

// usbdriver's answer to REQ_CHECK_INTERFACE with another pair (for rejected interfaces).
Handler IdentityAnswer(ULONG first, ULONG second);

// Owns the test driver and its devices on the running machine; removeAll (or the destructor) takes
// them away again before the machine shuts down.
class Devices {
public:
    Devices();
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // A new device whose interface of interfaceClass is enabled; answers its index.
    int add(const GUID& interfaceClass, Handler handler = {});
    void setHandler(int device, Handler handler);
    void setCreateStatus(int device, NTSTATUS status);
    void disable(int device);
    std::string path(int device) const; // the interface's user-mode path (UTF-8)
    std::u16string widePath(int device) const;
    std::vector<Seen> seen(int device) const;
    std::vector<UCHAR> majors(int device) const;
    void clearSeen(int device);
    void removeAll();

    struct Record; // one device's state (the test driver's)

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<Record*> devices_;
};

} // namespace fakedev
