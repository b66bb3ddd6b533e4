// The fixture of CDriverLink's tests: the Win32 layer's fixture (a machine, fake control devices, the
// test thread in process "app") and a reset link object that TearDown closes. The same tests build
// against both text forms of the library.
#pragma once

#include "tests/platform_win32/win32_fixture.h"

#include "common/device_request.h"
#include "devicelink/driver_link.h"

#include <cstring>
#include <vector>

namespace linktest {

class LinkTest : public win32test::Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        link_.reset();
    }
    void TearDown() override {
        link_.closeAll();
        Win32Test::TearDown();
    }

    // Adds n devices that answer the identity request as usbdriver does.
    void addDevices(int n) {
        for (int i = 0; i < n; ++i)
            devices().add(GUID_DEVINTERFACE_CONTROL);
    }
    // The device request blocks a device received, in order.
    std::vector<DeviceRequest> requests(int device) {
        std::vector<DeviceRequest> out;
        for (const fakedev::Seen& s : devices().seen(device)) {
            if (s.major != IRP_MJ_DEVICE_CONTROL)
                continue;
            EXPECT_EQ(s.ioControlCode, IOCTL_DEVICE_REQUEST);
            EXPECT_EQ(s.inputLength, DEVICE_REQUEST_SIZE);
            EXPECT_EQ(s.outputLength, DEVICE_REQUEST_SIZE);
            DeviceRequest r;
            std::memcpy(&r, s.input.data(), sizeof r);
            out.push_back(r);
        }
        return out;
    }
    int creates(int device) {
        int n = 0;
        for (UCHAR major : devices().majors(device))
            n += major == IRP_MJ_CREATE ? 1 : 0;
        return n;
    }

    // Answers usbdriver's identity request (1, 0) when the block is one; true when it was.
    static bool AnswerIdentity(std::uint8_t* block) {
        auto* r = reinterpret_cast<DeviceRequest*>(block);
        if (r->group != REQ_GROUP_DEVICE || r->command != REQ_CHECK_INTERFACE)
            return false;
        SetRequestU32(*r, 0x0C, 1);
        SetRequestU32(*r, 0x10, 0);
        return true;
    }

    CDriverLink link_;
};

} // namespace linktest
