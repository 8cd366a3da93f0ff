#pragma once

// printf-style wide debug output: at most 511 characters reach the debugger
// output; a longer text is cut. Wide strings are passed with %ls.
void debugPrint(const wchar_t* format, ...);
