// Keyboard accelerators (contract in accelerators.h): there are no tables to load or translate by.
#include "platform/win32/accelerators.h"
#include "platform/win32/last_error.h"

HACCEL LoadAcceleratorsW(HINSTANCE, LPCWSTR) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

int TranslateAcceleratorW(HWND, HACCEL table, LPMSG) {
    if (table != nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}
