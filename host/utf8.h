// Whether bytes are well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

bool isUtf8(std::string_view text);
