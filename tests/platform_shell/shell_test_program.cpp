// An image with the panel's resources (menu 119, dialog 119, its strings and bitmaps) for the shell's
// tests; the program itself comes with the program tests.
extern "C" int shell_test_image_marker() {
    return 20;
}
