/*
 * Turns a Json::Value into compact text. appendValue walks the value recursively and passes
 * strings and member names to appendJsonString, which alternates between runs that need no escape
 * and single escaped bytes. FrameText collects the result: short runs are copied, long ones may be
 * recorded as references with their place in the copied bytes. pieces() then interleaves both in
 * order, so the strings referred to must stay alive and unchanged until the pieces have been used.
 */
#include "host/json_text.h"

#include <json/writer.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is a control character, '"' or '\\': the
// bytes that need an escape. Exact for the block as a whole.
bool needsEscape(uint64_t block) {
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // Subtracting 0x20 sets a byte's high bit when the byte is below 0x20 (0x1F becomes 0xFF, 0x41
  // becomes 0x21); ~block drops the bytes from 0x80 up, so UTF-8 text is not taken for control
  // characters.
  const bool control = ((block - 0x20 * kOnes) & ~block & kHighs) != 0;
  return control || hasZero(block ^ ('"' * kOnes)) || hasZero(block ^ ('\\' * kOnes));
}

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Where the first byte at or after p that needs an escape is; end when none does.
const char* nextEscape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 compares bytes only as signed, which would put those from 0x80 up below 0x1F; the
    // unsigned minimum avoids that.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, lastControl), b);  // b <= 0x1F
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), control);
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; end - p >= 8; p += 8) {
    uint64_t block;
    std::memcpy(&block, p, sizeof block);
    // The block test tells only that a hit is among these eight bytes; the byte loop below finds
    // which one.
    if (needsEscape(block)) break;
  }
  while (p != end && !needsEscape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void appendEscape(FrameText& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default: {  // the other control characters, NUL included: a raw one would end the text early
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(std::string_view(u, sizeof u));
    }
  }
}

void appendValue(FrameText& out, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: out.append("null"); break;
    case Json::intValue: out.append(std::to_string(value.asLargestInt())); break;
    case Json::uintValue: out.append(std::to_string(value.asLargestUInt())); break;
    case Json::realValue: out.append(Json::valueToString(value.asDouble())); break;
    case Json::booleanValue: out.append(value.asBool() ? "true" : "false"); break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        appendJsonString(out, std::string_view(begin, static_cast<size_t>(end - begin)));
      } else {
        out.append("\"\"");
      }
      break;
    }
    case Json::arrayValue: {
      out.push_back('[');
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        // One level of call stack per level of nesting, so the depth of the value bounds what this
        // uses.
        appendValue(out, value[i]);
      }
      out.push_back(']');
      break;
    }
    case Json::objectValue: {
      // The members are kept ordered by memcmp of their names, shorter first
      // on a tie: ascending byte order already.
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        const char* nameEnd = nullptr;
        // The name is taken with its end pointer, so a NUL inside it does not cut it short.
        const char* name = it.memberName(&nameEnd);
        appendJsonString(out, std::string_view(name, static_cast<size_t>(nameEnd - name)));
        out.push_back(':');
        appendValue(out, *it);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void FrameText::appendRun(std::string_view bytes) {
  if (!mayRefer_ || bytes.size() < kReferAt) {
    append(bytes);
    return;
  }
  // The place is kept as an offset, not a pointer, because copied_ may move when it grows. size()
  // needs referred_ to count these bytes too.
  references_.push_back({copied_.size(), bytes});
  referred_ += bytes.size();
}

std::vector<platform::ConstBuffer> FrameText::pieces() const {
  std::vector<platform::ConstBuffer> out;
  // Each reference adds the copied bytes before it and the run itself, and one tail follows. With
  // 12 bytes copied before a run and 2 after it, the pieces are those 12, the run, and the 2.
  out.reserve(2 * references_.size() + 1);
  size_t from = 0;
  for (const Reference& r : references_) {
    out.push_back({copied_.data() + from, r.at - from});
    out.push_back({r.bytes.data(), r.bytes.size()});
    from = r.at;
  }
  out.push_back({copied_.data() + from, copied_.size() - from});
  return out;
}

void appendJsonString(FrameText& out, std::string_view text) {
  // Room for the two quotes and a run short enough to be copied; a longer text that is copied, or
  // one with escapes, grows the buffer as needed.
  out.copied().reserve(out.copied().size() + std::min(text.size(), FrameText::kReferAt) + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // For a"b this appends the run a, the escape \" and the run b. An empty text gives one empty
  // run, and so just the two quotes.
  for (;;) {
    const char* run = nextEscape(p, end);
    out.appendRun(std::string_view(p, static_cast<size_t>(run - p)));
    if (run == end) break;
    appendEscape(out, static_cast<unsigned char>(*run));
    p = run + 1;
  }
  out.push_back('"');
}

void appendJsonText(FrameText& out, const Json::Value& value) { appendValue(out, value); }

std::string jsonFastText(const Json::Value& value) {
  // No references here: the result is the copied buffer alone, so a run left outside it would be
  // missing.
  FrameText out(false);
  appendValue(out, value);
  out.push_back('\n');
  return std::move(out.copied());
}
