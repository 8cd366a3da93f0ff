#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// A photo's text in the middle of a request's frame: discarding it must leave
// every byte around it, on the pages it shares with them, as it was.
TEST(LargeBuffer, DiscardedPagesLeaveTheBytesAroundThem) {
  const size_t size = 6u << 20;
  platform::LargeBuffer buffer = platform::allocateLargeBuffer(size);
  ASSERT_TRUE(buffer);
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(1 + i % 251);
  struct Case {
    size_t from, length;
  };
  const Case cases[] = {{1000, 3u << 20}, {4096 * 1000, 4096}, {4096 * 1200 + 1, 4095}, {5000000, 10}, {5100000, 0}};
  for (const Case& c : cases) platform::discardPages(buffer.get() + c.from, c.length);
  auto discarded = [&](size_t i) {
    for (const Case& c : cases) {
      const size_t first = (c.from + 4095) / 4096 * 4096, last = (c.from + c.length) / 4096 * 4096;
      if (i >= first && i < last) return true;
    }
    return false;
  };
  size_t kept = 0, zeroed = 0;
  for (size_t i = 0; i < size; ++i) {
    if (discarded(i)) {
      zeroed += buffer[i] == 0;
    } else {
      ASSERT_EQ(static_cast<char>(1 + i % 251), buffer[i]) << "byte " << i;
      ++kept;
    }
  }
#ifdef __linux__
  EXPECT_EQ(size - kept, zeroed) << "the discarded pages went back to the system";
#else
  (void)zeroed;  // the buffer's pages stay until it is freed
#endif
}

}  // namespace
