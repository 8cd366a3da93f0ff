#include "host/parse_stack_allocator.h"

#include "host/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string filled(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

TEST(ParseStackAllocator, StacksKeepTheirBytesAsTheyGrowAndAreFreedInAnyOrder) {
  ParseStackAllocator a;
  constexpr size_t kSlot = ParseStackAllocator::kSlotBytes;
  // Three stacks at once: two fit the slots, the third takes the heap.
  std::vector<void*> blocks;
  std::vector<std::string> bytes;
  for (char seed : {'a', 'b', 'c'}) {
    blocks.push_back(a.Malloc(256));
    ASSERT_NE(nullptr, blocks.back());
    bytes.push_back(filled(256, seed));
    std::memcpy(blocks.back(), bytes.back().data(), 256);
  }
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_NE(blocks[1], blocks[2]);
  // Grown within a slot, past it, and on the heap: what was there stays.
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t size : {kSlot, kSlot + 1, 4 * kSlot}) {
      blocks[i] = a.Realloc(blocks[i], bytes[i].size(), size);
      ASSERT_NE(nullptr, blocks[i]);
      EXPECT_EQ(bytes[i], std::string(static_cast<char*>(blocks[i]), bytes[i].size())) << i << " at " << size;
      const std::string more = filled(size, static_cast<char>('k' + i));
      std::memcpy(blocks[i], more.data(), size);
      bytes[i] = more;
    }
  }
  // The slots given up by growing are handed out again, and freed out of order.
  void* x = a.Malloc(100);
  void* y = a.Malloc(kSlot);
  void* z = a.Malloc(kSlot + 1);
  std::memset(x, 1, 100);
  std::memset(y, 2, kSlot);
  std::memset(z, 3, kSlot + 1);
  ParseStackAllocator::Free(y);
  for (void* b : blocks) ParseStackAllocator::Free(b);
  ParseStackAllocator::Free(z);
  ParseStackAllocator::Free(x);
  ParseStackAllocator::Free(nullptr);
  EXPECT_EQ(nullptr, a.Malloc(0));
  EXPECT_EQ(nullptr, a.Realloc(a.Malloc(10), 10, 0));
}

// Parses on one thread in turn, one of them nested far past what a slot
// holds, each come out whole while the documents before them still live.
TEST(ParseStackAllocator, DocumentsParsedInTurnComeOutWhole) {
  const std::string deep = std::string(3000, '[') + "1" + std::string(3000, ']');
  Request first;
  Request second;
  Request third;
  first.Parse("{\"message\":\"one\",\"list\":[1,2,3]}");
  second.Parse(deep.c_str());
  third.Parse("{\"message\":\"three\"}");
  ASSERT_FALSE(first.HasParseError());
  ASSERT_FALSE(second.HasParseError());
  ASSERT_FALSE(third.HasParseError());
  EXPECT_STREQ("one", first["message"].GetString());
  EXPECT_EQ(3u, first["list"].Size());
  EXPECT_STREQ("three", third["message"].GetString());
  const rapidjson::Value* v = &second;
  int depth = 0;
  while (v->IsArray()) {
    v = &(*v)[0];
    ++depth;
  }
  EXPECT_EQ(3000, depth);
  EXPECT_EQ(1, v->GetInt());
}

}  // namespace
