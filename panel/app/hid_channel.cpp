/*
 * Finds a HID interface by vendor and product id, opens it once for writing and once for
 * overlapped reading, and exchanges reports with the device. Commands build a zeroed heap report
 * and pass it to writeReport; those that expect an answer pause briefly and then call readReport.
 * All reads share one event and one overlapped block, so they must run one at a time. A failed
 * write or a failed wait closes the handles and clears m_opened, and the channel then stays shut
 * until open is called again.
 */
#include "panel/app/hid_channel.h"

#include "common/hid_report.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD kReadWaitMs = 32;                 // an input report's wait
constexpr DWORD kTransactionPauseMs = 2;          // between a transaction's write and its reads
constexpr DWORD kEmptyReadBytes = 18;             // what a read that stored no count answers
constexpr std::uint32_t kDeviceInterfaceType = 5; // DBT_DEVTYP_DEVICEINTERFACE
// Offsets in the device broadcast record: size, type and a reserved word of 4 bytes each put the
// type at 4, and the 16-byte class GUID after them puts the name at 4 + 4 + 4 + 16 = 28.
constexpr std::size_t kRecordTypeAt = 4, kRecordNameAt = 28;

HANDLE OpenPath(const WCHAR* path, DWORD access, DWORD flags) {
    // Sharing for both reading and writing is needed because this object holds separate read and
    // write handles on the same path, and other programs may have the device open too.
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

} // namespace

CHidApp::CHidApp() {
    m_hEvent = CreateEventW(nullptr, TRUE, TRUE, u"");
    HidD_GetHidGuid(&m_hidGuid);
    m_overlapped.hEvent = m_hEvent;
    m_attributes.Size = sizeof m_attributes;
}

CHidApp::~CHidApp() {
    if (m_hEvent != nullptr)
        CloseHandle(m_hEvent);
    closeHandles();
}

// Leaves the read and write handles as they are, but m_attributes is overwritten with those of the
// last interface queried.
bool CHidApp::probe(std::uint16_t vendorId, std::uint16_t productId) {
    return search(vendorId, productId, false);
}

bool CHidApp::open(std::uint16_t vendorId, std::uint16_t productId) {
    // An open channel answers true without comparing the ids; to change to another device, call
    // close first.
    if (m_opened != 0)
        return true;
    if (!search(vendorId, productId, true)) {
        // openFound may have got one of its two handles before the other failed; this closes the
        // leftover.
        closeHandles();
        return false;
    }
    m_configWords[0] = 0;
    m_configWords[1] = 0;
    m_configWords[2] = 44100;
    return true;
}

bool CHidApp::search(std::uint16_t vendorId, std::uint16_t productId, bool openIt) {
    HDEVINFO set = SetupDiGetClassDevsW(&m_hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool matched = false; // the first interface with the ids ends the search, opened or not
    bool found = false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Every interface is examined: one that refuses the query open or the attributes request (another
    // program's device, say) does not hide those after it.
    for (DWORD index = 0; !matched && SetupDiEnumDeviceInterfaces(set, nullptr, &m_hidGuid, index, &data);
         ++index) {
        DWORD required = 0;
        // The first call passes no buffer and is expected to fail; it is made for the size it
        // stores in required.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required));
        if (detail == nullptr)
            break;
        // cbSize must be the size of the fixed structure, not of the larger block allocated for
        // the path, or the next call refuses it.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            // Opened with no access rights, which is enough to read the attributes and works on
            // devices that refuse a read or write open.
            m_hQuery = OpenPath(detail->DevicePath, 0, 0);
            if (valid(m_hQuery)) {
                m_attributes.Size = sizeof m_attributes;
                matched = HidD_GetAttributes(m_hQuery, &m_attributes) && m_attributes.VendorID == vendorId &&
                          m_attributes.ProductID == productId;
                if (matched)
                    found = openIt ? openFound(detail->DevicePath) : true;
                // openFound closes the query handle itself and sets it to null, so this test keeps
                // it from being closed twice.
                if (valid(m_hQuery))
                    CloseHandle(m_hQuery);
            }
            m_hQuery = nullptr;
        }
        HeapFree(GetProcessHeap(), 0, detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool CHidApp::openFound(const WCHAR* path) {
    lstrcpynW(m_devicePath, path, kDevicePathUnits);

    PHIDP_PREPARSED_DATA preparsed = nullptr;
    // The capabilities must be read while the query handle is open. They supply the report lengths
    // used for buffers, reads and writes from now on.
    if (HidD_GetPreparsedData(m_hQuery, &preparsed)) {
        HidP_GetCaps(preparsed, &m_caps);
        HidD_FreePreparsedData(preparsed);
    }
    CloseHandle(m_hQuery);
    m_hQuery = nullptr;
    m_hWrite = OpenPath(m_devicePath, GENERIC_WRITE, 0);
    // The read handle is overlapped so that readReport can give up after its wait; the write
    // handle is not, so WriteFile returns when the write has finished.
    m_hRead = OpenPath(m_devicePath, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    if (valid(m_hWrite) && valid(m_hRead))
        m_opened = 1;
    return m_opened != 0;
}

void CHidApp::close() {
    closeHandles();
    m_opened = 0;
}

// Sets the handles to null but leaves m_opened alone; callers that drop an open channel must clear
// it themselves, or open would answer true with nothing open.
void CHidApp::closeHandles() {
    for (HANDLE* handle : {&m_hRead, &m_hWrite, &m_hQuery}) {
        if (valid(*handle))
            CloseHandle(*handle);
        *handle = nullptr;
    }
}

void CHidApp::getReportLengths(std::uint16_t* inputLength, std::uint16_t* outputLength) const {
    // m_caps keeps the last device's lengths after a close, so the write handle decides whether
    // they still count.
    const bool open = valid(m_hWrite);
    *inputLength = open ? m_caps.InputReportByteLength : 0;
    *outputLength = open ? m_caps.OutputReportByteLength : 0;
}

DWORD CHidApp::reportBufferBytes() const {
    // The largest of the three sizes, so that the fixed report offsets fit even when a device
    // declares short reports, and a full input or output report fits when it declares long ones.
    return std::max<DWORD>(
        {hidreg::kReportMinBytes, m_caps.InputReportByteLength, m_caps.OutputReportByteLength});
}

std::uint8_t* CHidApp::newReport() const {
    return static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, reportBufferBytes()));
}

bool CHidApp::sendCommand(const HidCommandMessage& message) {
    std::uint8_t* report = newReport();
    if (report == nullptr)
        return false;
    // The length byte comes from the message, so it is capped at kMaxPayload before it sets the
    // size of the copy.
    const std::uint32_t length =
        std::min<std::uint32_t>(message.bytes[hidreg::kLengthAt - hidreg::kMessageAt], hidreg::kMaxPayload);
    std::memcpy(report + hidreg::kMessageAt, message.bytes, hidreg::kMessageBytes - 1 + length);
    report[hidreg::kCommandAt] = hidreg::kCommandWrite;
    const DWORD written = writeReport(report);
    HeapFree(GetProcessHeap(), 0, report);
    // True means that the report was written, not that the device carried out the command.
    return written != 0;
}

DWORD CHidApp::writeReport(const std::uint8_t* report) {
    if (!valid(m_hWrite))
        return 0;
    DWORD written = 0;
    // The full output length is written whatever the payload, since HID expects complete reports.
    // The buffer stays the caller's to free.
    if (WriteFile(m_hWrite, report, m_caps.OutputReportByteLength, &written, nullptr))
        return written;
    closeHandles();
    m_opened = 0;
    return 0;
}

// ---- the read half -------------------------------------------------------------------------------

DWORD CHidApp::readReport(std::uint8_t* buffer) {
    if (!valid(m_hRead))
        return 0;
    // A fresh block for each read, so that no byte count of the previous read is left in it; the
    // event has to be put back afterwards.
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = m_hEvent;
    DWORD read = 0;
    ReadFile(m_hRead, buffer, m_caps.InputReportByteLength, &read, &m_overlapped);
    // ReadFile normally answers that the read is pending, so the wait decides the outcome. A
    // timeout answers 0 and keeps the channel open; a failed wait closes it.
    switch (WaitForSingleObject(m_hEvent, kReadWaitMs)) {
    case WAIT_OBJECT_0: {
        const DWORD count = static_cast<DWORD>(m_overlapped.InternalHigh);
        return count != 0 ? count : kEmptyReadBytes;
    }
    case WAIT_TIMEOUT:
        CancelIo(m_hRead);
        return 0;
    default:
        closeHandles();
        m_opened = 0;
        return 0;
    }
}

bool CHidApp::transaction(HidCommandMessage& message, std::uint8_t extra[5]) {
    std::uint8_t* report = newReport();
    std::uint8_t* answer = newReport();
    bool done = false;
    if (report != nullptr && answer != nullptr) {
        const std::uint32_t length = std::min<std::uint32_t>(
            message.bytes[hidreg::kLengthAt - hidreg::kMessageAt], hidreg::kMaxPayload);
        std::memcpy(report + hidreg::kMessageAt, message.bytes, hidreg::kMessageBytes - 1 + length);
        report[hidreg::kCommandAt] = hidreg::kCommandTransaction;
        std::memcpy(report + hidreg::kExtraAt, extra, hidreg::kExtraBytes);
        writeReport(report);
        const bool readRequest = (message.bytes[0] & hidreg::kReadRequestBit) != 0;
        // For a write request the done bit is enough. A read request also needs the answer to
        // state the length asked for: a request for 4 bytes doesn't accept an answer that carries
        // 2.
        auto complete = [&] {
            const std::uint8_t state = answer[hidreg::kAnswerStateAt];
            return (state & hidreg::kAnswerDone) != 0 &&
                   (!readRequest || (state & hidreg::kAnswerLengthMask) == length);
        };
        // Two attempts of a 2 ms pause and a wait of up to 32 ms take about 68 ms at worst. The
        // failing path adds another 34 ms before the reset, so a silent device holds the caller
        // for roughly 100 ms.
        for (int attempt = 0; attempt < 2 && !done; ++attempt) {
            SleepEx(kTransactionPauseMs, FALSE);
            // Cleared before each attempt, so that a read that times out can't be judged by the
            // bytes of the one before.
            std::memset(answer, 0, reportBufferBytes());
            readReport(answer);
            done = complete();
        }
        if (done) {
            if (readRequest)
                std::memcpy(message.bytes + hidreg::kPayloadAt - hidreg::kMessageAt,
                            answer + hidreg::kAnswerPayloadAt, length);
            // Element 1 takes the answer's sequence value, for the caller to use next. When the
            // transaction fails, both extra and message keep what the caller put in.
            extra[1] = answer[hidreg::kAnswerSequenceAt];
        } else {
            SleepEx(kTransactionPauseMs, FALSE);
            // Takes a late answer out of the way, so that the next transaction doesn't read it as
            // its own.
            readReport(answer); // the late answer, not examined
            sendReset();
        }
    }
    HeapFree(GetProcessHeap(), 0, report);
    HeapFree(GetProcessHeap(), 0, answer);
    return done;
}

bool CHidApp::query(std::uint8_t extra[5], bool send) {
    std::uint8_t* report = newReport();
    if (report == nullptr)
        return true;
    report[hidreg::kCommandAt] = hidreg::kCommandQuery;
    std::memcpy(report + hidreg::kExtraAt, extra, hidreg::kExtraBytes);
    if (send) {
        writeReport(report);
        SleepEx(kTransactionPauseMs, FALSE);
    }
    // The same buffer serves the request and the answer, so the request's bytes are cleared first.
    // If the read times out, the caller's extra[1] becomes 0, and the function still answers true.
    std::memset(report, 0, reportBufferBytes());
    readReport(report);
    extra[1] = report[hidreg::kAnswerSequenceAt];
    HeapFree(GetProcessHeap(), 0, report);
    return true;
}

bool CHidApp::writeZeroReport(std::uint32_t markerAt, std::uint8_t marker) {
    std::uint8_t* report = newReport();
    if (report == nullptr)
        return false;
    // markerAt is not checked and must lie below reportBufferBytes().
    report[markerAt] = marker;
    const DWORD written = writeReport(report);
    HeapFree(GetProcessHeap(), 0, report);
    return written != 0;
}

bool CHidApp::sendReset() {
    return writeZeroReport(hidreg::kResetAt, hidreg::kResetMarker);
}

void CHidApp::setConfigWords(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    m_configWords[0] = first;
    m_configWords[1] = second;
    m_configWords[2] = third;
    // The words stay in the object; the report sent here is all zero and carries none of them.
    writeZeroReport(hidreg::kReportIdAt, 0);
}

bool CHidApp::matchesNotification(const void* record) const {
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    std::uint32_t type = 0;
    std::memcpy(&type, bytes + kRecordTypeAt, sizeof type);
    // Tested first because other record types have no name at offset 28.
    if (type != kDeviceInterfaceType)
        return false;
    const auto* name = reinterpret_cast<const WCHAR*>(bytes + kRecordNameAt);
    std::size_t i = 0;
    for (; i < kDevicePathUnits && m_devicePath[i] != 0; ++i)
        if (name[i] != m_devicePath[i])
            return false;
    // The name must end where the stored path ends, so a longer name that merely begins with the
    // path is no match.
    return name[i] == 0;
}

void CHidApp::getHidGuid(GUID* guid) const {
    HidD_GetHidGuid(guid);
}
