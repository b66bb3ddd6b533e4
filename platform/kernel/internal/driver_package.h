// Platform-internal: what a driver's installation says of itself (its package, as an installation file
// would give it): the texts and version the driver database shows. A service may have one; Plug and Play
// records it in the driver key of every device it installs the service on. Not for system code.
#pragma once

#include <cstdint>
#include <string>

namespace platform::loader {

struct DriverPackage {
    std::u16string description;                 // e.g. the device's name as the driver gives it
    std::u16string manufacturer;                // the maker of the device
    std::u16string provider;                    // the maker of the driver
    std::uint64_t version = 0;                  // major, minor, build, revision: 16 bits each from the top
    std::uint16_t year = 0, month = 0, day = 0; // the driver's date
};

} // namespace platform::loader
