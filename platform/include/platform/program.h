// What a command-line program knows of itself.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments after the program's name, in UTF-8 (on Windows read again
// from the wide command line, since argv holds the ANSI code page's text).
std::vector<std::string> programArguments(int argc, char** argv);

// The running program's own file, absolute; empty when it cannot be known.
std::string programFile();

// An environment variable's value in UTF-8; empty when it is unset.
std::string environmentText(const char* name);

}  // namespace platform
