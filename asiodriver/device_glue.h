// The device glue: free functions that drive the process's CDriverLink (AsioModule::g_deviceList) for
// the driver object holding the device session.
//
// The session serves device 0 only (the control interface opened last): the link is selected once, at
// open, and every request of the session goes there, so no two threads ever change the link's
// selection. Devices beyond the first are kept open but not used: their periods are not aligned with
// device 0's, and channels on them would stay silent.
//
// The status block's view is read through ReadProcessMemory on the calling process, which answers a
// failure instead of faulting once usbdriver has withdrawn the view (the device stopped or went).
#pragma once

#include "asiodriver/module_state.h"

#include <cstdint>

// Opens the session: a new link, reset and opened; device 0 selected; refused when usbdriver reports
// the stream client side in use (REQ_QUERY_IN_USE non-zero); the status block attached. On any failure
// the link is closed and freed and g_deviceList, g_statusBlock and g_clientKey are left empty. True when
// open.
bool openDevices(AsioModule& module);
// Detaches the status block, closes and frees the link (nothing when no session is open).
void closeDevices(AsioModule& module);
// The status block's sampleRate; false when the view cannot be read (detached, or withdrawn).
bool statusSampleRate(const AsioModule& module, ULONG* hz);
// REQ_GET_BUFFER_SIZE (0 when it fails) and the configuration's output buffer count (2..10; 10 when
// the request fails), on device 0.
ULONG queryBufferSize(AsioModule& module);
ULONG queryBufferCount(AsioModule& module);
// REQ_SET_SAMPLE_RATE on device 0; true when the request succeeded.
bool setDeviceSampleRate(AsioModule& module, ULONG hz);
// REQ_OUTPUT_READY on device 0; true when the request succeeded.
bool notifyOutputReady(AsioModule& module, ULONG half, ULONG started);

// ---- streaming --------------------------------------------------------------------------------------
// REQ_MAP_SAMPLE_MEMORY on device 0: bytesPerDevice x the served devices (one); *memory receives the
// block's address in this process (null on refusal). True when a block was mapped. release... frees it.
bool mapBufferMemory(AsioModule& module, void** memory, ULONG bytesPerDevice);
void releaseBufferMemory(AsioModule& module);
// REQ_SET_CHANNEL_BUFFER for one half (direction 1 input, 0 output; address null withdraws it), stride
// 1; true when usbdriver took it.
bool setChannelBuffer(AsioModule& module, ULONG direction, ULONG channel, ULONG half, void* address);
// REQ_START_STOP for the channels listed (bit c of the masks for channel c; device 0 owns bits 0, 1);
// true when every request sent succeeded.
bool setStreaming(AsioModule& module, ULONG start, const std::int32_t* inputs, int inputCount,
                  const std::int32_t* outputs, int outputCount);
// The period event (g_bufferEvent) and the buffer thread running proc with it (g_bufferThread, at
// time-critical priority); then the event is registered with usbdriver (REQ_SET_NOTIFY_EVENT). False
// when the event or the thread cannot be made (nothing is left) or the registration failed (the thread
// runs: the caller stops it with stopBufferThread).
bool startBufferThread(AsioModule& module, LPTHREAD_START_ROUTINE proc);
// Withdraws the period event from usbdriver and sets it, so that the thread wakes and, finding itself
// no longer started, leaves; then reaps it. The caller has cleared its started flag first.
void stopBufferThread(AsioModule& module);
// Waits for a buffer thread that was told to leave and closes its handle and the period event; nothing
// when none is left, or when the caller is that thread (it is reaped by the next caller).
void reapBufferThread(AsioModule& module);
// True on the buffer thread.
bool onBufferThread(const AsioModule& module);

// The status block's asioPeriod word and asioPeriodsPerTransfer; false when the view cannot be read.
bool statusAsioPeriod(const AsioModule& module, ULONG* word);
bool statusPeriodsPerTransfer(const AsioModule& module, ULONG* periods);
// clientWatchdog := 0; false when the view cannot be written.
bool clearClientWatchdog(const AsioModule& module);
// The millisecond clock (timeGetTime) in nanoseconds.
std::uint64_t systemTimeNow();
