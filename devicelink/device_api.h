// The device API layer: free functions over a selected CDriverLink that read and change the device's
// stored settings (DeviceConfig), and read version data into a VersionInfo with its texts. Each takes
// the link first; none of them selects, opens or closes anything.
#pragma once

#include "common/device_config.h"
#include "devicelink/driver_link.h"
#include "devicelink/version_info.h"

// TRUE when the link has (or now opens) at least one interface.
BOOL deviceIsPresent(CDriverLink* link);
// The stored sample rate in Hz; rate is left alone when the settings cannot be read.
BOOL deviceGetSampleRate(CDriverLink* link, ULONG* rate);
// The new rate is the first 32-bit word of request. Equal to *current: FALSE, nothing sent. Else the
// settings are read, given the new rate, written and read back, and *current receives the rate read
// back (left alone when that read fails). TRUE only when the write and the read-back succeeded.
BOOL deviceSetSampleRate(CDriverLink* link, const void* request, ULONG* current);
// Writes the playback transfer count (2..10) into the stored settings: 1 when written, 0 when count is
// out of range (nothing sent) or the settings cannot be read.
int deviceSetBufferCount(CDriverLink* link, ULONG count);
// Samples per period (0 when the request fails).
ULONG deviceGetBufferSize(CDriverLink* link);
BOOL deviceSetBufferSize(CDriverLink* link, ULONG samples, ULONG force);
// pair := {0, 44100} after asking the device byte (whose answer is not used). TRUE.
BOOL deviceQueryDefaultRate(CDriverLink* link, ULONG pair[2]);
// The driver's interface version: major and minor as answered, release kind, build 1, letter '0', and
// the long text. FALSE (version untouched) when the request fails.
BOOL deviceGetDriverVersion(CDriverLink* link, VersionInfo* version);
// The stored settings' version bytes as letter, major and minor (0, 0 and '0' when they cannot be
// read), release kind, build 9, and both texts, which are written also after a failed read.
BOOL deviceGetConfigVersion(CDriverLink* link, VersionInfo* version);
// Reads the settings into the caller's config; on success letter, major and minor := its version
// bytes (no text is written).
BOOL deviceReadConfigVersion(CDriverLink* link, VersionInfo* version, DeviceConfig* config);
// FALSE without a link; else CDriverLink::writeDeviceBlock's answer.
BOOL deviceWriteBlock(CDriverLink* link, const void* data, ULONG size);
// Sends 1/13 with the byte; answers 0.
int deviceSendCommand13(CDriverLink* link, UCHAR byte);
