// The device request protocol: the one control code IOCTL_DEVICE_REQUEST that the panel and the ASIO
// driver send to the function device, each with one 128-byte DeviceRequest block that is both input and
// output (common/device_request.h), and the three groups of commands: 1 device, 2 stream client (the
// ASIO driver, kind ASIO throughout), 3 settings.
//
// Requests run in the senders' threads at PASSIVE_LEVEL, several at a time. Handlers that start, stop
// or reconfigure the streams, or change the views, sample blocks, events or channels, do so under the
// engine's control lock. Every address a sender passes is checked for its user space and accessed
// through the copy helpers; a refused access answers its status and leaves the driver's state as it was.
#pragma once

#include "common/device_core.h"
#include "common/device_request.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/device_core.h"

// ---- field offsets of the commands ---------------------------------------------------------------
inline constexpr ULONG REQ_AT_VERSION_MAJOR = 0x0C; // 1/1, 1/7
inline constexpr ULONG REQ_AT_VERSION_MINOR = 0x10;
inline constexpr ULONG REQ_AT_OUTPUT_COUNT = 0x2C; // 1/6
inline constexpr ULONG REQ_AT_INPUT_COUNT = 0x30;
inline constexpr ULONG REQ_AT_DEVICE_BYTE = 0x40; // 1/11
inline constexpr ULONG REQ_AT_BLOCK_QUERY = 0x20; // 1/14

inline constexpr ULONG REQ_AT_EVENT_HANDLE = 0x10; // 2/1
inline constexpr ULONG REQ_AT_RATE = 0x20;         // 2/2
inline constexpr ULONG REQ_AT_DIRECTION = 0x24;    // 2/3
inline constexpr ULONG REQ_AT_CHANNEL = 0x28;
inline constexpr ULONG REQ_AT_HALF = 0x2C;
inline constexpr ULONG REQ_AT_BUFFER_ADDRESS = 0x30;
inline constexpr ULONG REQ_AT_STRIDE = 0x38;
inline constexpr ULONG REQ_AT_KEY = 0x68;        // 2/3, 2/5
inline constexpr ULONG REQ_AT_MASK = 0x3C;       // 2/4
inline constexpr ULONG REQ_AT_START = 0x40;      // 2/4, 2/7, 2/8; answer of 2/4, 2/7, 2/9, 2/11
inline constexpr ULONG REQ_AT_BYTE_COUNT = 0x44; // 2/5
inline constexpr ULONG REQ_AT_POINTER_VARIABLE = 0x48;
inline constexpr ULONG REQ_AT_OUTPUT_BITS = 0x58; // 2/7
inline constexpr ULONG REQ_AT_INPUT_BITS = 0x5C;
inline constexpr ULONG REQ_AT_READY_HALF = 0x70; // 2/10
inline constexpr ULONG REQ_AT_READY_ENABLE = 0x74;
inline constexpr ULONG REQ_AT_VIEW_OPERATION = 0x0C; // 2/14, 3/3
inline constexpr ULONG REQ_AT_VIEW_ADDRESS = 0x18;
inline constexpr ULONG REQ_AT_VIEW_TOKEN = 0x20;

inline constexpr ULONG REQ_AT_CONFIG_ADDRESS = 0x10; // 3/1, 3/2, 3/9
inline constexpr ULONG REQ_AT_PERIOD_SIZE = 0x28;    // 3/4, answer of 3/5
inline constexpr ULONG REQ_AT_FORCE = 0x2C;
inline constexpr ULONG REQ_AT_PANEL_EVENT = 0x48;   // 3/7, 3/16
inline constexpr ULONG REQ_AT_ACTIVE_STREAM = 0x50; // 3/10

// The interface version that 1/1 and 1/7 answer, and the channels 1/6 counts.
inline constexpr ULONG INTERFACE_VERSION_MAJOR = 1;
inline constexpr ULONG INTERFACE_VERSION_MINOR = 0;
inline constexpr ULONG DEVICE_OUTPUT_CHANNELS = 2;
inline constexpr ULONG DEVICE_INPUT_CHANNELS = 2;

// ---- dispatch ------------------------------------------------------------------------------------
// IRP_MJ_DEVICE_CONTROL of the function device. PASSIVE_LEVEL.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
// IRP_MJ_CLEANUP of the function device: withdraws what the closing process holds (its ASIO channels,
// the engine's buffers inside its sample blocks, its status views, its sample blocks), then passes the
// request down. PASSIVE_LEVEL, in the closing process.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);

// The group dispatch on a 128-byte block: STATUS_INVALID_PARAMETER without a device record or for a
// group other than 1, 2 and 3. PASSIVE_LEVEL, in the sender's process.
NTSTATUS DispatchDeviceRequest(DeviceCore* core, DeviceRequest* request);
NTSTATUS HandleDeviceGroup(DeviceCore* core, DeviceRequest* request);
NTSTATUS HandleStreamGroup(DeviceCore* core, DeviceRequest* request);
NTSTATUS HandleSettingsGroup(DeviceCore* core, DeviceRequest* request);

// Helpers of the groups. 2/1, 3/7, 3/16: the event handle of the calling process into the slot.
NTSTATUS RegisterClientEvent(DeviceCore* core, ClientEventSlot slot, ULONGLONG handle);
// 2/14, 3/3: maps or withdraws the view of this kind; the address and token fields change only when a
// view was mapped.
NTSTATUS MapStatusViewRequest(DeviceCore* core, StatusViewKind kind, DeviceRequest* request);

// With no channel of any kind active: flag 1 starts the streams, 0 stops them; other flags, or an
// active channel, do nothing. The caller holds the engine's control lock. PASSIVE_LEVEL.
void StartOrStopWhenIdle(StreamEngine* engine, ULONG flag);

// kind or direction negative: 0 when no channel is active, else 1 + the first kind (MME, MMEDOLBY,
// ASIO, INPUT) with an active channel in either direction. Otherwise 1 when channel 0 or 1 of that kind
// and direction is active, else 0. Any IRQL.
ULONG QueryStreamActive(const StreamEngine* engine, LONG kind, LONG direction);
