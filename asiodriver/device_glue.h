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
