// UTF-8 to and from wide text, whatever the width of wchar_t: a character
// outside the BMP is one wchar_t on Linux and a surrogate pair on Windows,
// and either way it must come out as the same four bytes.
#include "platform/debug_output.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

TEST(WideText, ToUtf8ConvertsEveryCharacterWhole) {
  const Case cases[] = {
      {"ASCII", L"qelhost", "qelhost"},
      {"two bytes", L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {"three bytes", L"\u20ac", "\xe2\x82\xac"},
      {"outside the BMP", L"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"},
      {"the last code point", L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"NUL inside", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.utf8, platform::toUtf8(c.wide)) << c.name;
    EXPECT_EQ(c.wide, platform::fromUtf8(c.utf8)) << c.name;
  }
}

TEST(WideText, LoneSurrogatesAndMalformedUtf8BecomeTheReplacementCharacter) {
  const std::wstring lone[] = {std::wstring(1, static_cast<wchar_t>(0xD83D)),
                               std::wstring(1, static_cast<wchar_t>(0xDE00)),
                               std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}};
  EXPECT_EQ("\xef\xbf\xbd", platform::toUtf8(lone[0])) << "a high surrogate at the end";
  EXPECT_EQ("\xef\xbf\xbd", platform::toUtf8(lone[1])) << "a low surrogate alone";
  EXPECT_EQ("\xef\xbf\xbd\xef\xbf\xbd", platform::toUtf8(lone[2])) << "low before high is no pair";

  const struct {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } bad[] = {
      {"stray continuation", "a\x80z", L"a\uFFFDz"},
      {"cut short at the end", "a\xe2\x82", L"a\uFFFD"},
      {"cut short by ASCII", "\xe2x", L"\uFFFDx"},
      {"overlong slash", "\xc0\xaf", L"\uFFFD"},
      {"a surrogate in UTF-8", "\xed\xa0\x80", L"\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", L"\uFFFD"},
  };
  for (const auto& c : bad) EXPECT_EQ(c.wide, platform::fromUtf8(c.utf8)) << c.name;
}

}  // namespace
