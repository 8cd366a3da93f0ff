// Allocation failures inside the answer decision: this test program
// replaces the global allocator so that one chosen size fails.
#include "scanner/answer_decision.h"
#include "scanner/imaging/kmeans.h"
#include "scanner/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Zero switches the failing off. The value is set at compile time, so allocations made before main
// already read it properly.
std::atomic<size_t> g_failSize{0};
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  // Matching is by exact byte count, so requests of another size still succeed while a failure is
  // armed.
  if (size != 0 && size == g_failSize.load()) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Arms the failure for one scope. The destructor disarms it, so later allocations of the same size
// work again.
struct FailSize {
  explicit FailSize(size_t size) { g_failSize = size; }
  ~FailSize() { g_failSize = 0; }
};

TEST(KmeansAllocation, FailedBufferIsReportedNotFatal) {
  // This count keeps the sizes apart: the points take 1237 * 8 = 9896 bytes, the distance buffer
  // 1237 * 2 * 8 = 19792.
  const int32_t n = 1237;
  std::vector<double> points(n);
  for (int32_t i = 0; i < n; ++i) points[i] = i % 2 ? 200 : 5;
  std::vector<int32_t> labels(n, 9);
  double centroids[2] = {5, 200};
  {
    FailSize fail(sizeof(double) * n * 2);  // the distance buffer
    EXPECT_FALSE(kmeans(1, points.data(), n, 2, centroids, labels.data()));
  }
  EXPECT_EQ(9, labels[0]);
  EXPECT_TRUE(kmeans(1, points.data(), n, 2, centroids, labels.data()));
  EXPECT_EQ(1, labels[1]);
}

TEST(KmeansAllocation, SheetFailsWithAStatus) {
  Processor p;
  p.m_numChoices = 5;
  for (int q = 0; q < 250; ++q) {
    std::map<std::string, std::string> m;
    for (const char* l : {"A", "B", "C", "D", "E"}) {
      const bool marked = (q % 5) == (l[0] - 'A');
      m[std::string(l) + "Score"] = marked ? "200" : "5";
      m[std::string(l) + "Dim3"] = marked ? "200" : "5";
      m[std::string(l) + "Max"] = marked ? "255" : "20";
    }
    p.m_results->push_back(m);
  }
  p.setQRFields(new std::map<std::string, std::string>{{"StudentID", "S1"}, {"type", "0"}});
  {
    FailSize fail(sizeof(double) * 250 * 5 * 2);
    EXPECT_EQ(kScanGradingFailed, p.decideAnswers());
  }
  // The QR fields do hold a StudentID, so its absence shows that the failed decision stored
  // neither it nor an answer in the first row.
  EXPECT_EQ(0u, p.m_results->front().count("StudentID"));
  EXPECT_EQ(0u, p.m_results->front().count("answer"));
}

}  // namespace
