// VersionInfo's texts (contract in version_info.h).
#include "devicelink/version_info.h"

#include <cstdio>

namespace {

// Release kind 4 never gets here, because format handles it first.
const char* KindSuffix(std::int32_t kind) {
    switch (kind) {
    case 1:
        return "a";
    case 2:
        return "b";
    case 3:
        return "rc";
    default:
        return "d";
    }
}

} // namespace

void VersionInfo::format() {
    // Only this pre-release form pads minor: 1, 5, kind 3, build 2 gives "1.05rc2".
    if (kind == kKindRelease)
        std::snprintf(text, sizeof text, "%d.%d", major, minor);
    else
        std::snprintf(text, sizeof text, "%d.%02d%s%d", major, minor, KindSuffix(kind), build);
}

void VersionInfo::formatShort() {
    // A zero letter ends the text right after the parenthesis.
    std::snprintf(shortText, sizeof shortText, "%d.%d  (%c)", major, minor, letter);
}
