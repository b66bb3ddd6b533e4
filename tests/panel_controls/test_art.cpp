// An image that holds the resources the control tests draw from (its resources are all it holds).
extern "C" int panel_controls_test_art() {
    return 22;
}
