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
static_assert(sizeof(InterfaceDetail) == kDetailFixedPart);
constexpr DWORD kInterfaceDataSize = 32;

// What usbdriver answers to the identity request.
constexpr ULONG kInterfaceMajor = 1;
constexpr ULONG kInterfaceMinor = 0;

// ---- field offsets of the commands (bytes into the DeviceRequest) ---------------------------------
constexpr ULONG kCheckFirst = 0x0C, kCheckSecond = 0x10; // 1/1 out and in
constexpr ULONG kCheckProbe = 0xFF;                      // 1/1 sends this in both
constexpr ULONG kNotifyEventHandle = 0x10;               // 2/1 u64
constexpr ULONG kSampleRateHz = 0x20;                    // 2/2
constexpr ULONG kBufDirection = 0x24, kBufChannel = 0x28, kBufHalf = 0x2C, kBufAddress = 0x30,
                kBufStride = 0x38;                            // 2/3 (address u64)
constexpr ULONG kClientKey = 0x68;                            // 2/3, 2/5 u64
constexpr ULONG kMemBytes = 0x44, kMemPointerVariable = 0x48; // 2/5 (pointer variable u64)
constexpr ULONG kStreamFlag = 0x40;                           // 2/4, 2/7, 2/8, 2/9, 2/11, 1/11..13
constexpr ULONG kOutputBits = 0x58, kInputBits = 0x5C;        // 2/7
constexpr ULONG kReadyHalf = 0x70, kReadyStarted = 0x74;      // 2/10
constexpr ULONG kViewOperation = 0x0C, kViewAddress = 0x18, kViewToken = 0x20; // 2/14, 3/3 (u64 fields)
constexpr ULONG kConfigAddress = 0x10;                                         // 3/1, 3/2, 3/9 u64
constexpr ULONG kPeriodSamples = 0x28, kPeriodForce = 0x2C;                    // 3/4, 3/5
constexpr ULONG kPanelEventHandle = 0x48;                                      // 3/7, 3/16 u64
constexpr ULONG kActiveStream = 0x50;                                          // 3/10, 3/11 answer
constexpr ULONG kExchangeValue = 0x0C, kExchangeFirst = 0x68, kExchangeSecond = 0x60; // 2/6 (u64 words)
constexpr ULONG kChannelMask = 0x3C;                                                  // 2/4
constexpr ULONG kDeviceAnswer = 0x0C;                                                 // 1/8
constexpr ULONG kBlockSize = 0x34, kBlockAddress = 0x48;                              // 1/10 (address u64)
constexpr ULONG kQuerySize = 0x38, kQueryValue = 0x3C, kQueryAddress = 0x50, kQueryAnswer = 0x20; // 1/14
constexpr ULONG kQueryBlockBytes = 64;
constexpr ULONG kSettings6First = 0x30;                                        // 3/6: six words from here
constexpr ULONG kSettings11A = 0x54, kSettings11B = 0x58, kSettings11C = 0x5C; // 3/11

// readBufferCount's range; anything else reads as the largest count.
constexpr ULONG kMinBufferCount = 2, kMaxBufferCount = 10;

// A zeroed block with its header filled.
DeviceRequest Request(ULONG group, ULONG command) {
    DeviceRequest r;
    std::memset(&r, 0, sizeof r);
    r.group = group;
    r.command = command;
    return r;
}

ULONGLONG AddressOf(const void* p) {
    return reinterpret_cast<ULONGLONG>(p);
}

void* PointerOf(ULONGLONG v) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
}

} // namespace

// ---- discovery and selection ---------------------------------------------------------------------
CDriverLink* CDriverLink::reset() {
    for (HANDLE& h : handles)
        h = nullptr;
    count = 0;
    current = 0;
    refcount = 0;
    return this;
}

int CDriverLink::open() {
    if (count != 0)
        return count;
    return discover(GUID_DEVINTERFACE_CONTROL, kInterfaceMajor, kInterfaceMinor);
}

int CDriverLink::discover(const GUID& classGuid, ULONG first, ULONG second) {
    count = 0;
    current = 0;
    HDEVINFO set = GetClassDevs(&classGuid, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return count;
    // At most kMaxInterfaces are opened: the table has no slot for more.
    for (DWORD index = 0; count < kMaxInterfaces; ++index) {
        SP_DEVICE_INTERFACE_DATA data;
        std::memset(&data, 0, sizeof data);
        data.cbSize = kInterfaceDataSize;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data))
            break;
        DWORD required = 0;
        GetInterfaceDetail(set, &data, nullptr, 0, &required);
        // A size below the fixed part has no room for cbSize: treated like a failed detail.
        if (required < kDetailFixedPart)
            break;
        auto* detail = static_cast<InterfaceDetail*>(::operator new(required, std::nothrow));
        if (detail == nullptr)
            break;
        detail->cbSize = kDetailFixedPart;
        if (!GetInterfaceDetail(set, &data, detail, required, nullptr)) {
            ::operator delete(detail);
            break;
        }
        HANDLE h = OpenPath(detail);
        handles[current] = h;
        if (h != INVALID_HANDLE_VALUE && h != nullptr && checkInterface(first, second)) {
            ++current;
            ++count;
        } else {
            if (h != INVALID_HANDLE_VALUE && h != nullptr)
                CloseHandle(h);
            handles[current] = nullptr; // the slot keeps no closed or invalid handle
        }
        ::operator delete(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

BOOL CDriverLink::checkInterface(ULONG first, ULONG second) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_CHECK_INTERFACE);
    SetRequestU32(r, kCheckFirst, kCheckProbe);
    SetRequestU32(r, kCheckSecond, kCheckProbe);
    const BOOL sent = send(&r);
    return sent && RequestU32(r, kCheckFirst) == first && RequestU32(r, kCheckSecond) == second ? TRUE
                                                                                                : FALSE;
}

void CDriverLink::select(int device) {
    if (count == 0)
        current = 0;
    else if (device >= 0 && device < count)
        current = count - 1 - device;
    else
        current = count - 1; // device 0
}

void CDriverLink::closeAll() {
    for (int device = 0; device < count; ++device) {
        select(device);
        if (handles[current] != nullptr)
            CloseHandle(handles[current]);
        handles[current] = nullptr;
    }
    count = 0;
    current = 0;
}

int CDriverLink::selectedDevice() const {
    return count - current - 1;
}

HANDLE CDriverLink::selectedHandle() const {
    return current >= 0 && current < kMaxInterfaces ? handles[current] : nullptr;
}

BOOL CDriverLink::send(void* request) {
    DWORD returned = 0; // never examined
    return DeviceIoControl(selectedHandle(), IOCTL_DEVICE_REQUEST, request, DEVICE_REQUEST_SIZE, request,
                           DEVICE_REQUEST_SIZE, &returned, nullptr);
}

// ---- requests of the panel and the ASIO driver ---------------------------------------------------
BOOL CDriverLink::setNotifyEvent(HANDLE event) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_NOTIFY_EVENT);
    SetRequestU64(r, kNotifyEventHandle, AddressOf(event));
    return send(&r);
}

BOOL CDriverLink::setSampleRate(ULONG hz) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_SAMPLE_RATE);
    SetRequestU32(r, kSampleRateHz, hz);
    return send(&r);
}

BOOL CDriverLink::setChannelAddress(ULONG direction, ULONG side, ULONG half, void* address,
                                    const ULONGLONG* key) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_BUFFER);
    SetRequestU32(r, kBufDirection, direction);
    SetRequestU32(r, kBufChannel, side);
    SetRequestU32(r, kBufHalf, half);
    SetRequestU64(r, kBufAddress, AddressOf(address));
    SetRequestU32(r, kBufStride, 1);
    SetRequestU64(r, kClientKey, *key);
    return send(&r);
}

BOOL CDriverLink::mapSampleMemory(void** pointerVariable, ULONG bytes, const ULONGLONG* key) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_SAMPLE_MEMORY);
    SetRequestU32(r, kMemBytes, bytes);
    SetRequestU64(r, kMemPointerVariable, AddressOf(pointerVariable));
    SetRequestU64(r, kClientKey, *key);
    return send(&r);
}

ULONG CDriverLink::setStreamState(ULONG outputBits, ULONG inputBits, ULONG start) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_START_STOP);
    SetRequestU32(r, kOutputBits, outputBits);
    SetRequestU32(r, kInputBits, inputBits);
    SetRequestU32(r, kStreamFlag, start);
    send(&r);
    return RequestU32(r, kStreamFlag);
}

ULONG CDriverLink::queryInUse() {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_QUERY_IN_USE);
    SetRequestU32(r, kStreamFlag, 0);
    send(&r);
    return RequestU32(r, kStreamFlag);
}

BOOL CDriverLink::signalOutputReady(ULONG half, ULONG started) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_OUTPUT_READY);
    SetRequestU32(r, kReadyHalf, half);
    SetRequestU32(r, kReadyStarted, started);
    return send(&r);
}

BOOL CDriverLink::attachStatusBlock(ULONG attach, ULONGLONG* keyVariable, void** addressVariable) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK);
    SetRequestU32(r, kViewOperation, attach);
    SetRequestU64(r, kViewAddress, AddressOf(*addressVariable));
    SetRequestU64(r, kViewToken, *keyVariable);
    const BOOL sent = send(&r);
    *addressVariable = PointerOf(RequestU64(r, kViewAddress));
    *keyVariable = RequestU64(r, kViewToken);
    return sent;
}

BOOL CDriverLink::readConfig(DeviceConfig* buffer) {
    if (buffer == nullptr)
        return FALSE;
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    SetRequestU64(r, kConfigAddress, AddressOf(buffer));
    return send(&r);
}

BOOL CDriverLink::writeConfig(DeviceConfig* config) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG);
    SetRequestU64(r, kConfigAddress, AddressOf(config));
    return send(&r);
}

BOOL CDriverLink::mapStatusBlock(ULONG map, ULONGLONG* tokenVariable, void** addressVariable) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS);
    SetRequestU32(r, kViewOperation, map);
    SetRequestU64(r, kViewAddress, AddressOf(*addressVariable));
    SetRequestU64(r, kViewToken, *tokenVariable);
    const BOOL sent = send(&r);
    if (sent) {
        *addressVariable = PointerOf(RequestU64(r, kViewAddress));
        *tokenVariable = RequestU64(r, kViewToken);
    }
    return sent;
}

BOOL CDriverLink::setBufferSize(ULONG samples, ULONG force) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_BUFFER_SIZE);
    SetRequestU32(r, kPeriodSamples, samples);
    SetRequestU32(r, kPeriodForce, force);
    return send(&r);
}

ULONG CDriverLink::getBufferSize() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_BUFFER_SIZE);
    send(&r);
    return RequestU32(r, kPeriodSamples);
}

BOOL CDriverLink::registerNotifyEvent(HANDLE event, ULONG command) {
    if (selectedHandle() == INVALID_HANDLE_VALUE)
        return FALSE;
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, command);
    SetRequestU64(r, kPanelEventHandle, AddressOf(event));
    return send(&r);
}

ULONG CDriverLink::getActiveStream() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_ACTIVE_STREAM);
    send(&r);
    return RequestU32(r, kActiveStream);
}

ULONG CDriverLink::readBufferCount() {
    DeviceConfig config;
    std::memset(&config, 0, sizeof config);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    SetRequestU64(r, kConfigAddress, AddressOf(&config));
    if (!send(&r))
        return kMaxBufferCount;
    const ULONG n = config.bufferCount;
    return n >= kMinBufferCount && n <= kMaxBufferCount ? n : kMaxBufferCount;
}

// ---- further requests ----------------------------------------------------------------------------
BOOL CDriverLink::exchangeStreamWords(ULONG value, ULONGLONG* firstWord, ULONGLONG* secondWord) {
    constexpr ULONG kExchangeCommand = 6; // no name: usbdriver refuses it
    DeviceRequest r = Request(REQ_GROUP_STREAM, kExchangeCommand);
    SetRequestU32(r, kExchangeValue, value);
    SetRequestU64(r, kExchangeFirst, *firstWord);
    SetRequestU64(r, kExchangeSecond, *secondWord);
    const BOOL sent = send(&r);
    *firstWord = RequestU64(r, kExchangeFirst);
    *secondWord = RequestU64(r, kExchangeSecond);
    return sent;
}

ULONG CDriverLink::setChannelMask(ULONG mask, ULONG start) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_MASK);
    SetRequestU32(r, kChannelMask, mask);
    SetRequestU32(r, kStreamFlag, start);
    send(&r);
    return RequestU32(r, kStreamFlag);
}

BOOL CDriverLink::runStreaming(ULONG run) {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_STREAMING);
    SetRequestU32(r, kStreamFlag, run);
    return send(&r);
}

ULONG CDriverLink::takeCounter() {
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_TAKE_COUNTER);
    send(&r);
    return RequestU32(r, kStreamFlag);
}

ULONG CDriverLink::deviceCommand8() {
    constexpr ULONG kCommand8 = 8; // no name: usbdriver refuses it
    DeviceRequest r = Request(REQ_GROUP_DEVICE, kCommand8);
    send(&r);
    return RequestU32(r, kDeviceAnswer);
}

BOOL CDriverLink::getDeviceByte(UCHAR* byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_GET_DEVICE_BYTE);
    const BOOL sent = send(&r);
    *byte = reinterpret_cast<const UCHAR*>(&r)[kStreamFlag];
    return sent;
}

BOOL CDriverLink::deviceCommand12(UCHAR byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP12);
    SetRequestU32(r, kStreamFlag, byte);
    return send(&r);
}

BOOL CDriverLink::deviceCommand13(UCHAR byte) {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP13);
    SetRequestU32(r, kStreamFlag, byte);
    return send(&r);
}

BOOL CDriverLink::unloadChildDriver() {
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_UNLOAD_CHILD_DRIVER);
    return send(&r);
}

BOOL CDriverLink::writeDeviceBlock(ULONG size, const void* data) {
    if (selectedHandle() == INVALID_HANDLE_VALUE)
        return FALSE;
    if (size == 0 || data == nullptr)
        return TRUE;
    // The copy is a block of the process's heap: memory of the process, which the driver may read.
    void* copy = HeapAlloc(GetProcessHeap(), 0, size);
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, data, size);
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_NOP10);
    SetRequestU32(r, kBlockSize, size);
    SetRequestU64(r, kBlockAddress, AddressOf(copy));
    const BOOL sent = send(&r);
    HeapFree(GetProcessHeap(), 0, copy);
    return sent;
}

BOOL CDriverLink::queryDeviceBlock(ULONG size, const void* block, ULONG value) {
    if (selectedHandle() == INVALID_HANDLE_VALUE || size != kQueryBlockBytes || block == nullptr)
        return FALSE;
    void* copy = HeapAlloc(GetProcessHeap(), 0, kQueryBlockBytes);
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, block, kQueryBlockBytes);
    DeviceRequest r = Request(REQ_GROUP_DEVICE, REQ_DEVICE_BLOCK_QUERY);
    SetRequestU32(r, kQuerySize, kQueryBlockBytes);
    SetRequestU32(r, kQueryValue, value);
    SetRequestU64(r, kQueryAddress, AddressOf(copy));
    const BOOL sent = send(&r);
    HeapFree(GetProcessHeap(), 0, copy);
    return sent && RequestU32(r, kQueryAnswer) != 0 ? TRUE : FALSE;
}

BOOL CDriverLink::settingsCommand6(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SETTINGS_NOP6);
    const ULONG values[] = {a, b, c, d, e, f};
    for (ULONG i = 0; i < 6; ++i)
        SetRequestU32(r, kSettings6First + 4 * i, values[i]);
    return send(&r);
}

BOOL CDriverLink::reapplySampleRate() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_REAPPLY_RATE);
    return send(&r);
}

BOOL CDriverLink::writeConfigAndSave(DeviceConfig* config) {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG_AND_SAVE);
    SetRequestU64(r, kConfigAddress, AddressOf(config));
    return send(&r);
}

ULONG CDriverLink::settingsCommand11(ULONG a, ULONG b, ULONG c) {
    constexpr ULONG kCommand11 = 11; // no name: usbdriver refuses it
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, kCommand11);
    SetRequestU32(r, kSettings11A, a);
    SetRequestU32(r, kSettings11B, b);
    SetRequestU32(r, kSettings11C, c);
    send(&r);
    return RequestU32(r, kActiveStream);
}

BOOL CDriverLink::stopStreaming() {
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_STOP_STREAMING);
    return send(&r);
}
