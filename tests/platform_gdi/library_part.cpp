// A library part linked into a test image, bringing resources of its own.
extern "C" int gdi_test_library_part() {
    return 7;
}
