/*
 * Pins the exact results of the small conversions behind the receiver protocol: numbers and bytes
 * to text, raw buffers to vectors, key codes to answers, status codes to messages. Most tests walk
 * a table of inputs and expected values in one loop, so a new case is one more row. The buffer
 * tests handle raw arrays by hand, because the function under test may replace the array behind
 * the pointer it is given; whatever that pointer holds at the end is what gets freed.
 */
#include "receivers/protocol/byte_text.h"
#include "receivers/protocol/hid_uart_status.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// INT_MIN is the edge to keep: its magnitude does not fit an int, so a conversion that negates
// first would overflow.
TEST(ByteText, AppendIntToString) {
  struct Case {
    const char* text;
    int number;
    const char* expected;
  } cases[] = {{"deviceNum: ", 0, "deviceNum: 0"},
               {"", 34832, "34832"},
               {"x", -1, "x-1"},
               {"min ", INT_MIN, "min -2147483648"},
               {"max ", INT_MAX, "max 2147483647"}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, appendIntToString(c.text, c.number));
}

// Decimal text has no padding, while hex is two lowercase digits: 0x07 gives "7" and "07".
TEST(ByteText, ByteToDecAndHexStrings) {
  struct Case {
    unsigned char byte;
    const char* dec;
    const char* hex;
  } cases[] = {{0x00, "0", "00"}, {0x07, "7", "07"}, {0x0A, "10", "0a"},
               {0x94, "148", "94"}, {0xAB, "171", "ab"}, {0xFF, "255", "ff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.dec, byteToDecString(c.byte));
    EXPECT_EQ(c.hex, byteToHexString(c.byte));
  }
}

TEST(ByteText, BytesToVector) {
  const unsigned char bytes[] = {1, 2, 3, 4};
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), bytesToVector(bytes, 3));
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), bytesToVector(bytes, 4));
  EXPECT_TRUE(bytesToVector(bytes, 0).empty());
  // A negative count must be refused before it turns into a size, where -1 would become a huge
  // length.
  EXPECT_TRUE(bytesToVector(bytes, -1).empty());
  EXPECT_TRUE(bytesToVector(bytes, INT_MIN).empty());
  EXPECT_TRUE(bytesToVector(nullptr, 4).empty());
}

TEST(ByteText, KeyCodeToAnswer) {
  struct Case {
    // Compared as a whole int: 0x131 has the low byte 0x31, which is '1', yet it must give "0" and
    // not "A".
    int code;
    const char* answer;
  } cases[] = {{'1', "A"}, {'2', "B"}, {'3', "C"}, {'4', "D"}, {'5', "E"}, {'6', "R"}, {'7', "L"},
               {'0', "0"}, {'8', "0"}, {'A', "0"}, {0, "0"},   {-1, "0"},  {0x131, "0"}};
  for (const auto& c : cases) EXPECT_EQ(c.answer, keyCodeToAnswer(c.code)) << c.code;
}

// Each byte that belongs to no valid sequence gets its own replacement, so the surrogate ED A0 80
// turns into three marks, not one.
TEST(ByteText, ValidUtf8OrReplaced) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // The lone high byte case splits its literal after \x80, since B is a hex digit and would be
    // read as part of the escape.
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII unchanged", "ABC", "ABC"},
      {"two-byte letter kept", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte sign kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone high byte", "A\x80" "B", "A" + bad + "B"},
      {"byte 0xFF", "\xFF", bad},
      {"overlong slash", "\xC0\xAF", bad + bad},
      {"overlong three-byte", "\xE0\x80\xAF", bad + bad + bad},
      {"surrogate", "\xED\xA0\x80", bad + bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"sequence cut by the end", "A\xE2\x82", "A" + bad + bad},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, validUtf8OrReplaced(c.in)) << c.name;
}

TEST(GrowBufferKeepHeader, KeepsTheHeaderAndZeroFillsTheRest) {
  // One and two bytes past the four-byte header, then a size that no longer fits in one byte.
  for (size_t size : {size_t{5}, size_t{6}, size_t{260}}) {
    auto* buffer = new unsigned char[4]{0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(growBufferKeepHeader(size, &buffer));
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(0x11, buffer[0]);
    EXPECT_EQ(0x22, buffer[1]);
    EXPECT_EQ(0x33, buffer[2]);
    EXPECT_EQ(0x44, buffer[3]);
    for (size_t i = 4; i < size; ++i) ASSERT_EQ(0, buffer[i]) << i;
    delete[] buffer;
  }
}

// Null is refused at both levels: a pointer to a null buffer, and no pointer at all.
TEST(GrowBufferKeepHeader, NullBufferAllocatesNothing) {
  unsigned char* buffer = nullptr;
  EXPECT_FALSE(growBufferKeepHeader(10, &buffer));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_FALSE(growBufferKeepHeader(10, nullptr));
}

TEST(GrowBufferKeepHeader, FailedAllocationKeepsTheOldBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#endif
  auto* buffer = new unsigned char[4]{1, 2, 3, 4};
  unsigned char* old = buffer;
  // No allocator can supply half the address range. On false the caller's pointer is unchanged and
  // the caller still owns the old array.
  EXPECT_FALSE(growBufferKeepHeader(SIZE_MAX / 2, &buffer));
  EXPECT_EQ(old, buffer);
  EXPECT_EQ(4, buffer[3]);
  delete[] buffer;
}

// The known codes form two runs, 0x00 to 0x05 and 0x10 to 0x16; 0x06 and 0x17 test the first value
// past each. 0x13 lies inside the second run but shares its text with the unknown codes.
TEST(HidUartStatusText, EveryCodeAndTheUnknownOnes) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{0x00, "Success"},
               {0x01, "Device not found"},
               {0x02, "Invalid device handle"},
               {0x03, "Invalid device object"},
               {0x04, "Invalid parameter"},
               {0x05, "Invalid request length"},
               {0x10, "Read error"},
               {0x11, "Write error"},
               {0x12, "Read timed out"},
               {0x13, "Unknown error"},
               {0x14, "Device IO failed"},
               {0x15, "Device access error"},
               {0x16, "Device not supported"},
               {0x06, "Unknown error"},
               {0x17, "Unknown error"},
               {0xFF, "Unknown error"},
               {-1, "Unknown error"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, hidUartStatusText(c.status)) << c.status;
}

}  // namespace
