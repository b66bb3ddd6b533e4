// CDriverLink (contract in driver_link.h): discovery over the device installation enumeration and one
// synchronous IOCTL_DEVICE_REQUEST per call. Built twice: with DEVICELINK_WIDE the wide SetupDi and
// CreateFile forms, without it the 8-bit forms.
#include "devicelink/driver_link.h"

#include "common/control_interface.h"
#include "common/device_request.h"

#include <cstring>
#include <new>

namespace {

// ---- the two text forms --------------------------------------------------------------------------
#if defined(DEVICELINK_WIDE)
using InterfaceDetail = SP_DEVICE_INTERFACE_DETAIL_DATA_W;
// These aliases and the record type are all that depends on the text form; the code below is
// written once for both.
constexpr auto GetClassDevsForm = &SetupDiGetClassDevsW;
constexpr auto GetInterfaceDetailForm = &SetupDiGetDeviceInterfaceDetailW;
constexpr auto CreateFileForm = &CreateFileW;
#else
using InterfaceDetail = SP_DEVICE_INTERFACE_DETAIL_DATA_A;
constexpr auto GetClassDevsForm = &SetupDiGetClassDevsA;
constexpr auto GetInterfaceDetailForm = &SetupDiGetDeviceInterfaceDetailA;
constexpr auto CreateFileForm = &CreateFileA;
#endif

HDEVINFO GetClassDevs(const GUID* guid, DWORD flags) {
    return GetClassDevsForm(guid, nullptr, nullptr, flags);
}
BOOL GetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, InterfaceDetail* detail, DWORD size,
                        PDWORD required) {
    return GetInterfaceDetailForm(set, data, detail, size, required, nullptr);
}
HANDLE OpenPath(const InterfaceDetail* detail) {
    return CreateFileForm(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
}

// The fixed part of the detail record on the 64-bit platform, in both forms.
constexpr DWORD kDetailFixedPart = 8;
// cbSize takes 4 bytes and DevicePath declares one character of 1 or 2 bytes; padding to a
// multiple of 4 gives 8 in either form.
static_assert(sizeof(InterfaceDetail) == kDetailFixedPart);
// On the 64-bit platform: 4 bytes of cbSize, 16 of GUID, 4 of flags and an 8-byte reserved
// pointer-sized field.
constexpr DWORD kInterfaceDataSize = 32;

// What the identity and version requests send in both of their fields, so that an answer that leaves
// them alone is not taken for a match.
constexpr ULONG kCheckProbe = 0xFF;
// The block the 1/14 call copies, bytes.
constexpr ULONG kQueryBlockBytes = 64;

// A zeroed block with its header filled.
DeviceRequest Request(ULONG group, ULONG command) {
    // The zeroing also serves the methods that ignore send()'s result: if a request fails without
    // touching the block, the answer field they return reads as 0.
    DeviceRequest r;
    std::memset(&r, 0, sizeof r);
    r.group = group;
    r.command = command;
    return r;
}

// Pointers and handles cross to the driver as 64-bit numbers inside the block. What they refer to
// must exist at least until send() returns.
ULONGLONG AddressOf(const void* p) {
    return reinterpret_cast<ULONGLONG>(p);
}

void* PointerOf(ULONGLONG v) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
}

} // namespace

// ---- discovery and selection ---------------------------------------------------------------------
CDriverLink* CDriverLink::reset() {
    // The handles are forgotten, not closed, so this is for a newly made link; one with open
    // interfaces needs closeAll() first.
    for (HANDLE& h : handles)
        h = nullptr;
    count = 0;
    current = 0;
    // The creator holds no counted reference: after reset() the first retain() makes it 1, and the
    // release() matching it deletes the link.
    refcount = 0;
    return this;
}

int CDriverLink::open() {
    // A link that holds interfaces is not checked again. To look for devices anew, call closeAll()
    // first, which sets count back to 0.
    if (count != 0)
        return count;
    return discover(GUID_DEVINTERFACE_CONTROL, INTERFACE_VERSION_MAJOR, INTERFACE_VERSION_MINOR);
}

int CDriverLink::discover(const GUID& classGuid, ULONG first, ULONG second) {
    // Slots are filled again from 0 and whatever handle they held is overwritten without being
    // closed, so the table must be closed before a new discovery.
    count = 0;
    current = 0;
    HDEVINFO set = GetClassDevs(&classGuid, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return count;
    // At most kMaxInterfaces are opened: the table has no slot for more.
    for (DWORD index = 0; count < kMaxInterfaces; ++index) {
        // index walks the enumerated interfaces while current walks the table: a rejected
        // interface advances index only, and the next one tries the same slot.
        SP_DEVICE_INTERFACE_DATA data;
        std::memset(&data, 0, sizeof data);
        data.cbSize = kInterfaceDataSize;
        // FALSE marks the end of the list as well as an error. Either way the search stops and the
        // interfaces already accepted are kept.
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data))
            break;
        DWORD required = 0;
        // This first call is expected to fail: without a buffer it only reports how many bytes the
        // record needs with its path.
        GetInterfaceDetail(set, &data, nullptr, 0, &required);
        // A size below the fixed part has no room for cbSize: treated like a failed detail.
        if (required < kDetailFixedPart)
            break;
        // Raw bytes, not a new InterfaceDetail, because the path runs on past the one character
        // that the type declares.
        auto* detail = static_cast<InterfaceDetail*>(::operator new(required, std::nothrow));
        if (detail == nullptr)
            break;
        // cbSize names the fixed part, not the allocated size; SetupDi refuses the record with any
        // other value. The allocated size goes in as a separate argument.
        detail->cbSize = kDetailFixedPart;
        // A failure here ends the whole search; it does not skip to the next interface.
        if (!GetInterfaceDetail(set, &data, detail, required, nullptr)) {
            ::operator delete(detail);
            break;
        }
        HANDLE h = OpenPath(detail);
        // The handle must be in the table before checkInterface() runs, because send() takes its
        // handle from handles[current].
        handles[current] = h;
        if (h != INVALID_HANDLE_VALUE && h != nullptr && checkInterface(first, second)) {
            // current and count advance together, so after discovery current is one past the last
            // filled slot: with 2 interfaces found it is 2, while slots 0 and 1 are filled.
            // Requests reach a device only after select().
            ++current;
            ++count;
        } else {
            if (h != INVALID_HANDLE_VALUE && h != nullptr)
                CloseHandle(h);
            handles[current] = nullptr; // the slot keeps no closed or invalid handle
        }
        ::operator delete(detail);
    }
    // This frees the enumeration only; the device handles opened from it stay valid.
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

// Both numbers must match exactly; a newer minor version is refused like a failed request, and the
// caller cannot tell the two apart.
BOOL CDriverLink::checkInterface(ULONG first, ULONG second) {
    ULONG major = 0, minor = 0;
    return versionRequest(REQ_CHECK_INTERFACE, &major, &minor) && major == first && minor == second ? TRUE
                                                                                                    : FALSE;
}

BOOL CDriverLink::versionRequest(ULONG command, ULONG* major, ULONG* minor) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, command);
    SetRequestU32(r, REQ_AT_VERSION_MAJOR, kCheckProbe);
    SetRequestU32(r, REQ_AT_VERSION_MINOR, kCheckProbe);
    // On failure the caller's variables are left alone, which deviceGetDriverVersion() relies on
    // to keep its version untouched.
    if (!send(&r))
        return FALSE;
    *major = RequestU32(r, REQ_AT_VERSION_MAJOR);
    *minor = RequestU32(r, REQ_AT_VERSION_MINOR);
    return TRUE;
}

// Devices are numbered against the table's order: with count 3, device 0 is slot 2 and device 2 is
// slot 0. A number out of range, such as 5 or -1, selects device 0, here slot 2.
void CDriverLink::select(int device) {
    if (count == 0)
        current = 0;
    else if (device >= 0 && device < count)
        current = count - 1 - device;
    else
        current = count - 1; // device 0
}

void CDriverLink::closeAll() {
    // select() turns each device number into a slot using count, so count must keep its value
    // until the loop ends. With count 2, slot 1 is closed first, then slot 0.
    for (int device = 0; device < count; ++device) {
        select(device);
        if (handles[current] != nullptr)
            CloseHandle(handles[current]);
        handles[current] = nullptr;
    }
    // With count at 0 a later open() discovers again on the same object. The references are not
    // touched, so holders keep the link over a rediscovery.
    count = 0;
    current = 0;
}

// The inverse of select(): with count 3, slot 2 is device 0. Right after discovery, or with no
// interface, it gives -1, which select() accepts, so saving and restoring the selection works in
// those states too.
int CDriverLink::selectedDevice() const {
    return count - current - 1;
}

void CDriverLink::retain() {
    ++refcount;
}

// The last reference deletes the object, so the caller must not use the link after this call, and
// the link must have been made with new. A release without a retain takes the count past 0 and
// deletes nothing.
void CDriverLink::release() {
    if (--refcount == 0)
        delete this;
}

HANDLE CDriverLink::selectedHandle() const {
    // After a discovery that filled the table current equals kMaxInterfaces; the range check then
    // answers null where indexing would read past the array.
    return current >= 0 && current < kMaxInterfaces ? handles[current] : nullptr;
}

BOOL CDriverLink::send(void* request) {
    DWORD returned = 0; // never examined
    // The one block is both input and output, so the driver's answer overwrites the request in
    // place and callers read the result from the block they sent. With no OVERLAPPED the call
    // returns only when the request is done, so blocks on the stack are fine. With a null handle
    // it fails and gives FALSE.
    return DeviceIoControl(selectedHandle(), IOCTL_DEVICE_REQUEST, request, DEVICE_REQUEST_SIZE, request,
                           DEVICE_REQUEST_SIZE, &returned, nullptr);
}

// ---- requests of the panel and the ASIO driver ---------------------------------------------------
BOOL CDriverLink::setNotifyEvent(HANDLE event) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_NOTIFY_EVENT);
    SetRequestU64(r, REQ_AT_EVENT_HANDLE, AddressOf(event));
    return send(&r);
}

BOOL CDriverLink::setSampleRate(ULONG hz) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_SAMPLE_RATE);
    SetRequestU32(r, REQ_AT_RATE, hz);
    return send(&r);
}

BOOL CDriverLink::setChannelAddress(ULONG direction, ULONG side, ULONG half, void* address,
                                    const ULONGLONG* key) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_BUFFER);
    SetRequestU32(r, REQ_AT_DIRECTION, direction);
    SetRequestU32(r, REQ_AT_CHANNEL, side);
    SetRequestU32(r, REQ_AT_HALF, half);
    SetRequestU64(r, REQ_AT_BUFFER_ADDRESS, AddressOf(address));
    SetRequestU32(r, REQ_AT_STRIDE, 1);
    // The key is passed by value from the caller's variable, which must not be null and is not
    // changed.
    SetRequestU64(r, REQ_AT_KEY, *key);
    return send(&r);
}

BOOL CDriverLink::mapSampleMemory(void** pointerVariable, ULONG bytes, const ULONGLONG* key) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_SAMPLE_MEMORY);
    SetRequestU32(r, REQ_AT_BYTE_COUNT, bytes);
    // The block carries the address of the caller's variable, not its content, and nothing is
    // copied back from the block here. The variable must therefore still exist while the request
    // runs.
    SetRequestU64(r, REQ_AT_POINTER_VARIABLE, AddressOf(pointerVariable));
    SetRequestU64(r, REQ_AT_KEY, *key);
    return send(&r);
}

ULONG CDriverLink::setStreamState(ULONG outputBits, ULONG inputBits, ULONG start) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_START_STOP);
    SetRequestU32(r, REQ_AT_OUTPUT_BITS, outputBits);
    SetRequestU32(r, REQ_AT_INPUT_BITS, inputBits);
    SetRequestU32(r, REQ_AT_START, start);
    send(&r);
    // Request and answer share this field: if the driver leaves the block alone, the caller gets
    // its own start value back, whether or not the request succeeded.
    return RequestU32(r, REQ_AT_START);
}

ULONG CDriverLink::queryInUse() {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_QUERY_IN_USE);
    SetRequestU32(r, REQ_AT_START, 0);
    send(&r);
    // The field went out as 0, so a request that fails without an answer gives 0.
    return RequestU32(r, REQ_AT_START);
}

BOOL CDriverLink::signalOutputReady(ULONG half, ULONG started) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_OUTPUT_READY);
    SetRequestU32(r, REQ_AT_READY_HALF, half);
    SetRequestU32(r, REQ_AT_READY_ENABLE, started);
    return send(&r);
}

BOOL CDriverLink::attachStatusBlock(ULONG attach, ULONGLONG* keyVariable, void** addressVariable) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, attach);
    SetRequestU64(r, REQ_AT_VIEW_ADDRESS, AddressOf(*addressVariable));
    SetRequestU64(r, REQ_AT_VIEW_TOKEN, *keyVariable);
    // Address and key go both ways. They are copied back whatever the result, so after a failure
    // the caller's variables hold what the block then contains: their old values if it was not
    // touched.
    const BOOL sent = send(&r);
    *addressVariable = PointerOf(RequestU64(r, REQ_AT_VIEW_ADDRESS));
    *keyVariable = RequestU64(r, REQ_AT_VIEW_TOKEN);
    return sent;
}

BOOL CDriverLink::readConfig(DeviceConfig* buffer) {
    if (buffer == nullptr)
        return FALSE;
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    // The settings do not travel in the block: it carries only the buffer's address, and the
    // driver fills the buffer itself during the call.
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, AddressOf(buffer));
    return send(&r);
}

BOOL CDriverLink::writeConfig(DeviceConfig* config) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, AddressOf(config));
    return send(&r);
}

BOOL CDriverLink::mapStatusBlock(ULONG map, ULONGLONG* tokenVariable, void** addressVariable) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, map);
    SetRequestU64(r, REQ_AT_VIEW_ADDRESS, AddressOf(*addressVariable));
    SetRequestU64(r, REQ_AT_VIEW_TOKEN, *tokenVariable);
    const BOOL sent = send(&r);
    // Unlike attachStatusBlock(), the caller's address and token are replaced only on success; a
    // failed request leaves both as they were.
    if (sent) {
        *addressVariable = PointerOf(RequestU64(r, REQ_AT_VIEW_ADDRESS));
        *tokenVariable = RequestU64(r, REQ_AT_VIEW_TOKEN);
    }
    return sent;
}

BOOL CDriverLink::setBufferSize(ULONG samples, ULONG force) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_BUFFER_SIZE);
    SetRequestU32(r, REQ_AT_PERIOD_SIZE, samples);
    SetRequestU32(r, REQ_AT_FORCE, force);
    return send(&r);
}

ULONG CDriverLink::getBufferSize() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_BUFFER_SIZE);
    // The result is not looked at: the period field was zeroed, so a failure without an answer
    // reads as 0 samples.
    send(&r);
    return RequestU32(r, REQ_AT_PERIOD_SIZE);
}

BOOL CDriverLink::registerNotifyEvent(HANDLE event, ULONG command) {
    if (selectedHandle() == INVALID_HANDLE_VALUE)
        return FALSE;
    // The caller chooses the command, so one method serves several registrations whose blocks have
    // the same layout.
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, command);
    SetRequestU64(r, REQ_AT_PANEL_EVENT, AddressOf(event));
    return send(&r);
}

ULONG CDriverLink::getActiveStream() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_ACTIVE_STREAM);
    send(&r);
    return RequestU32(r, REQ_AT_ACTIVE_STREAM);
}

ULONG CDriverLink::readBufferCount() {
    DeviceConfig config;
    std::memset(&config, 0, sizeof config);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, AddressOf(&config));
    // A failed read gives the largest count, never 0, so the caller has a count within the limits
    // in every case.
    if (!send(&r))
        return MAX_BUFFER_COUNT;
    const ULONG n = config.bufferCount;
    // A stored count outside the limits is not moved to the nearer one: too small a value also
    // gives MAX_BUFFER_COUNT.
    return n >= MIN_BUFFER_COUNT && n <= MAX_BUFFER_COUNT ? n : MAX_BUFFER_COUNT;
}

// ---- further requests ----------------------------------------------------------------------------
BOOL CDriverLink::exchangeStreamWords(ULONG value, ULONGLONG* firstWord, ULONGLONG* secondWord) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_EXCHANGE_STREAM_WORDS);
    SetRequestU32(r, REQ_AT_EXCHANGE_VALUE, value);
    SetRequestU64(r, REQ_AT_EXCHANGE_FIRST, *firstWord);
    SetRequestU64(r, REQ_AT_EXCHANGE_SECOND, *secondWord);
    // Both words are sent and then overwritten from the block even when the request fails, so a
    // caller that needs the old values must keep its own copy.
    const BOOL sent = send(&r);
    *firstWord = RequestU64(r, REQ_AT_EXCHANGE_FIRST);
    *secondWord = RequestU64(r, REQ_AT_EXCHANGE_SECOND);
    return sent;
}

ULONG CDriverLink::setChannelMask(ULONG mask, ULONG start) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_MASK);
    SetRequestU32(r, REQ_AT_MASK, mask);
    SetRequestU32(r, REQ_AT_START, start);
    send(&r);
    // As in setStreamState(), the answer replaces start in the same field, and an untouched block
    // gives start back.
    return RequestU32(r, REQ_AT_START);
}

BOOL CDriverLink::runStreaming(ULONG run) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_STREAMING);
    SetRequestU32(r, REQ_AT_START, run);
    return send(&r);
}

ULONG CDriverLink::takeCounter() {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_TAKE_COUNTER);
    // A failure without an answer reads as 0, the same as a counter that stands at 0.
    send(&r);
    return RequestU32(r, REQ_AT_START);
}

ULONG CDriverLink::deviceCommand8() {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_COMMAND8);
    send(&r);
    return RequestU32(r, REQ_AT_DEVICE_ANSWER);
}

BOOL CDriverLink::getDeviceByte(UCHAR* byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_GET_DEVICE_BYTE);
    // Only the single byte at REQ_AT_START is taken from the answer, and it is stored even after a
    // failure, as 0 if the block was not touched.
    const BOOL sent = send(&r);
    *byte = reinterpret_cast<const UCHAR*>(&r)[REQ_AT_START];
    return sent;
}

BOOL CDriverLink::deviceCommand12(UCHAR byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP12);
    // The byte is widened to a 32-bit word, so the field's three upper bytes go out as 0.
    SetRequestU32(r, REQ_AT_START, byte);
    return send(&r);
}

BOOL CDriverLink::deviceCommand13(UCHAR byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP13);
    SetRequestU32(r, REQ_AT_START, byte);
    return send(&r);
}

BOOL CDriverLink::unloadChildDriver() {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_UNLOAD_CHILD_DRIVER);
    return send(&r);
}

BOOL CDriverLink::writeDeviceBlock(ULONG size, const void* data) {
    if (selectedHandle() == INVALID_HANDLE_VALUE)
        return FALSE;
    // Nothing to write counts as success and no request is sent. The handle is checked first, so
    // an invalid one gives FALSE even for an empty block.
    if (size == 0 || data == nullptr)
        return TRUE;
    // The copy is a block of the process's heap: memory of the process, which the driver may read.
    void* copy = HeapAlloc(GetProcessHeap(), 0, size);
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, data, size);
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP10);
    SetRequestU32(r, REQ_AT_DEVICE_BLOCK_SIZE, size);
    SetRequestU64(r, REQ_AT_DEVICE_BLOCK_ADDRESS, AddressOf(copy));
    const BOOL sent = send(&r);
    // The copy can go at once because send() has waited for the request to end; the driver must
    // not keep its address beyond that.
    HeapFree(GetProcessHeap(), 0, copy);
    return sent;
}

BOOL CDriverLink::queryDeviceBlock(ULONG size, const void* block, ULONG value) {
    // Exactly 64 bytes are accepted, and a missing block is a failure here, where
    // writeDeviceBlock() answers TRUE.
    if (selectedHandle() == INVALID_HANDLE_VALUE || size != kQueryBlockBytes || block == nullptr)
        return FALSE;
    void* copy = HeapAlloc(GetProcessHeap(), 0, kQueryBlockBytes);
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, block, kQueryBlockBytes);
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_BLOCK_QUERY);
    SetRequestU32(r, REQ_AT_QUERY_SIZE, kQueryBlockBytes);
    SetRequestU32(r, REQ_AT_QUERY_VALUE, value);
    SetRequestU64(r, REQ_AT_QUERY_ADDRESS, AddressOf(copy));
    const BOOL sent = send(&r);
    HeapFree(GetProcessHeap(), 0, copy);
    // TRUE needs both a successful request and a nonzero answer, so FALSE can also mean that the
    // driver answered 0. The answer lies in the request block, not in the copy, and is still there
    // after the free.
    return sent && RequestU32(r, REQ_AT_BLOCK_QUERY) != 0 ? TRUE : FALSE;
}

BOOL CDriverLink::settingsCommand6(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SETTINGS_NOP6);
    const ULONG values[] = {a, b, c, d, e, f};
    // The six values go out as consecutive 32-bit words: a at offset 0 of the area, b at 4, and so
    // on to f at 20.
    for (ULONG i = 0; i < 6; ++i)
        SetRequestU32(r, REQ_AT_SETTINGS_WORDS + 4 * i, values[i]);
    return send(&r);
}

BOOL CDriverLink::reapplySampleRate() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_REAPPLY_RATE);
    return send(&r);
}

BOOL CDriverLink::writeConfigAndSave(DeviceConfig* config) {
    // The block is the same as in writeConfig(); only the command differs.
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG_AND_SAVE);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, AddressOf(config));
    return send(&r);
}

ULONG CDriverLink::settingsCommand11(ULONG a, ULONG b, ULONG c) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SETTINGS_COMMAND11);
    SetRequestU32(r, REQ_AT_COMMAND11_WORDS, a);
    SetRequestU32(r, REQ_AT_COMMAND11_WORDS + 4, b);
    SetRequestU32(r, REQ_AT_COMMAND11_WORDS + 8, c);
    send(&r);
    // The answer is read from the same field as in getActiveStream(), and is whatever the block
    // holds there after a failed request.
    return RequestU32(r, REQ_AT_ACTIVE_STREAM);
}

BOOL CDriverLink::stopStreaming() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_STOP_STREAMING);
    return send(&r);
}

BOOL CDriverLink::getDriverVersion(ULONG* major, ULONG* minor) {
    // The fields go out holding 0xFF, so a driver that reports success without filling them in
    // gives 255 and 255. Nothing is compared here, unlike in checkInterface().
    return versionRequest(REQ_GET_DRIVER_VERSION, major, minor);
}
