#include "platform/large_buffer.h"

#include "tests/sanitizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

#if defined(__linux__) && !QEL_SANITIZED
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Freed memory goes back to the system, also when it is more than it may
// keep; up to that it stays for the next photo.
TEST(LargeBuffer, FreeMemoryGoesBackBeyondWhatMayBeKept) {
  struct Case {
    const char* what;
    size_t blocks;  // of 1 MiB, below the size that is mapped on its own
    size_t keep;
    bool givenBack;
  };
  const Case cases[] = {{"nothing may be kept", 16, 0, true},
                        {"less than may be kept", 8, 32u << 20, false},
                        {"more than may be kept", 96, 32u << 20, true}};
  platform::returnLargeBuffersWhenFreed();  // as the host: blocks of 1 MiB come from the heap
  platform::returnFreeMemory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char*> blocks;
    for (size_t i = 0; i < c.blocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(1u << 20)));
      ASSERT_NE(nullptr, blocks.back());
      std::memset(blocks.back(), 1, 1u << 20);
    }
    const long used = residentKiB();
    for (char* b : blocks) std::free(b);
    platform::returnFreeMemory(c.keep);
    const long drop = used - residentKiB();
    if (c.givenBack) {
      EXPECT_GE(drop, static_cast<long>(c.blocks - 8) * 1024) << "KiB given back";
    } else {
      EXPECT_LE(drop, 1024) << "KiB given back";
    }
  }
}
#endif

}  // namespace
