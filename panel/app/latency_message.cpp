/*
 * Turns a refused buffer-size change into a message box: the texts come from the program's string
 * resources, the name of the streaming client from the driver's active stream number.
 */
#include "panel/app/latency_message.h"

#include "common/stream_kind.h"
#include "devicelink/driver_link.h"
#include "panel/app/panel_ids.h"

namespace {

constexpr int kStringUnits = 255;
// 3/10 answers 1 + the kind of the first active stream, 0 for none.
constexpr const WCHAR* kRunningKindNames[STREAM_KIND_COUNT] = {
    u"Windows Audio", // MME
    u"Windows Audio", // MMEDOLBY
    u"ASIO",          // ASIO
    u"",              // INPUT
};

} // namespace

bool showLatencyChangeFailed(HWND mainWindow, CDriverLink* link) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(mainWindow, GWLP_HINSTANCE));
    WCHAR instruction[kStringUnits] = {}, running[kStringUnits] = {}, caption[kStringUnits] = {};
    LoadStringW(instance, IDS_LATENCY_INSTRUCTION, instruction, kStringUnits);
    LoadStringW(instance, IDS_LATENCY_RUNNING, running, kStringUnits);
    LoadStringW(instance, IDS_LATENCY_CAPTION, caption, kStringUnits);

    const ULONG active = link != nullptr ? link->getActiveStream() : 0;
    // Three texts of up to 254 units each and two blanks.
    WCHAR text[3 * kStringUnits] = {};
    // Stream numbers start at 1 and the table at 0, so 3 picks entry 2, "ASIO". The range test
    // keeps 0 and unknown numbers from indexing the table.
    if (active >= 1 && active <= STREAM_KIND_COUNT)
        wnsprintfW(text, 3 * kStringUnits, u"%ws %ws %ws", kRunningKindNames[active - 1], running,
                   instruction);
    else
        wnsprintfW(text, 3 * kStringUnits, u"%ws", instruction);
    // No button flag means MB_OK, whose box answers IDOK however the user closes it; false
    // therefore means it could not be shown.
    return MessageBoxW(mainWindow, text, caption, MB_ICONQUESTION) == IDOK;
}
