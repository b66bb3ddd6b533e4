// A program image for the program start tests: a main entry that reports its arguments and answers
// their count.
#include "platform/win32/windows.h"

#include <string>

int main(int argc, char** argv) {
    std::string line = "main";
    for (int i = 0; i < argc; ++i)
        line += std::string("|") + argv[i];
    OutputDebugStringA(line.c_str());
    return argc;
}
