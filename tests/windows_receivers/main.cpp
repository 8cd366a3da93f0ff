// The receiver process tests against the Windows build (CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!std::getenv("QELHOST_WIN_BUILD")) {
    std::fprintf(stderr, "windows_receivers_test: set QELHOST_WIN_BUILD to the Windows build folder\n");
    return 2;
  }
  // Linux's by nature: the stop signals (a program under Wine gets none).
  // A --gtest_filter on the command line still decides.
  GTEST_FLAG_SET(filter, "-PelmHost.AStopSignalEndsTheHostInOrderWhenIdle");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
