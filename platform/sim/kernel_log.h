// The machine's kernel log: every DbgPrint/DbgPrintEx message with its component and level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::kernel_log {

struct Entry {
    std::uint32_t component;
    std::uint32_t level;
    std::string text;
};

std::vector<Entry> entries();
// All messages concatenated in order (messages printed in pieces read as one line here).
std::string text();
void clear();
// Copy every new message to standard error as it is printed (the rig's --verbose).
void setEcho(bool on);

} // namespace sim::kernel_log
