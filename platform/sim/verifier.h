// The platform's verifier: rule violations of kernel code (a wait with a time-out at DISPATCH_LEVEL,
// a paged allocation or a blocking call above APC_LEVEL, releasing a lock that is not held, lowering to
// a level above the current one, a free with the wrong tag or a second free, ...). By default a
// violation prints a message naming the call and aborts; tests may record them instead.
#pragma once

#include <string>
#include <vector>

namespace sim::verifier {

enum class Mode { Abort, Record };

void setMode(Mode mode);
Mode mode();
// Violations recorded since the last clear (Record mode).
std::vector<std::string> violations();
void clear();
// Removes the first recorded violation that contains every one of texts; false when none does.
bool take(const std::vector<std::string>& texts);

} // namespace sim::verifier
