// Platform-internal: how the platform's areas report a rule broken by the calling code. In Abort mode
// the message (which names the call) is printed and the process aborts; in Record mode it is recorded
// (platform/sim/verifier.h) and the call goes on as best it can. Not for system code.
#pragma once

namespace platform {

void VerifierFail(const char* call, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace platform

#include <string>
#include <vector>

namespace platform::verifier {

enum class Mode { Abort, Record };

void SetMode(Mode mode);
Mode CurrentMode();
std::vector<std::string> Violations();
void Clear();
bool Take(const std::vector<std::string>& texts);

} // namespace platform::verifier
