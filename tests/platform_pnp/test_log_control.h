// The tests' side of the shared event log and switches (test_log.h).
#pragma once

#include <string>
#include <vector>

namespace pnptest {

std::vector<std::string> takeLog(); // oldest first; empties the log
void setSwitch(const std::string& name, int value);
void clearSwitches();

// The entries of log that start with one of the prefixes, in order.
std::vector<std::string> only(const std::vector<std::string>& log, const std::vector<std::string>& prefixes);

} // namespace pnptest
