// The test server image's classes and hooks, shared by the image and the tests. The server
// (libcom_test_server.so) is built on the COM kit: two classes of the same object (the second with an
// init routine that writes "other class loading\n" and "other class unloading\n" to the debug output),
// a per-process static whose construction and destruction write "test server attached\n" and "test
// server detached\n", and exported hooks that the tests call through GetProcAddress.
#pragma once

#include "platform/com/unknown.h"

// {5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E11}
inline constexpr CLSID CLSID_TestThing = {
    0x5E0A1C42, 0x7B3D, 0x4E19, {0xA8, 0xF6, 0x2C, 0x41, 0xD0, 0x9B, 0x7E, 0x11}};
// {5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E12}
inline constexpr CLSID CLSID_TestOther = {
    0x5E0A1C42, 0x7B3D, 0x4E19, {0xA8, 0xF6, 0x2C, 0x41, 0xD0, 0x9B, 0x7E, 0x12}};
// {5E0A1C42-7B3D-4E19-A8F6-2C41D09B7E20}
inline constexpr IID IID_ITestThing = {
    0x5E0A1C42, 0x7B3D, 0x4E19, {0xA8, 0xF6, 0x2C, 0x41, 0xD0, 0x9B, 0x7E, 0x20}};

class ITestThing : public IUnknown {
public:
    virtual LONG value() = 0; // 42

protected:
    ~ITestThing() = default;
};

// Hook "TestServerFailCreation": the next creations in the calling process fail: 0 not, 1 the create
// function answers null, 2 the constructor reports E_FAIL.
using FailCreationHook = void (*)(int mode);
// Hooks "TestServerSetValue" and "TestServerValue": a number kept in the calling process's static.
using SetValueHook = void (*)(LONG value);
using ValueHook = LONG (*)();
// Hook "TestServerObjects": CBaseObject::ObjectsActive() of the calling process's module.
using ObjectsHook = LONG (*)();
