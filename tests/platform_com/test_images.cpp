// Two small images for the loader's tests. Built twice: with TEST_IMAGE_REFUSES its entry answers FALSE
// to the attach (libcom_test_refuses.so); without, it has no entry and exports one routine, Plain
// (libcom_test_plain.so), and no DllGetClassObject.
#include "platform/win32/windows.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(TEST_IMAGE_REFUSES)
TEST_EXPORT BOOL DllMain(HINSTANCE, DWORD, LPVOID) {
    return FALSE;
}
#else
TEST_EXPORT int Plain() {
    return 7;
}
#endif
