// Channel names, bounded to the record's name field (contract in channel_names.h).
#include "asiodriver/channel_names.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char kDeviceName[] = "ORVANTIS VESKA-2 USB";
constexpr char kMaker[] = "ORVANTIS ";
constexpr std::size_t kMakerLength = sizeof kMaker - 1;

// The name with the given device name; its length (without the terminator).
std::size_t Format(const char* device, bool input, LONG channel, char (&text)[64]) {
    const long long c = channel;
    const bool left = c % 2 == 0;
    const long long first = left ? c + 1 : c;
    const int length = std::snprintf(text, sizeof text, "%s %s %lld/%lld:%c", input ? "In" : "Out", device,
                                     first, first + 1, left ? 'L' : 'R');
    return length < 0 ? 0 : static_cast<std::size_t>(length);
}

} // namespace

void FormatChannelName(bool input, LONG channel, char (&name)[kAsioNameBytes]) {
    static_assert(std::string_view(kDeviceName).starts_with(kMaker));
    char text[64];
    std::size_t length = Format(kDeviceName, input, channel, text);
    if (length >= sizeof name)
        length = Format(kDeviceName + kMakerLength, input, channel, text);
    if (length >= sizeof name)
        length = sizeof name - 1;
    std::memcpy(name, text, length);
    name[length] = '\0';
}
