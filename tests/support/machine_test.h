// The fixture of tests that run on a simulated machine. SetUp boots a machine (test clock unless the
// test asks otherwise) with the verifier in Record mode; TearDown destroys it and fails the test when
// the verifier recorded a violation the test did not take, when pool memory is left (printing
// sim::pool::report()), when kernel handles are left open, or when the test's thread is not back at
// PASSIVE_LEVEL.
//
// A fixture that owns objects of its own overrides TearDown, releases them and then calls
// MachineTest::TearDown().
#pragma once

#include "platform/sim/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veska::test {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The machine the fixture boots; override to change it.
    virtual sim::MachineConfig machineConfig() const { return {}; }

    sim::Machine& machine() { return *machine_; }
    // Tears the machine down before TearDown (to look at the accounting it leaves); TearDown then only
    // checks.
    void shutDownMachine();

    // The violations recorded so far; they no longer fail the test.
    std::vector<std::string> takeViolations();
    // True when a recorded violation contains every one of the given texts; that violation is taken.
    bool tookViolation(const std::vector<std::string>& texts);

private:
    std::unique_ptr<sim::Machine> machine_;
};

} // namespace veska::test
