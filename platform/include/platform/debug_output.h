// Debugger output: free-text diagnostics for developers.
// On Linux each text goes to standard error as one whole line per write;
// the browser keeps a host's standard error in its log. Never standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

void debugOutput(std::string_view text);     // narrow text, UTF-8
void debugOutputW(std::wstring_view text);   // wide text, written as UTF-8

// Where diagnostics go. Tests install a sink to see them; an empty function
// restores the standard-error sink. The sink is called under a lock, with
// each text exactly as it was given.
using DebugSink = std::function<void(std::string_view line)>;
void setDebugSink(DebugSink sink);

// UTF-8 from wide text: UTF-32 on Linux, UTF-16 on Windows, where a surrogate
// pair is one character. Invalid code points and lone surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

// Wide text from UTF-8; each malformed sequence becomes U+FFFD.
std::wstring fromUtf8(std::string_view text);

}  // namespace platform
