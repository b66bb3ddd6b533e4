#include "panel/app/panel_app.h"

void copyPanelText(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* text) {
    int i = 0;
    for (; i < kPanelTextUnits - 1 && text[i] != 0; ++i)
        buffer[i] = text[i];
    buffer[i] = 0;
}

void formatDisabledTitle(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* title) {
    static constexpr WCHAR kDisabled[] = u" Disable";
    copyPanelText(buffer, title);
    int i = 0;
    while (buffer[i] != 0)
        ++i;
    for (const WCHAR* s = kDisabled; *s != 0 && i < kPanelTextUnits - 1; ++s)
        buffer[i++] = *s;
    buffer[i] = 0;
}
