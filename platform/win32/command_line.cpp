// The command line of a started program (program_start.cpp keeps it) and its split into arguments.
#include "platform/win32/command_line.h"
#include "platform/kernel/process.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal/program_loader.h"
#include "platform/win32/last_error.h"
#include "platform/win32/modules.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits a UTF-16 command line and packs the arguments into one allocation. CommandLineToArgvW
// chooses the text, falling back to the module's path for an empty line, has Split produce the
// strings, then sizes, allocates and fills the block. GetCommandLineW is separate and returns the
// line kept for the current process.
bool Blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// The arguments of a non-empty line, by the rules in command_line.h.
std::vector<std::u16string> Split(const std::u16string& line) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    // The program's name: no escapes.
    if (line[0] == u'"') {
        // The search skips the opening quote. For "ab" c in that form, close is 3, the name is the
        // 2 characters from index 1, and i moves to 4. Without a closing quote the name takes the
        // rest of the line.
        const std::size_t close = line.find(u'"', 1);
        out.push_back(line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
        i = close == std::u16string::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !Blank(line[i]))
            ++i;
        out.push_back(line.substr(0, i));
    }
    while (true) {
        while (i < line.size() && Blank(line[i]))
            ++i;
        if (i >= line.size())
            break;
        std::u16string argument;
        // A blank ends the argument only while this is false, so an unclosed quote runs to the end
        // of the line.
        bool quoted = false;
        while (i < line.size() && (quoted || !Blank(line[i]))) {
            if (line[i] == u'\\') {
                // The whole run is counted first because its meaning depends on the character
                // after it.
                std::size_t slashes = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    argument.append(slashes / 2, u'\\');
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, i stays on the quote, and the next pass treats it as a delimiter.
                    if (slashes % 2 == 1) {
                        argument += u'"';
                        ++i;
                    }
                } else {
                    argument.append(slashes, u'\\');
                }
            } else if (line[i] == u'"') {
                // The pair gives one quote and leaves the quoted part open.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    argument += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        // Also reached with empty text, so a bare pair of quotes counts as an argument.
        out.push_back(std::move(argument));
    }
    return out;
}

} // namespace

LPWSTR GetCommandLineW() {
    static char16_t empty[1] = {0};
    const char16_t* line = platform::win32::ProgramCommandLine(PsGetCurrentProcess());
    return line != nullptr ? const_cast<LPWSTR>(line) : empty;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount) {
    if (argumentCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> arguments;
    if (commandLine == nullptr || commandLine[0] == 0) {
        char16_t path[1024];
        const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
        // A length of 1024 means the path was cut; the name is then left empty, but still counts
        // as one argument.
        arguments.emplace_back(path, length < 1024 ? length : 0);
    } else {
        arguments = Split(commandLine);
    }
    // One extra pointer for the closing null, one extra character per text for its terminator. Two
    // arguments of 1 and 2 characters need 3 pointers and 10 bytes of text.
    std::size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
    for (const std::u16string& a : arguments)
        bytes += (a.size() + 1) * sizeof(char16_t);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The texts follow the pointer array, so the pointers keep the block's alignment and one
    // release frees everything.
    auto* text = reinterpret_cast<char16_t*>(block + arguments.size() + 1);
    for (std::size_t n = 0; n < arguments.size(); ++n) {
        block[n] = text;
        std::memcpy(text, arguments[n].c_str(), (arguments[n].size() + 1) * sizeof(char16_t));
        text += arguments[n].size() + 1;
    }
    block[arguments.size()] = nullptr;
    *argumentCount = static_cast<int>(arguments.size());
    return block;
}
