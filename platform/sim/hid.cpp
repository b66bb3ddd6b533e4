// sim::hid: the HID class driver's control API (see hid.h), over platform/hid's internal header.
#include "platform/sim/hid.h"

#include "platform/hid/internal/hid_class.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"

#include <map>
#include <mutex>

namespace sim::hid {
namespace {

namespace h = platform::hid;

// Presents the class driver's collections with UTF-8 paths and manages the virtual devices tests
// add. Adding a device records its collection's path with its PDO in g_virtual; removing it,
// reading its output reports and sending it input all start by looking the path up there. A
// collection that did not come from addDevice is therefore listed and can be given faults, but is
// unknown to those three calls.
std::string Narrow(const std::u16string& s) {
    return platform::utf16::ToUtf8(s.data(), s.size());
}

// Folds only ASCII a to z, so "\\?\hid" becomes "\\?\HID"; the bytes of other UTF-8 characters
// stay as they are.
std::string Fold(std::string s) {
    for (char& c : s)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

Collection ViewOf(const h::CollectionView& c) {
    return {Narrow(c.path), Narrow(c.instancePath), c.vendorId,          c.productId,
            c.version,      c.inputReportBytes,     c.outputReportBytes, c.virtualDevice};
}

std::mutex g_lock;                               // guards g_virtual
std::map<std::string, PDEVICE_OBJECT> g_virtual; // folded path -> the virtual device's PDO

// The stored PDO pointers belong to one machine and must not be carried over to the next.
void Boot() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_virtual.clear();
}

// The variable exists for its initializer, which registers the hook during static initialization.
// Boot is given for both callbacks, so the map is emptied at either.
const bool g_registered = [] {
    platform::RegisterMachineHook({"sim::hid virtual devices", 416, &Boot, &Boot});
    return true;
}();

PDEVICE_OBJECT VirtualPdo(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_virtual.find(Fold(path));
    return it != g_virtual.end() ? it->second : nullptr;
}

} // namespace

std::vector<Collection> collections() {
    std::vector<Collection> out;
    for (const h::CollectionView& c : h::Collections())
        out.push_back(ViewOf(c));
    return out;
}

Collection find(std::uint16_t vendorId, std::uint16_t productId) {
    for (const h::CollectionView& c : h::Collections())
        if (c.vendorId == vendorId && c.productId == productId)
            return ViewOf(c);
    // Value-initialized: empty path, zero ids and lengths.
    return {};
}

bool setFaults(const std::string& path, const Faults& faults) {
    // Filled by position, so the order must match h::Faults.
    const h::Faults f{faults.queryOpenFails, faults.attributesFail, faults.writeOpenFails,
                      faults.readOpenFails, faults.writesFail};
    return h::SetFaults(platform::utf16::FromUtf8(path), f);
}

std::string addDevice(const VirtualDevice& device) {
    PDEVICE_OBJECT pdo = h::AddVirtualDevice({device.vendorId, device.productId, device.version,
                                              device.inputReportBytes, device.outputReportBytes});
    if (pdo == nullptr)
        return {};
    // The collection starts through Plug and Play, so the list is searched only once that is idle.
    platform::pnp::WaitIdle();
    for (const h::CollectionView& c : h::Collections()) {
        // Matched by PDO and not by ids, since two devices may share the same vendor and product
        // id.
        if (c.pdo == pdo) {
            const std::string path = Narrow(c.path);
            std::lock_guard<std::mutex> guard(g_lock);
            g_virtual[Fold(path)] = pdo;
            return path;
        }
    }
    return {};
}

bool removeDevice(const std::string& path) {
    PDEVICE_OBJECT pdo = VirtualPdo(path);
    const bool removed = pdo != nullptr && h::RemoveVirtualDevice(pdo);
    if (removed)
        platform::pnp::WaitIdle();
    return removed;
}

// An unknown path gives an empty list, just like a device that has received no reports.
std::vector<Report> outputReports(const std::string& path) {
    std::vector<Report> out;
    if (PDEVICE_OBJECT pdo = VirtualPdo(path))
        for (const h::VirtualReport& r : h::VirtualOutputReports(pdo))
            out.push_back({r.timeUs, r.report});
    return out;
}

bool sendInputReport(const std::string& path, const std::vector<std::uint8_t>& report) {
    PDEVICE_OBJECT pdo = VirtualPdo(path);
    return pdo != nullptr && h::SendVirtualInputReport(pdo, report.data(), static_cast<ULONG>(report.size()));
}

} // namespace sim::hid
