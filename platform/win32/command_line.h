// A program's command line: the whole line the program was started with, and its split into arguments.
#pragma once

#include "platform/win32/win_types.h"

// The calling process's command line: the program's file in double quotes, then the arguments it was
// started with after a blank (those alone reach wWinMain). Valid while the program runs; "" in a
// process that is not a started program.
LPWSTR GetCommandLineW();

// Splits a command line into its arguments; *argumentCount receives their number. The first is the
// program's name: up to the next double quote when the line starts with one, else up to the first blank
// (space or tab); an empty line (or null) gives the program's file (GetModuleFileNameW) alone. Then
// arguments are separated by blanks outside double quotes; a double quote starts or ends a quoted part
// and is dropped; inside quotes, two double quotes give one. Backslashes are literal, except before a
// double quote: 2n of them give n and the quote acts as above, 2n + 1 give n and a literal quote.
// Answers one block of the process's local memory (release it with LocalFree): the argument pointers,
// a null after the last, and the terminated texts. Null with ERROR_INVALID_PARAMETER when
// argumentCount is null, or with ERROR_NOT_ENOUGH_MEMORY.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount);
