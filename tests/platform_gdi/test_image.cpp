// An image for the resource tests: its resources (if any) are all it holds.
extern "C" int gdi_test_image_marker() {
    return 19;
}
