// The USB control layer: every USB request of the driver other than the isochronous transfers goes
// through here. Synchronous submission of a URB to the next lower driver, the device and configuration
// descriptors, selecting the configuration and the alternate settings of the streaming interfaces (and
// keeping the pipe list current), resetting a pipe, unconfiguring, and the Audio Class sampling
// frequency requests; plus the asynchronous submission that the isochronous cycle uses.
//
// The layer's state lives in the stream engine: deviceDescriptor, configDescriptor, configHandle,
// interfaceList, pipes / pipeCount, captureAlt / playbackAlt and the wire widths derived from them.
// The pipe list is rebuilt without a lock: it changes only while no isochronous stream record exists.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/usb/urb.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/stream_engine_record.h"

// Device layout the layer relies on (interface numbers, endpoints, alternate settings).
inline constexpr UCHAR USB_CONTROL_INTERFACE = 1;
inline constexpr UCHAR USB_CAPTURE_INTERFACE = 2;
inline constexpr UCHAR USB_PLAYBACK_INTERFACE = 3;
inline constexpr UCHAR USB_CAPTURE_ENDPOINT = 0x82;  // isochronous IN
inline constexpr UCHAR USB_PLAYBACK_ENDPOINT = 0x03; // isochronous OUT
inline constexpr UCHAR USB_IDLE_ALTERNATE = 0;       // no bandwidth; 1: 16-bit stereo, 2: 24-bit stereo

// Descriptor recipients of UsbGetDescriptor.
enum UsbRecipient : ULONG {
    USB_RECIPIENT_DEVICE = 0,
    USB_RECIPIENT_INTERFACE = 1,
    USB_RECIPIENT_ENDPOINT = 2
};

// Sends the URB down the stack and waits for it (no time-out). STATUS_UNSUCCESSFUL while a firmware
// update runs or for a null URB. PASSIVE_LEVEL.
NTSTATUS UsbCallSync(StreamEngine* engine, PURB urb);

// Sends the transfer's URB in irp to the lower device with `completion` called on success, error and
// cancel (context: the transfer); does not wait. Answers what the lower driver answers. <= DISPATCH_LEVEL.
NTSTATUS SubmitUrbAsync(StreamEngine* engine, PIRP irp, IsoTransfer* transfer,
                        PIO_COMPLETION_ROUTINE completion);

// Reads a descriptor into a new buffer (nonpaged pool, ENGINE_POOL_TAG, freed by the caller) of exactly
// `length` bytes; up to retries + 1 attempts, each of which must transfer `length` bytes of type `type`
// (else it counts as STATUS_DEVICE_DATA_ERROR). PASSIVE_LEVEL.
NTSTATUS UsbGetDescriptor(StreamEngine* engine, ULONG recipient, UCHAR type, UCHAR index, USHORT languageId,
                          ULONG retries, ULONG length, PVOID* descriptor);

// The device descriptor and the whole configuration descriptor 0 into the engine. PASSIVE_LEVEL.
NTSTATUS UsbReadDescriptors(StreamEngine* engine);

// A zeroed list with one entry per interface of the configuration (alternate 0 of interface numbers
// 0, 1, 2, ...) and a null terminator; null when it cannot be built. Freed with ExFreePoolWithTag
// (ENGINE_POOL_TAG). PASSIVE_LEVEL.
PUSBD_INTERFACE_LIST_ENTRY UsbBuildInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR config);

// Selects the configuration; keeps its handle, a copy of every interface record and up to 30 pipes.
// PASSIVE_LEVEL.
NTSTATUS UsbSelectConfiguration(StreamEngine* engine);

// Selects alternate `alternate` of interface `interfaceNumber` and rebuilds the pipe list; a failed
// selection leaves the interface in the list without pipes. PASSIVE_LEVEL, no stream record.
NTSTATUS UsbSelectInterface(StreamEngine* engine, UCHAR interfaceNumber, UCHAR alternate);

// Interfaces 3 and 2 to playbackAlt and captureAlt. The first failure is answered and both interfaces
// are put back to alternate 0. STATUS_INVALID_PARAMETER while a stream record exists. PASSIVE_LEVEL.
NTSTATUS UsbSelectStreamingAlternates(StreamEngine* engine);

// Selects no configuration; forgets the handle, the interface copies and the pipes. PASSIVE_LEVEL.
NTSTATUS UsbUnconfigure(StreamEngine* engine);

// Resets the pipe and clears its stall. STATUS_INVALID_PARAMETER for a null handle. PASSIVE_LEVEL.
NTSTATUS UsbResetPipe(StreamEngine* engine, USBD_PIPE_HANDLE pipe);

// The device's sampling frequency (3 bytes, little-endian) into *rate; an answer of another length or
// a failed request is STATUS_DEVICE_DATA_ERROR and leaves *rate as it was. PASSIVE_LEVEL.
NTSTATUS UsbGetCurrentRate(StreamEngine* engine, ULONG* rate);

// Sets the sampling frequency of the playback and then the capture endpoint (the second only once the
// first took it). Success only when both took it, else STATUS_DEVICE_DATA_ERROR (one endpoint may then
// run at the new rate: the caller sends the rate in force again). A rate outside the table is
// STATUS_INVALID_PARAMETER and sends nothing. Changes nothing of the engine. PASSIVE_LEVEL.
NTSTATUS UsbSetSampleRate(StreamEngine* engine, ULONG rate);
