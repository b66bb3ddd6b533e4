// The device API layer (contract in device_api.h).
#include "devicelink/device_api.h"

#include <cstring>

namespace {

constexpr ULONG kMinBufferCount = 2;
constexpr ULONG kMaxBufferCount = 10;
constexpr ULONG kDefaultRateHz = 44100;
constexpr std::int32_t kDriverVersionBuild = 1;
constexpr std::int32_t kConfigVersionBuild = 9;

// The version bytes of the stored settings, in their order: letter, major, minor.
void TakeVersionBytes(const DeviceConfig& config, VersionInfo* version) {
    version->letter = static_cast<char>(config.versionBytes[0]);
    version->major = config.versionBytes[1];
    version->minor = config.versionBytes[2];
}

} // namespace

BOOL deviceIsPresent(CDriverLink* link) {
    // An open link answers its stored count without a new discovery, so TRUE does not prove that
    // the device is still attached.
    return link->open() != 0 ? TRUE : FALSE;
}

BOOL deviceGetSampleRate(CDriverLink* link, ULONG* rate) {
    DeviceConfig config;
    if (!link->readConfig(&config))
        return FALSE;
    *rate = config.sampleRate;
    return TRUE;
}

BOOL deviceSetSampleRate(CDriverLink* link, const void* request, ULONG* current) {
    ULONG rate;
    // request is untyped and may be unaligned for a ULONG, so its first word is copied out, not
    // dereferenced.
    std::memcpy(&rate, request, sizeof rate);
    if (rate == *current)
        return FALSE;
    DeviceConfig config;
    if (!link->readConfig(&config))
        return FALSE;
    // The settings travel as one whole record, so the other fields must go back as they were just
    // read.
    config.sampleRate = rate;
    const BOOL written = link->writeConfig(&config);
    // Read back even after a failed write: *current then shows what is really stored, and FALSE
    // can come with a changed *current.
    if (!link->readConfig(&config))
        return FALSE;
    *current = config.sampleRate;
    return written;
}

int deviceSetBufferCount(CDriverLink* link, ULONG count) {
    if (count < kMinBufferCount || count > kMaxBufferCount)
        return 0;
    DeviceConfig config;
    if (!link->readConfig(&config))
        return 0;
    // Same read, change and write as for the rate, but without a read-back: 1 says only that the
    // write request succeeded.
    config.bufferCount = count;
    return link->writeConfig(&config) ? 1 : 0;
}

ULONG deviceGetBufferSize(CDriverLink* link) {
    return link->getBufferSize();
}

BOOL deviceSetBufferSize(CDriverLink* link, ULONG samples, ULONG force) {
    return link->setBufferSize(samples, force);
}

BOOL deviceQueryDefaultRate(CDriverLink* link, ULONG pair[2]) {
    // getDeviceByte stores through its pointer whether or not the request succeeded, so it needs a
    // real byte. Its result is ignored too, hence TRUE even without a device.
    UCHAR unused = 0;
    link->getDeviceByte(&unused);
    pair[0] = 0;
    pair[1] = kDefaultRateHz;
    return TRUE;
}

BOOL deviceGetDriverVersion(CDriverLink* link, VersionInfo* version) {
    ULONG major = 0, minor = 0;
    if (!link->getDriverVersion(&major, &minor))
        return FALSE;
    version->major = static_cast<std::int32_t>(major);
    version->minor = static_cast<std::int32_t>(minor);
    version->kind = VersionInfo::kKindRelease;
    version->build = kDriverVersionBuild;
    version->letter = '0';
    version->format();
    return TRUE;
}

BOOL deviceGetConfigVersion(CDriverLink* link, VersionInfo* version) {
    // The defaults go in before the read, so that after a failed one the two texts are still built
    // from defined fields.
    version->major = 0;
    version->minor = 0;
    version->kind = VersionInfo::kKindRelease;
    version->build = kConfigVersionBuild;
    version->letter = '0';
    DeviceConfig config;
    std::memset(&config, 0, sizeof config);
    const BOOL read = link->readConfig(&config);
    if (read)
        TakeVersionBytes(config, version);
    version->formatShort();
    version->format();
    return read;
}

BOOL deviceReadConfigVersion(CDriverLink* link, VersionInfo* version, DeviceConfig* config) {
    if (!link->readConfig(config))
        return FALSE;
    // Only three fields change. kind, build and the texts keep what the caller had, so the texts
    // need formatting again to show the new numbers.
    TakeVersionBytes(*config, version);
    return TRUE;
}

BOOL deviceWriteBlock(CDriverLink* link, const void* data, ULONG size) {
    // The only function here that accepts a null link; the others dereference it at once.
    if (link == nullptr)
        return FALSE;
    return link->writeDeviceBlock(size, data);
}

int deviceSendCommand13(CDriverLink* link, UCHAR byte) {
    // The request's result is dropped, so the 0 answered does not tell success from failure.
    link->deviceCommand13(byte);
    return 0;
}
