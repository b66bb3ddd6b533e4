// Pictures of the desktop (contract in desktop_pixels.h), over the window layer's compositions.
#include "platform/sim/desktop_pixels.h"
#include "platform/win32/internal/window_pixels.h"

namespace sim::desktop {
namespace {

namespace pixels = platform::win32::pixels;

// A missing surface becomes an empty optional, which is how clientImage and windowImage report a
// window that could not be composed.
std::optional<sim::gdi::Image> ImageOf(const std::shared_ptr<platform::gdi::Surface>& surface) {
    if (!surface)
        return std::nullopt;
    return sim::gdi::Image{surface->width, surface->height, surface->pixels};
}

// error may be null, so it is tested before the message is stored; a failure while writing is left
// to writePng, which gets the same pointer.
bool Write(const std::optional<sim::gdi::Image>& image, const std::string& path, std::string* error) {
    if (!image) {
        if (error != nullptr)
            *error = "no such window";
        return false;
    }
    return sim::gdi::writePng(*image, path, error);
}

} // namespace

std::optional<sim::gdi::Image> clientImage(HWND window) {
    return ImageOf(pixels::ComposeClient(window));
}

std::optional<sim::gdi::Image> windowImage(HWND window) {
    return ImageOf(pixels::ComposeWindow(window));
}

sim::gdi::Image screenImage() {
    return *ImageOf(pixels::ComposeScreen());
}

bool writeWindowPng(HWND window, const std::string& path, std::string* error) {
    return Write(windowImage(window), path, error);
}

bool writeScreenPng(const std::string& path, std::string* error) {
    // The image converts to an optional that holds a value, so Write goes straight on to writePng
    // here.
    return Write(screenImage(), path, error);
}

} // namespace sim::desktop
