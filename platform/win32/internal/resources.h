// Platform-internal: the resource directory of a module handle, for the loaders of other areas (menus
// and dialogs are built from the templates found here). Not for system code.
#pragma once

#include "platform/win32/resource_image.h"
#include "platform/win32/win_types.h"

namespace platform::win32 {

// The resource of that type and name (a string, or an integer id as MAKEINTRESOURCEW gives it) in the
// image of instance; null when instance is not a loaded image, the image has no resources or none of
// that name.
const res::Entry* FindResourceEntry(HINSTANCE instance, res::Type type, LPCWSTR name);
// The menu template's items (entry->size of them) and the dialog template of a found entry.
inline const res::MenuItem* MenuItemsOf(const res::Entry& entry) {
    return static_cast<const res::MenuItem*>(entry.data);
}
inline const res::DialogTemplate* DialogOf(const res::Entry& entry) {
    return static_cast<const res::DialogTemplate*>(entry.data);
}

} // namespace platform::win32
