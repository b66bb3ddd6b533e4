// The device listener: a hidden window of class "DeviceListener" that watches arrivals and removals of
// a device interface class and hands a shared CDriverLink to a client callback.
//
// At the start and at each removal the listener discovers the control interfaces again; at an arrival
// too, unless every interface the link holds still answers (the client's handles then stay). While at
// least one is found the client slot holds the listener's link (one reference, CDriverLink::retain),
// device 0 selected after each discovery, and the callback is called twice with (context, link, event)
// and (context, link, the event, or arrival for the initial check). When none is left, a held
// link is reported once with the event (removal for the initial check), closed and released; the
// window stays, so that a later arrival is handed over again with a new link.
//
// One listener per process. Everything runs on the thread that started the listener (its window's
// messages and timer); the calls have no lock. A callback may stop the listener.
#pragma once

#include "devicelink/driver_link.h"

// Event codes of the callback.
inline constexpr int kDeviceArrival = 1;
inline constexpr int kDeviceRemoval = 2;
inline constexpr int kDeviceInitialCheck = 4;

using DeviceListenerCallback = void (*)(void* context, CDriverLink* link, int event);

// The listener window's class, and its timer (id, period in ms).
inline constexpr WCHAR kDeviceListenerClass[] = u"DeviceListener";
inline constexpr UINT_PTR kDeviceListenerTimer = 4711;
inline constexpr UINT kDeviceListenerPeriodMs = 500;

// Does nothing while the listener's window exists. Else stores the callback and context, creates the
// window (hidden, no style) with its timer, and runs the initial check (event kDeviceInitialCheck).
void startDeviceListener(DeviceListenerCallback callback, void* context, const GUID& classGuid);
// Tears the window down and lets go of the link (a held one is closed and released, freed by that
// release unless the client retained it too). The listener can be started again afterwards.
void stopDeviceListener();
// Kills the timer, destroys the window and closes and releases the link the client slot holds.
void destroyListenerWindow();
