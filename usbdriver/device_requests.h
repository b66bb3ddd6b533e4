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

#include "common/device_request.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_core_record.h"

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
