// The rig's user-mode settings client (see settings_client.h).
#include "rig/settings_client.h"

#include "common/device_request.h"
#include "common/hid_report.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace rig {
// Sends control requests and one HID register write from inside a simulated process that the
// object owns. The constructor creates the process and open() selects the first interface and
// checks it; from then on the link requests go through call(), which refuses them until opened_ is
// set and records the outcome in lastError_. mapStatusBlock() must succeed before samplePeaks()
// has anything to read, while initHid() needs only a live process, not an open link. exit() ends
// the process and clears opened_ and status_, which shuts both routes to the driver's data.
SettingsClient::SettingsClient(const std::string& processName) : process_(sim::process::create(processName)) {
    link_.reset();
}

SettingsClient::~SettingsClient() {
    exit();
}

template <class Call>
bool SettingsClient::call(Call&& request) {
    // Leaves lastError_ untouched, so after this refusal it still holds the code of the previous
    // request.
    if (!opened_)
        return false;
    sim::process::ScopedCurrent in(process_);
    const bool done = request() != FALSE;
    // Read directly after the request, before another API call can overwrite the thread's error
    // code. Success stores 0 rather than whatever code was left over.
    lastError_ = done ? 0 : GetLastError();
    return done;
}

bool SettingsClient::open() {
    // A second open() answers true without opening the link again; with no process the answer is
    // false.
    if (process_ == nullptr || opened_)
        return opened_;
    sim::process::ScopedCurrent in(process_);
    if (link_.open() > 0) {
        link_.select(0);
        opened_ = link_.checkInterface(1, 0) != FALSE;
    }
    return opened_;
}

std::string SettingsClient::deviceGone(bool* stillAnswered) {
    // *stillAnswered is not written on this path, so the caller has to initialise it.
    if (!opened_) {
        exit();
        return {};
    }
    status_ = nullptr; // the driver withdrew the view at the removal
    *stillAnswered = call([&] {
        // The outcome is judged by the thread's error code alone, so a code left by an earlier
        // call would pass for a failure unless it is cleared first.
        SetLastError(ERROR_SUCCESS);
        link_.getBufferSize();
        // The code is still set when call() reads it again, which is how it reaches lastError_ and
        // the text below.
        return GetLastError() == ERROR_SUCCESS ? TRUE : FALSE;
    });
    const std::string text = std::string("its buffer size request (3/5) ") +
                             (*stillAnswered ? "still answered" : "failed") + " (error " +
                             std::to_string(lastError_) + "), then it closed its handle";
    exit();
    return text;
}

void SettingsClient::exit() {
    // exit() may run twice, from deviceGone() and then from the destructor; this test keeps the
    // process from being ended a second time.
    if (process_ != nullptr && !sim::process::exited(process_))
        sim::process::exitProcess(process_);
    opened_ = false;
    status_ = nullptr;
}

bool SettingsClient::readConfig(DeviceConfig* config) {
    return call([&] { return link_.readConfig(config); });
}

bool SettingsClient::applyConfig(DeviceConfig* config) {
    return call([&] { return link_.writeConfig(config); });
}

bool SettingsClient::setBufferSize(std::uint32_t frames) {
    return call([&] { return link_.setBufferSize(frames, 0); });
}

bool SettingsClient::stopStreaming() {
    return call([&] { return link_.stopStreaming(); });
}

bool SettingsClient::mapStatusBlock() {
    ULONGLONG token = 0;
    void* address = nullptr;
    const bool mapped = call([&] { return link_.mapStatusBlock(REQ_VIEW_MAP, &token, &address); });
    // A failed request keeps the earlier status_. A request that succeeds with a null address
    // clears it and still answers false, with lastError_ at 0.
    if (mapped)
        status_ = static_cast<const DeviceStatusBlock*>(address);
    return mapped && status_ != nullptr;
}

void SettingsClient::samplePeaks() {
    if (status_ == nullptr)
        return;
    for (int i = 0; i < 4; ++i) {
        // The driver writes the meters from its completions while we read them.
        const std::uint8_t peak = std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(status_->peak[i]))
                                      .load(std::memory_order_acquire);
        // The maxima only grow: a peak of 40 after one of 90 leaves 90.
        maxPeaks_[i] = std::max(maxPeaks_[i], peak);
    }
}

namespace {

// The device interface paths of the HID class, in the order SetupDi lists them.
std::vector<std::u16string> HidPaths() {
    std::vector<std::u16string> paths;
    GUID hid{};
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD required = 0;
        // The call without a buffer is there to obtain the size in required; the second call fills
        // the block.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::uint8_t> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        // SetupDi expects the size of the fixed structure here, not of the whole block with its
        // path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

bool HasIds(const std::u16string& path, std::uint16_t vendorId, std::uint16_t productId) {
    // Access 0 is enough to read the attributes, and it also opens collections that refuse read or
    // write access.
    HANDLE query =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (query == INVALID_HANDLE_VALUE)
        return false;
    HIDD_ATTRIBUTES attributes{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
    const bool match = HidD_GetAttributes(query, &attributes) && attributes.VendorID == vendorId &&
                       attributes.ProductID == productId;
    CloseHandle(query);
    return match;
}

// One register write on an open collection; ERROR_SUCCESS or the write's error.
DWORD WriteRegister(HANDLE file, std::uint8_t reg, std::uint8_t value) {
    PHIDP_PREPARSED_DATA data = nullptr;
    HIDP_CAPS caps{};
    if (!HidD_GetPreparsedData(file, &data))
        return GetLastError();
    HidP_GetCaps(data, &caps);
    HidD_FreePreparsedData(data);
    std::uint8_t report[256] = {}; // the process's own memory: this thread's stack
    // The report must reach past the command byte and fit the buffer, because WriteFile below
    // reads that many bytes from it. A zero length from caps that were never filled is refused
    // here too.
    if (caps.OutputReportByteLength <= hidreg::kCommandAt || caps.OutputReportByteLength > sizeof report)
        return ERROR_INVALID_USER_BUFFER;
    const std::uint8_t message[hidreg::kMessageBytes] = {
        hidreg::kMagic0, hidreg::kMagic1, reg, 0x00, 0x01, value};
    std::copy(std::begin(message), std::end(message), report + hidreg::kMessageAt);
    report[hidreg::kCommandAt] = hidreg::kCommandWrite;
    DWORD written = 0;
    // HID takes output reports at their full length, so the zeros after the message are sent as
    // well.
    return WriteFile(file, report, caps.OutputReportByteLength, &written, nullptr) ? ERROR_SUCCESS
                                                                                   : GetLastError();
}

} // namespace

std::string SettingsClient::initHid(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (process_ == nullptr || sim::process::exited(process_))
        return {};
    sim::process::ScopedCurrent in(process_);
    for (const std::u16string& path : HidPaths()) {
        if (!HasIds(path, vendorId, productId))
            continue;
        HANDLE write = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        *error = write == INVALID_HANDLE_VALUE ? GetLastError() : WriteRegister(write, HID_REG_INIT, 0);
        if (write != INVALID_HANDLE_VALUE)
            CloseHandle(write);
        // The first match ends the search even if its open or write failed, so a path can come
        // back together with an error.
        return std::string(path.begin(), path.end());
    }
    return {};
}

} // namespace rig
