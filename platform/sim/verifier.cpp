// sim::verifier: the test's view of the platform's verifier.
#include "platform/sim/verifier.h"

#include "platform/kernel/internal/verifier.h"

namespace sim::verifier {

void setMode(Mode mode) {
    // The two Mode enums are separate types, so values are mapped by name instead of cast. Both
    // directions treat whatever is not Record as Abort, which keeps setMode and mode consistent
    // with each other.
    platform::verifier::SetMode(mode == Mode::Record ? platform::verifier::Mode::Record
                                                     : platform::verifier::Mode::Abort);
}

Mode mode() {
    return platform::verifier::CurrentMode() == platform::verifier::Mode::Record ? Mode::Record : Mode::Abort;
}

std::vector<std::string> violations() {
    return platform::verifier::Violations();
}

void clear() {
    platform::verifier::Clear();
}

bool take(const std::vector<std::string>& texts) {
    return platform::verifier::Take(texts);
}

} // namespace sim::verifier
