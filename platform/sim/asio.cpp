// The ASIO driver list's control API (contract in platform/sim/asio.h).
#include "platform/sim/asio.h"

#include "platform/sim/registry.h"

namespace sim::asio {
namespace {

std::string DriverKey(const std::string& name) {
    return "\\Registry\\Machine\\Software\\ASIO\\" + name;
}

} // namespace

void registerDriver(const std::string& name, const std::string& classId, const std::string& description) {
    sim::registry::setString(DriverKey(name), "CLSID", classId);
    sim::registry::setString(DriverKey(name), "Description", description);
}

void unregisterDriver(const std::string& name) {
    sim::registry::deleteKey(DriverKey(name));
}

} // namespace sim::asio
