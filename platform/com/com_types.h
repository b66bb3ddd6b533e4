// The basic types of the component object model as in-process servers and their clients use them:
// result codes (HRESULT) with the values the platform documents, interface and class ids (GUIDs), and
// the text type of class id strings (UTF-16). Freestanding: kernel code may include it.
#pragma once

#include "platform/kernel/nt_types.h"

using HRESULT = LONG;

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr HRESULT HResult(ULONG v) {
    return static_cast<HRESULT>(v);
}

// ---- result codes --------------------------------------------------------------------------------
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = HResult(0x8000FFFF);
inline constexpr HRESULT E_NOINTERFACE = HResult(0x80004002);
inline constexpr HRESULT E_POINTER = HResult(0x80004003);
inline constexpr HRESULT E_FAIL = HResult(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = HResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HResult(0x80070057);
// A class factory refuses to create its object inside an aggregate.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HResult(0x80040110);
// A server's DllGetClassObject does not serve the class id.
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HResult(0x80040111);
// The class id has no usable class entry in the registry.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HResult(0x80040154);
// The calling thread has not initialised the library (CoInitialize).
inline constexpr HRESULT CO_E_NOTINITIALIZED = HResult(0x800401F0);
// A class id string that is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
inline constexpr HRESULT CO_E_CLASSSTRING = HResult(0x800401F3);
// The server image the class entry names cannot be loaded.
inline constexpr HRESULT CO_E_DLLNOTFOUND = HResult(0x800401F8);
// The server image does not export what an in-process server must (DllGetClassObject).
inline constexpr HRESULT CO_E_ERRORINDLL = HResult(0x800401F9);
