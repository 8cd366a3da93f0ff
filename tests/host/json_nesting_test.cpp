/*
 * Runs nestingWithin over small JSON texts: first whether the brackets and braces open at one time
 * stay within a limit, then whether it reports a unicode escape through its optional third
 * argument. Many texts are cut short or have several roots, as the answer does not depend on valid
 * JSON.
 */
#include "host/json_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsWhatAParserWouldOpen) {
  struct Case {
    const char* what;
    std::string text;
    size_t limit;
    bool within;
  };
  // In the escaped backslash case the string ends before the comma, so the outer array and the two
  // after it reach depth 3, above the limit of 2.
  const Case cases[] = {
      {"flat request", R"({"message":"scan","callback":"c"})", 1, true},
      {"at the limit", nested(3), 3, true},
      {"one past the limit", nested(4), 3, false},
      {"objects count as arrays do", R"({"a":{"b":{"c":[1]}}})", 3, false},
      {"closed levels free their depth", "[[]],[[]],[[]]", 2, true},
      {"unclosed", std::string(5, '['), 4, false},
      {"brackets inside a string", R"(["[[[[{{{{"])", 1, true},
      {"an escaped quote does not end the string", R"(["\"[[[[", "x"])", 1, true},
      {"an escaped backslash does", R"(["\\",[[1]]])", 2, false},
      {"a string left open to the end", R"(["[[[[)", 1, true},
      {"a backslash as the last byte", "[\"\\", 1, true},
      {"long string between levels", "[\"" + std::string(100000, 'A') + "\",[[0]]]", 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.within, nestingWithin(c.text, c.limit)) << c.what;
  EXPECT_TRUE(nestingWithin(nested(kMaxJsonNesting)));
  EXPECT_FALSE(nestingWithin(nested(kMaxJsonNesting + 1)));
}

// Only a text with a \u escape in a string can decode to a lone surrogate.
TEST(JsonNesting, TellsWhetherAStringHoldsAUnicodeEscape) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":"b"})", false},          {R"({"a":"\u00e9"})", true}, {R"({"a":"\\u00e9"})", false},
      {R"({"a":"\n","b":"\u"})", true}, {R"({"\udc00":1})", true}, {"{\"a\":\"\\", false},
  };
  for (const auto& [text, escapes] : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails
    // either way.
    bool seen = !escapes;
    EXPECT_TRUE(nestingWithin(text, kMaxJsonNesting, &seen)) << text;
    EXPECT_EQ(escapes, seen) << text;
  }
}

}  // namespace
