// The fixture of the request tests: a machine with the rig on it; clients are made per test.
#pragma once

#include "tests/support/machine_test.h"
#include "tests/usbdriver_requests/request_rig.h"

#include <memory>

namespace veska::test {

class RequestTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        rig_ = std::make_unique<RequestRig>(rigOptions());
    }
    void TearDown() override {
        clients_.clear();
        rig_.reset();
        MachineTest::TearDown();
    }
    virtual RequestRigOptions rigOptions() const { return {}; }

    Client& client(const std::string& name) {
        clients_.push_back(std::make_unique<Client>(*rig_, name));
        return *clients_.back();
    }
    RequestRig& rig() { return *rig_; }
    StreamEngine* engine() { return rig_->engine(); }

    std::unique_ptr<RequestRig> rig_;
    std::vector<std::unique_ptr<Client>> clients_;
};

// Isochronous transfers queued on the bus for the device's endpoints.
std::size_t InTransfersQueued();
std::size_t OutTransfersQueued();

} // namespace veska::test
