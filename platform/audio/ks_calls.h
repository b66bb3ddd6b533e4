// The Kernel Streaming calls of the user-mode audio engine: a property request through a filter's or a
// pin's handle, with the request and its value in the calling process's own memory (the front end
// reads and writes only that). Every routine runs in the calling thread, in the program's process.
#pragma once

#include "platform/portcls/ks_requests.h"
#include "platform/win32/win_types.h"

#include <cstdint>
#include <vector>

namespace audio {

// IOCTL_KS_PROPERTY with `request` (requestBytes, a KSPROPERTY and its instance data) and a value of
// valueBytes (read for SET, written for GET and basic support; 0 bytes asks for the size). ERROR_SUCCESS
// with *answered the bytes answered, or the request's error; a size query answers ERROR_MORE_DATA with
// *answered the size.
DWORD KsProperty(HANDLE object, const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                 ULONG* answered = nullptr);

// A property of (set, id) with verb and no instance data; a pin property of a filter with a KSP_PIN.
KSPROPERTY KsRequest(const GUID& set, ULONG id, ULONG verb = KSPROPERTY_TYPE_GET);
KSP_PIN KsPinRequest(const GUID& set, ULONG id, ULONG pin);

// GET of a value of fixed size.
template <typename T>
DWORD KsGet(HANDLE object, const void* request, ULONG requestBytes, T* value) {
    ULONG answered = 0;
    const DWORD error = KsProperty(object, request, requestBytes, value, sizeof(T), &answered);
    return error != ERROR_SUCCESS ? error : answered == sizeof(T) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// GET of a value of variable size: the size first, then the value. ERROR_SUCCESS with *value resized
// to what was answered.
DWORD KsGetVariable(HANDLE object, const void* request, ULONG requestBytes, std::vector<std::uint8_t>* value);

} // namespace audio
