// CDriverLink: the user-mode end of usbdriver's device request protocol. It finds usbdriver's control
// interfaces (device interface class GUID_DEVINTERFACE_CONTROL), keeps up to eight that answer the
// identity request with the expected pair, and offers one call per device request: each call zeroes a
// DeviceRequest of its own, fills the group, the command and the command's fields, sends it with
// IOCTL_DEVICE_REQUEST as both input and output on the selected interface, and reads its answer out of
// the same block. A refused request copies nothing back, so a value read from the block is then the
// value sent there (0 where nothing was sent).
//
// Devices are numbered from the last interface opened: device i is slot count - 1 - i. Calling order:
// reset, open (0: no device), select(0), requests, closeAll before the object is freed. The object has
// no lock: a caller that selects and then sends relies on no other thread selecting in between.
//
// The same source builds in two text forms: devicelink_a (8-bit SetupDi and CreateFile calls, for the
// ASIO driver) and devicelink_w (wide calls, for the panel); they behave the same.
#pragma once

#include "common/device_config.h"
#include "platform/win32/windows.h"

#include <cstdint>

class CDriverLink {
public:
    static constexpr int kMaxInterfaces = 8;

    // ---- discovery and selection -----------------------------------------------------------------
    // Serves as the constructor: handles, count, current and refcount become zero. Answers this.
    CDriverLink* reset();
    // With interfaces retained, answers count and opens nothing; else discovers GUID_DEVINTERFACE_CONTROL
    // interfaces that answer the pair (1, 0). Answers count.
    int open();
    // Opens the present interfaces of classGuid in order and retains those whose identity request answers
    // (first, second), at most kMaxInterfaces; a rejected interface is closed and its slot left null.
    // Leaves current == count. Answers count.
    int discover(const GUID& classGuid, ULONG first, ULONG second);
    // REQ_CHECK_INTERFACE on slot current: TRUE when it succeeded and answered (first, second).
    BOOL checkInterface(ULONG first, ULONG second);
    // current := count - 1 - device for 0 <= device < count, else count - 1 (device 0); 0 with no
    // interface retained.
    void select(int device);
    // Closes every retained interface and nulls its slot; count and current become 0.
    void closeAll();
    // The device number of the selected slot: count - current - 1.
    int selectedDevice() const;

    // ---- the shared link's reference count ------------------------------------------------------
    // A link handed to several holders is allocated with new and reset; each holder retains it once.
    // release drops one reference and deletes the object when none is left; it closes nothing, so the
    // last holder calls closeAll first.
    void retain();
    void release();

    // ---- requests of the panel and the ASIO driver ----------------------------------------------
    BOOL setNotifyEvent(HANDLE event); // 2/1, null withdraws
    BOOL setSampleRate(ULONG hz);      // 2/2
    BOOL setChannelAddress(ULONG direction, ULONG side, ULONG half, void* address,
                           const ULONGLONG* key);                                    // 2/3
    BOOL mapSampleMemory(void** pointerVariable, ULONG bytes, const ULONGLONG* key); // 2/5
    ULONG setStreamState(ULONG outputBits, ULONG inputBits, ULONG start);            // 2/7: answered 0x40
    ULONG queryInUse();                                                              // 2/9: answered 0x40
    BOOL signalOutputReady(ULONG half, ULONG started);                               // 2/10
    // 2/14: sends the variables' values; writes the answered address and key back into them whether or
    // not the request succeeded (a refused one writes back the values sent).
    BOOL attachStatusBlock(ULONG attach, ULONGLONG* keyVariable, void** addressVariable);
    BOOL readConfig(DeviceConfig* buffer);  // 3/1; FALSE without a request when buffer is null
    BOOL writeConfig(DeviceConfig* config); // 3/2; the driver writes the values in force back
    // 3/3: writes the answered address and token back only when the request succeeded.
    BOOL mapStatusBlock(ULONG map, ULONGLONG* tokenVariable, void** addressVariable);
    BOOL setBufferSize(ULONG samples, ULONG force); // 3/4
    ULONG getBufferSize();                          // 3/5: answered 0x28 (0 on failure)
    // 3/7 or 3/16 as the caller chooses; FALSE without a request when the slot holds INVALID_HANDLE_VALUE.
    BOOL registerNotifyEvent(HANDLE event, ULONG command);
    ULONG getActiveStream(); // 3/10: answered 0x50
    ULONG readBufferCount(); // 3/1 into a record of its own: bufferCount when in 2..10, else 10

    // ---- further requests the protocol offers ---------------------------------------------------
    BOOL exchangeStreamWords(ULONG value, ULONGLONG* firstWord, ULONGLONG* secondWord); // 2/6
    ULONG setChannelMask(ULONG mask, ULONG start);                                      // 2/4: answered 0x40
    BOOL runStreaming(ULONG run);                                                       // 2/8
    ULONG takeCounter();                                                                // 2/11: answered 0x40
    ULONG deviceCommand8();                                                             // 1/8: answered 0x0C
    BOOL getDeviceByte(UCHAR* byte);                                                    // 1/11
    BOOL deviceCommand12(UCHAR byte);                                                   // 1/12
    BOOL deviceCommand13(UCHAR byte);                                                   // 1/13
    BOOL unloadChildDriver();                                                           // 1/9
    BOOL writeDeviceBlock(ULONG size, const void* data);                                // 1/10, a heap copy
    BOOL queryDeviceBlock(ULONG size, const void* block, ULONG value);                  // 1/14, a heap copy
    BOOL settingsCommand6(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f);        // 3/6
    BOOL reapplySampleRate();                                                           // 3/8
    BOOL writeConfigAndSave(DeviceConfig* config);                                      // 3/9
    ULONG settingsCommand11(ULONG a, ULONG b, ULONG c);                                 // 3/11: answered 0x50
    BOOL stopStreaming();                                                               // 3/21
    // 1/7: the driver's interface version into major and minor (left alone when it fails).
    BOOL getDriverVersion(ULONG* major, ULONG* minor);

    // ---- state ---------------------------------------------------------------------------------
    HANDLE handles[kMaxInterfaces]; // opened control interfaces, from slot 0 in the order of discovery
    std::int32_t count;             // retained interfaces, 0..kMaxInterfaces
    std::int32_t current;           // the selected slot; requests go to handles[current]
    std::uint32_t refcount;         // for the shared link's owner; only reset touches it here

private:
    // The selected slot's handle; null when current lies outside the table.
    HANDLE selectedHandle() const;
    // Sends the block on the selected slot: the DeviceIoControl result.
    BOOL send(void* request);
    // 1/1 or 1/7 with the probe in both version fields; on success the answered pair.
    BOOL versionRequest(ULONG command, ULONG* major, ULONG* minor);
};
