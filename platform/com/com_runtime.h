// The component object model's library as a client program calls it: initialising a thread, creating
// an object of an in-process server by its class id, unloading servers that no longer serve objects,
// and class id strings.
//
// A class is found through its class entry in the registry, the key
// HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32, whose default value names the server's image (a file in
// the image folder, see platform/win32/modules.h). The first creation of one of its objects in a process
// loads the image there (LoadLibraryA) and keeps it loaded; it is unloaded once its DllCanUnloadNow answers
// S_OK when CoFreeUnusedLibraries asks, or when the process's last initialised thread uninitialises. Every
// thread of a process may use every object it obtained (there are no apartments and no marshalling).
#pragma once

#include "platform/com/unknown.h"
#include "platform/win32/win_types.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK for the thread's first initialisation, S_FALSE for a further one (each wants its CoUninitialize).
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Undoes one initialisation of the calling thread (nothing without one). The last one of the last
// initialised thread of the process unloads the servers that allow it, as CoFreeUnusedLibraries does.
void CoUninitialize();

// Creates an object of class clsid and answers its interface iid in *object (S_OK), or a failure with
// *object null: E_POINTER without object, CO_E_NOTINITIALIZED when the thread is not initialised,
// REGDB_E_CLASSNOTREG when classContext has no CLSCTX_INPROC_SERVER or the class has no class entry
// naming an image, CO_E_DLLNOTFOUND when that image cannot be loaded, CO_E_ERRORINDLL when it exports no
// DllGetClassObject; else what the server's DllGetClassObject or its factory's CreateInstance answers.
// Classes the platform serves itself (the audio endpoint enumerator) need no class entry.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID iid, LPVOID* object);
// Unloads every server of the calling process whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits of either case). CO_E_CLASSSTRING
// for any other text, E_INVALIDARG without text or result.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Writes guid in that form (upper-case digits) with its terminator and answers the characters written,
// 39; 0 when capacity is below 39 (nothing written).
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);
