// Control API of the ASIO host side, for the rig and tests: the list of installed ASIO drivers that
// hosts read, as a driver's installer writes it: "\Registry\Machine\Software\ASIO\<name>" with the
// values "CLSID" (the driver's class id as text) and "Description". The driver's class entry is
// sim::com::registerServer's.
#pragma once

#include <string>

namespace sim::asio {

void registerDriver(const std::string& name, const std::string& classId, const std::string& description);
void unregisterDriver(const std::string& name);

} // namespace sim::asio
