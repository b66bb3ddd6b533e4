// The fixture of the stream engine tests: a simulated machine on the test clock and the rigs a test
// asks for (one device per port), torn down before the machine, whose pool and handle accounting must
// then be back to zero.
#pragma once

#include "tests/support/machine_test.h"
#include "tests/usbdriver_stream/stream_rig.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace veska::test {

class StreamTest : public MachineTest {
protected:
    void TearDown() override {
        rigs_.clear();
        MachineTest::TearDown();
    }

    StreamRig& rig(const RigOptions& options = {}) {
        rigs_.push_back(std::make_unique<StreamRig>(options));
        return *rigs_.back();
    }
    // Tears every rig down (to plug a fresh device on the same port).
    void dropRigs() { rigs_.clear(); }

    template <class T>
    static bool finishesWithin(std::future<T>& f, std::chrono::milliseconds realTime) {
        return f.wait_for(realTime) == std::future_status::ready;
    }

private:
    std::vector<std::unique_ptr<StreamRig>> rigs_;
};

} // namespace veska::test
