// Request and descriptor codes the VESKA-2 firmware answers on its control endpoint: USB 2.0
// chapter 9 standard requests, Audio Class 1.0 and HID 1.11 class requests, descriptor type bytes.
#pragma once

#include <cstdint>

namespace vdev {

// bmRequestType: direction (bit 7), type (bits 5-6), recipient (bits 0-4).
inline constexpr std::uint8_t kDirIn = 0x80;
inline constexpr std::uint8_t kTypeMask = 0x60;
inline constexpr std::uint8_t kTypeStandard = 0x00;
inline constexpr std::uint8_t kTypeClass = 0x20;
inline constexpr std::uint8_t kRecipientMask = 0x1F;
inline constexpr std::uint8_t kRecipientDevice = 0;
inline constexpr std::uint8_t kRecipientInterface = 1;
inline constexpr std::uint8_t kRecipientEndpoint = 2;

// Standard requests.
inline constexpr std::uint8_t kGetStatus = 0x00;
inline constexpr std::uint8_t kClearFeature = 0x01;
inline constexpr std::uint8_t kSetFeature = 0x03;
inline constexpr std::uint8_t kSetAddress = 0x05;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
inline constexpr std::uint8_t kGetConfiguration = 0x08;
inline constexpr std::uint8_t kSetConfiguration = 0x09;
inline constexpr std::uint8_t kGetInterface = 0x0A;
inline constexpr std::uint8_t kSetInterface = 0x0B;

// Feature selectors.
inline constexpr std::uint16_t kFeatureEndpointHalt = 0;
inline constexpr std::uint16_t kFeatureRemoteWakeup = 1;

// Audio Class 1.0 requests and the sampling-frequency control of an isochronous endpoint.
inline constexpr std::uint8_t kAudioSetCur = 0x01;
inline constexpr std::uint8_t kAudioGetCur = 0x81;
inline constexpr std::uint16_t kSamplingFreqControl = 0x0100; // control selector 1 in the high byte

// HID 1.11 class requests.
inline constexpr std::uint8_t kHidSetReport = 0x09;
inline constexpr std::uint8_t kHidSetIdle = 0x0A;
inline constexpr std::uint8_t kHidReportTypeOutput = 2; // high byte of wValue in SET_REPORT

// Descriptor types.
inline constexpr std::uint8_t kDescDevice = 1;
inline constexpr std::uint8_t kDescConfiguration = 2;
inline constexpr std::uint8_t kDescString = 3;
inline constexpr std::uint8_t kDescInterface = 4;
inline constexpr std::uint8_t kDescEndpoint = 5;
inline constexpr std::uint8_t kDescHid = 0x21;
inline constexpr std::uint8_t kDescHidReport = 0x22;
inline constexpr std::uint8_t kDescCsInterface = 0x24; // Audio Class class-specific interface
inline constexpr std::uint8_t kDescCsEndpoint = 0x25;  // Audio Class class-specific endpoint

// Audio Class 1.0 subtypes and codes.
inline constexpr std::uint8_t kAudioClass = 1;
inline constexpr std::uint8_t kSubclassAudioControl = 1;
inline constexpr std::uint8_t kSubclassAudioStreaming = 2;
inline constexpr std::uint8_t kAcHeader = 0x01;
inline constexpr std::uint8_t kAcInputTerminal = 0x02;
inline constexpr std::uint8_t kAcOutputTerminal = 0x03;
inline constexpr std::uint8_t kAsGeneral = 0x01;
inline constexpr std::uint8_t kAsFormatType = 0x02;
inline constexpr std::uint8_t kEpGeneral = 0x01;
inline constexpr std::uint8_t kFormatTypeI = 1;
inline constexpr std::uint16_t kFormatPcm = 0x0001;
inline constexpr std::uint16_t kTerminalUsbStreaming = 0x0101;
inline constexpr std::uint16_t kTerminalLineConnector = 0x0603;
inline constexpr std::uint8_t kEpControlSamplingFreq = 0x01; // bmAttributes bit 0 of the CS endpoint

inline constexpr std::uint8_t kHidClass = 3;
inline constexpr std::uint8_t kVendorClass = 0xFF;

// Endpoint bmAttributes.
inline constexpr std::uint8_t kEpIsoSynchronous = 0x0D; // isochronous, synchronised to the 1 ms frame
inline constexpr std::uint8_t kEpBulk = 0x02;
inline constexpr std::uint8_t kEpInterrupt = 0x03;

} // namespace vdev
