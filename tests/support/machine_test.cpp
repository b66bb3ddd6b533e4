/*
 * Boots a simulated machine for a test and turns what the test leaves behind into failures.
 * Violations collect in the verifier from SetUp on, and a test can take out the ones it expects.
 * TearDown destroys the machine, then reports the rest.
 */
#include "tests/support/machine_test.h"

#include "platform/kernel/internal/irql.h"
#include "platform/kernel/ke.h"

#include "platform/sim/kernel_handles.h"
#include "platform/sim/pool.h"
#include "platform/sim/verifier.h"

namespace veska::test {

void MachineTest::SetUp() {
    sim::verifier::setMode(sim::verifier::Mode::Record);
    sim::verifier::clear();
    machine_ = std::make_unique<sim::Machine>(machineConfig());
}

void MachineTest::shutDownMachine() {
    machine_.reset();
}

void MachineTest::TearDown() {
    // The IRQL is put back first, so the machine is torn down at PASSIVE_LEVEL even after a test
    // that forgot to lower it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        ADD_FAILURE() << "the test ended at IRQL " << int{KeGetCurrentIrql()} << " (a spin lock still held?)";
        platform::irql::Set(PASSIVE_LEVEL);
    }
    // Must precede the checks, so that what the teardown itself frees or violates is counted.
    shutDownMachine();
    for (const std::string& v : sim::verifier::violations())
        ADD_FAILURE() << "verifier: " << v;
    sim::verifier::clear();
    sim::verifier::setMode(sim::verifier::Mode::Abort);
    const std::string pool = sim::pool::report();
    if (!pool.empty())
        ADD_FAILURE() << "pool memory left after teardown:\n" << pool;
    const std::string handles = sim::kernel_handles::report();
    if (!handles.empty())
        ADD_FAILURE() << "kernel handles left open after teardown:\n" << handles;
}

std::vector<std::string> MachineTest::takeViolations() {
    std::vector<std::string> v = sim::verifier::violations();
    sim::verifier::clear();
    return v;
}

bool MachineTest::tookViolation(const std::vector<std::string>& texts) {
    return sim::verifier::take(texts);
}

} // namespace veska::test
