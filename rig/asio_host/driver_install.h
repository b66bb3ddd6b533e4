// What the ASIO driver's installer writes, for the rig and tests: the driver's class entry (its image
// in the image folder) and its entry in the hosts' list of installed ASIO drivers.
#pragma once

#include <string>

namespace asiohost {

inline constexpr char kDriverListName[] = "ORVANTIS VESKA-2";
inline constexpr char kDriverDescription[] = "ORVANTIS VESKA-2 ASIO DRIVER";
inline constexpr char kDriverImage[] = "libasiodriver.so";

// The driver's class id as registered ("{...}").
std::string DriverClassId();
// Writes both entries into the running machine's registry (again when present).
void InstallDriver();
void UninstallDriver();

} // namespace asiohost
