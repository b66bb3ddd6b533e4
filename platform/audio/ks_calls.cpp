// The engine's property requests (ks_calls.h).
#include "platform/audio/ks_calls.h"

#include "platform/win32/device_io.h"
#include "platform/win32/heap.h"
#include "platform/win32/last_error.h"

#include <cstring>

namespace audio {

// Copying through one private block means the caller's request is not written to, and its value
// buffer is written only after success. A 24-byte request puts the value at offset 32, and so does
// a 32-byte one.
DWORD KsProperty(HANDLE object, const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                 ULONG* answered) {
    // The request and its value in one block of the process heap: the request first, the value on
    // the next 16-byte boundary.
    const ULONG valueAt = (requestBytes + 15) & ~15u;
    auto* block =
        static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, valueAt + valueBytes));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, request, requestBytes);
    // The value goes in whatever the verb, as a SET needs it; with a null value the area stays
    // zeroed.
    if (valueBytes != 0 && value != nullptr)
        std::memcpy(block + valueAt, value, valueBytes);
    DWORD moved = 0;
    const BOOL ok = DeviceIoControl(object, IOCTL_KS_PROPERTY, block, requestBytes,
                                    valueBytes != 0 ? block + valueAt : nullptr, valueBytes, &moved, nullptr);
    // Read at once, because the HeapFree below could change the thread's last error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok && value != nullptr && moved != 0)
        std::memcpy(value, block + valueAt, moved < valueBytes ? moved : valueBytes);
    HeapFree(GetProcessHeap(), 0, block);
    // Set on failure too: a size query fails with ERROR_MORE_DATA and carries the size here. It
    // stays untouched only when the allocation fails.
    if (answered != nullptr)
        *answered = moved;
    return error;
}

KSPROPERTY KsRequest(const GUID& set, ULONG id, ULONG verb) {
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = verb;
    return p;
}

KSP_PIN KsPinRequest(const GUID& set, ULONG id, ULONG pin) {
    KSP_PIN p{};
    // Takes KsRequest's default verb, so the request is a GET.
    p.Property = KsRequest(set, id);
    p.PinId = pin;
    return p;
}

DWORD KsGetVariable(HANDLE object, const void* request, ULONG requestBytes,
                    std::vector<std::uint8_t>* value) {
    ULONG size = 0;
    DWORD error = KsProperty(object, request, requestBytes, nullptr, 0, &size);
    if (error != ERROR_MORE_DATA && error != ERROR_SUCCESS)
        return error;
    value->assign(size, 0);
    if (size == 0)
        return ERROR_SUCCESS;
    ULONG answered = 0;
    // If the value has grown since the size query, this call's error is returned and *value keeps
    // its zero-filled first size. If it has shrunk, the resize below trims the tail.
    error = KsProperty(object, request, requestBytes, value->data(), size, &answered);
    if (error == ERROR_SUCCESS)
        value->resize(answered);
    return error;
}

} // namespace audio
