// The USB stack's request blocks (URBs) and records as the function driver sees them: URB functions
// and forms, USBD status codes, pipe and interface information, the standard descriptors, and the
// helpers that build requests. A URB travels to the bus in an IRP_MJ_INTERNAL_DEVICE_CONTROL request
// with IOCTL_INTERNAL_USB_SUBMIT_URB and the URB as the stack location's Argument1.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"

inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(0x22, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

// ---- USBD status codes ---------------------------------------------------------------------------
using USBD_STATUS = LONG;
constexpr bool USBD_SUCCESS(USBD_STATUS s) {
    return s >= 0;
}
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = NtStatus(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = NtStatus(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = NtStatus(0xC0000A00);
inline constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = NtStatus(0xC0000B00);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = NtStatus(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = NtStatus(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = NtStatus(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = NtStatus(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = NtStatus(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0003000);

// ---- URB functions -------------------------------------------------------------------------------
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;

// ---- transfer flags ------------------------------------------------------------------------------
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;

// What USBD_CreateConfigurationRequestEx puts into every pipe's MaximumTransferSize (bytes).
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// ---- descriptors (USB 2.0 chapter 9, Audio Class 1.0) --------------------------------------------
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};

struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength; // 7, or 9 for an Audio Class 1.0 isochronous endpoint
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
#pragma pack(pop)

using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 1;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 2;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 3;

// ---- handles and selection records ---------------------------------------------------------------
struct USBD_PIPE_HANDLE_TAG;
using USBD_PIPE_HANDLE = USBD_PIPE_HANDLE_TAG*;
struct USBD_CONFIGURATION_HANDLE_TAG;
using USBD_CONFIGURATION_HANDLE = USBD_CONFIGURATION_HANDLE_TAG*;
struct USBD_INTERFACE_HANDLE_TAG;
using USBD_INTERFACE_HANDLE = USBD_INTERFACE_HANDLE_TAG*;

enum USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

struct USBD_INTERFACE_INFORMATION {
    USHORT Length; // bytes of this record with its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1]; // NumberOfPipes entries
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// Bytes of an interface record with room for n pipes (at least one pipe's room).
constexpr SIZE_T GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (pipes ? pipes : 1) * sizeof(USBD_PIPE_INFORMATION);
}

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface; // filled by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// ---- URB forms -----------------------------------------------------------------------------------
struct URB_HEADER {
    USHORT Length;   // bytes of the whole URB
    USHORT Function; // URB_FUNCTION_...
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;       // byte offset of the packet in the transfer buffer
    ULONG Length;       // IN: bytes received (set by the bus); OUT: not used
    USBD_STATUS Status; // set by the bus
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

struct URB_ISOCH_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;                        // set by the bus: packets that failed
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1]; // NumberOfPackets entries
};

// Bytes of an isochronous URB with room for n packets.
constexpr SIZE_T GET_ISO_URB_SIZE(ULONG packets) {
    return offsetof(URB_ISOCH_TRANSFER, IsoPacket) +
           (packets ? packets : 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// An interrupt IN transfer (the bus offers no bulk or interrupt OUT): the bus polls the endpoint every
// bInterval frames until a short packet or a full buffer ends the transfer.
struct URB_BULK_OR_INTERRUPT_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;        // USBD_TRANSFER_DIRECTION_IN, USBD_SHORT_TRANSFER_OK
    ULONG TransferBufferLength; // in: room; out: bytes received
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
};

struct URB_CONTROL_DESCRIPTOR_REQUEST {
    URB_HEADER Hdr;
    ULONG TransferBufferLength; // in: requested; out: transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
};

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    URB_HEADER Hdr;
    ULONG TransferFlags;        // USBD_TRANSFER_DIRECTION_IN, USBD_SHORT_TRANSFER_OK
    ULONG TransferBufferLength; // in: requested; out: transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
};

struct URB_SELECT_CONFIGURATION {
    URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;         // out
    USBD_INTERFACE_INFORMATION Interface;                  // one record per interface follows
};

struct URB_SELECT_INTERFACE {
    URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // in: number and alternate; out: the selected alternate's pipes
};

// Bytes of a select-interface URB with room for n pipes.
constexpr SIZE_T GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG pipes) {
    return offsetof(URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
}
constexpr SIZE_T GET_SELECT_CONFIGURATION_REQUEST_SIZE_NONE() {
    return offsetof(URB_SELECT_CONFIGURATION, Interface);
}

struct URB_PIPE_REQUEST {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

union URB {
    URB_HEADER UrbHeader;
    URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    URB_SELECT_INTERFACE UrbSelectInterface;
    URB_PIPE_REQUEST UrbPipeRequest;
};
using PURB = URB*;

// ---- helpers of the USB stack (implemented by platform/usb) --------------------------------------
// The first interface descriptor at or after start that matches the number, alternate, class, subclass
// and protocol (-1 matches any), or null. Bounds-safe against malformed descriptors.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                                              PVOID start, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);
// The next descriptor of the given type at or after start inside the descriptor block, or null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID start,
                                             LONG descriptorType);
// A select-configuration URB (pool memory, freed with ExFreePool) with one interface record per list
// entry, each sized for its descriptor's endpoints; every entry's Interface points at its record.
// The list ends with a null InterfaceDescriptor. Null on failure.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY list);

// ---- URB builders --------------------------------------------------------------------------------
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, USHORT function, UCHAR descriptorType,
                                         UCHAR index, USHORT languageId, PVOID buffer, PMDL mdl,
                                         ULONG bufferLength, PURB link) {
    (void)link;
    RtlZeroMemory(urb, length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = function;
    urb->UrbControlDescriptorRequest.TransferBufferLength = bufferLength;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = mdl;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR config) {
    RtlZeroMemory(urb, length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = config;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    RtlZeroMemory(urb, length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = configHandle;
    urb->UrbSelectInterface.Interface.Length =
        static_cast<USHORT>(length - offsetof(URB_SELECT_INTERFACE, Interface));
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipe,
                                                   PVOID buffer, PMDL mdl, ULONG bufferLength,
                                                   ULONG transferFlags, PURB link) {
    RtlZeroMemory(urb, length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = bufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                  PMDL mdl, ULONG bufferLength, PURB link) {
    (void)link;
    RtlZeroMemory(urb, length);
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = function;
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.TransferBufferLength = bufferLength;
    urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = mdl;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
}
