// Device configuration.
//
// Model: the engine holds the current DeviceConfig. It is loaded once per start of the device (the
// engine's open), read by requests, replaced by the apply of requests 3/2 and 3/9 and saved to the
// device's driver key by the apply, the period-size setter, the device record's shutdown and the
// engine's close. The isochronous completions read mixAllFlag and the routing entries of the current
// record at DISPATCH_LEVEL without a lock, so every store into the current record is a word-sized
// atomic store (the record's layout is fixed; the readers load the same words).
#include "usbdriver/device_config.h"

#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/kernel/system_thread.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

// The value's name: "%ls%d%d" of the product key and the two numbers, 13 characters.
inline constexpr WCHAR VALUE_NAME_FORMAT[] = u"%ls%d%d";
inline constexpr WCHAR VALUE_NAME_BASE[] = u"MixeVESKA-2";
inline constexpr int VALUE_NAME_MAJOR = 1;
inline constexpr int VALUE_NAME_MINOR = 0;
inline constexpr SIZE_T VALUE_NAME_CHARS = 14; // room, with the terminator

// The driver key of the current hardware profile.
inline constexpr ULONG CONFIG_KEY_TYPE = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
// Scratch for the value's full information: the record and room for the header and name.
inline constexpr ULONG QUERY_SCRATCH_BYTES = DEVICE_CONFIG_SIZE + 80;

struct ValueName {
    WCHAR text[VALUE_NAME_CHARS];
    UNICODE_STRING string;
};

void MakeValueName(ValueName* name) {
    RtlStringCchPrintfW(name->text, VALUE_NAME_CHARS, VALUE_NAME_FORMAT, VALUE_NAME_BASE, VALUE_NAME_MAJOR,
                        VALUE_NAME_MINOR);
    RtlInitUnicodeString(&name->string, name->text);
}

// The USB physical device object: the driver's device sits right on it.
PDEVICE_OBJECT ConfigDevice(const StreamEngine* engine) {
    return engine->lowerDevice;
}

} // namespace

void SetDefaultDeviceConfig(DeviceConfig* cfg) {
    RtlZeroMemory(cfg, sizeof(*cfg));
    cfg->sampleRate = DEFAULT_SAMPLE_RATE;
    cfg->bufferSize = DEFAULT_BUFFER_SIZE;
    cfg->bufferCount = DEFAULT_BUFFER_COUNT;
    for (ULONG i = 0; i < ENDPOINT_STATE_WORDS; ++i)
        cfg->endpointState[i] = DEFAULT_ENDPOINT_STATE[i];
}

NTSTATUS LoadDeviceConfig(StreamEngine* engine, PVOID destination, ULONG length) {
    HANDLE key = nullptr;
    PUCHAR scratch = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(ConfigDevice(engine), CONFIG_KEY_TYPE, KEY_READ, &key);
    if (NT_SUCCESS(status)) {
        scratch = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, QUERY_SCRATCH_BYTES, ENGINE_POOL_TAG));
        if (scratch == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (scratch != nullptr) {
        ValueName name;
        MakeValueName(&name);
        ULONG answered = 0;
        RtlZeroMemory(scratch, QUERY_SCRATCH_BYTES);
        status = ZwQueryValueKey(key, &name.string, KeyValueFullInformation, scratch, QUERY_SCRATCH_BYTES,
                                 &answered);
        if (NT_SUCCESS(status)) {
            const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(scratch);
            const ULONGLONG end = static_cast<ULONGLONG>(info->DataOffset) + info->DataLength;
            if (info->DataLength > length) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else if (end > QUERY_SCRATCH_BYTES) {
                status = STATUS_BUFFER_OVERFLOW; // a record that does not describe itself within the scratch
            } else {
                RtlCopyMemory(destination, scratch + info->DataOffset, info->DataLength);
            }
        }
        ExFreePoolWithTag(scratch, ENGINE_POOL_TAG);
    }
    if (key != nullptr)
        ZwClose(key);
    return status;
}

void LoadClampedDeviceConfig(StreamEngine* engine, DeviceConfig* cfg) {
    DeviceConfig stored;
    SetDefaultDeviceConfig(&stored);
    // A failure leaves the defaults (a failed read copies nothing).
    LoadDeviceConfig(engine, &stored, DEVICE_CONFIG_SIZE);

    for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i) {
        RoutingEntry& entry = stored.routing[i];
        if (entry.targetKind < 0 || entry.targetKind >= static_cast<LONG>(STREAM_KIND_COUNT))
            entry.targetKind = 0;
        if (entry.targetChannel < 0 || entry.targetChannel >= static_cast<LONG>(CHANNELS_PER_KIND))
            entry.targetChannel = static_cast<LONG>(i % CHANNELS_PER_KIND);
    }
    if (!IsSupportedSampleRate(stored.sampleRate))
        stored.sampleRate = CLAMPED_SAMPLE_RATE;
    if (stored.bufferSize < MIN_BUFFER_SIZE || stored.bufferSize > MAX_BUFFER_SIZE)
        stored.bufferSize = CLAMPED_BUFFER_SIZE;
    if (stored.bufferCount < MIN_BUFFER_COUNT || stored.bufferCount > MAX_BUFFER_COUNT)
        stored.bufferCount = CLAMPED_BUFFER_COUNT;
    for (ULONG i = 0; i < 3; ++i)
        stored.versionBytes[i] = LOADED_VERSION_BYTES[i];
    *cfg = stored;
}

DeviceConfig* GetDeviceConfig(StreamEngine* engine) {
    // The engine's own version bytes: nothing sets them.
    constexpr UCHAR engineVersion[3] = {0, 0, 0};
    for (ULONG i = 0; i < 3; ++i)
        StoreRelaxed(engine->config.versionBytes[i], engineVersion[i]);
    return &engine->config;
}

NTSTATUS SaveDeviceConfig(StreamEngine* engine, const DeviceConfig* record, ULONG length) {
    // The current record after an apply lacks the routing and mix flag that were sent: store those.
    DeviceConfig merged;
    if (record == &engine->config && engine->appliedPending != 0) {
        merged = *record;
        for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i)
            merged.routing[i] = engine->appliedRouting[i];
        merged.mixAllFlag = engine->appliedMixAllFlag;
        record = &merged;
    }
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(ConfigDevice(engine), CONFIG_KEY_TYPE, KEY_WRITE, &key);
    if (NT_SUCCESS(status)) {
        ValueName name;
        MakeValueName(&name);
        status = ZwSetValueKey(key, &name.string, 0, REG_BINARY, const_cast<DeviceConfig*>(record),
                               length < DEVICE_CONFIG_SIZE ? length : DEVICE_CONFIG_SIZE);
        ZwClose(key);
    }
    return status;
}
