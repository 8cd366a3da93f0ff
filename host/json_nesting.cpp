/*
 * Scans the text once, counting open brackets and jumping over strings, so that brackets inside a
 * string do not count. It needs no stack of its own, whatever the depth.
 */
#include "host/json_nesting.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Inside a string only '"' and '\\' matter: a photo's base64 is skipped
// sixteen bytes at a time.
const char* nextQuoteOrEscape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first match. The count of
    // trailing zeros is undefined for 0, hence the test.
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

bool nestingWithin(std::string_view text, size_t limit, bool* unicodeEscapes) {
  const char* p = text.data();
  const char* end = p + text.size();
  size_t depth = 0;
  bool escapes = false;
  while (p != end) {
    const char c = *p++;
    if (c == '"') {
      for (;;) {  // to the end of the string
        p = nextQuoteOrEscape(p, end);
        if (p == end) break;
        if (*p++ == '"') break;
        if (p != end) escapes |= *p++ == 'u';  // the escaped character
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        // On this early exit the flag covers only the text read so far.
        if (unicodeEscapes) *unicodeEscapes = escapes;
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (unicodeEscapes) *unicodeEscapes = escapes;
  return true;
}
