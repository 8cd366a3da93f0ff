// How deep a JSON text nests, found without parsing it.
#pragma once

#include <cstddef>
#include <string_view>

// Requests nest two or three levels; this is far above any real one, and
// keeps the parser's own stacks (some 24 bytes a level) small whatever
// arrives.
inline constexpr size_t kMaxJsonNesting = 10000;

// False when the arrays and objects of text, as a parser would open them
// (outside strings, escapes skipped), ever nest deeper than limit. A text
// that is not JSON may pass; the parser rejects it then. *unicodeEscapes,
// when given, tells whether a string of the text holds a \u escape.
bool nestingWithin(std::string_view text, size_t limit = kMaxJsonNesting, bool* unicodeEscapes = nullptr);
