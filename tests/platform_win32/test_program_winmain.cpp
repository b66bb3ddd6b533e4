// A program image for the program start tests: a wide entry that reports its command line and show
// value, leaves an event handle open for its process's exit to close, and answers 40 + show.
#include "platform/win32/windows.h"

#include <string>

extern "C" int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
    std::u16string line = u"winmain[";
    line += commandLine;
    line += u"] ";
    line += static_cast<char16_t>(u'0' + show);
    line += instance != nullptr && previous == nullptr ? u" instance" : u" no instance";
    OutputDebugStringW(line.c_str());
    CreateEventW(nullptr, TRUE, FALSE, nullptr); // not closed: the exit closes it
    return 40 + show;
}
