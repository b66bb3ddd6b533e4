/*
 * Fills fixed 100-unit text buffers; the array-reference parameters reject other buffer sizes at
 * compile time.
 */
#include "panel/app/panel_app.h"

void copyPanelText(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* text) {
    lstrcpynW(buffer, text, kPanelTextUnits);
}

void formatDisabledTitle(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* title) {
    wnsprintfW(buffer, kPanelTextUnits, u"%ws Disable", title);
}
