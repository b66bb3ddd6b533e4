// An image without a program entry point.
extern "C" int NotAnEntry() {
    return 0;
}
