// The soak: a class of 100 simulated keypads voting through the host's test
// build for a long while (QELHOST_SOAK_SECONDS, 600 unless told), with a photo
// to grade every few seconds. Must hold: every vote delivered exactly once
// and in each keypad's order, memory flat, no thread or descriptor left over.
// Not part of the everyday run (CTest label "soak"); it prints its figures.
#include "tests/receivers/bench_host.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

using namespace qeltest;

// Finds the line of the process's status file that begins with field and returns its number. The
// field must include the colon, as in "VmRSS:", because std::stol skips the blanks after it and
// stops at the unit. Gives -1 if the file can't be read or has no such line, for example once the
// process is gone.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

// Counts the names that don't begin with a dot, which leaves out "." and "..". A directory that
// can't be opened counts as 0.
size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(Soak, AClassVotingWhilePhotosAreGraded) {
  const char* configured = std::getenv("QELHOST_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(configured ? std::atoi(configured) : 600);
  constexpr int kKeypads = 100;
  constexpr auto kPressEvery = 20ms;  // 50 votes a second from the class
  constexpr auto kPhotoEvery = 3s;
  constexpr auto kSampleEvery = 30s;

  BenchHost host;
  std::vector<std::pair<std::string, int>> pads;
  char serial[8];
  for (int i = 0; i < kKeypads; ++i) {
    std::snprintf(serial, sizeof serial, "%06x", 0x100000 + i);
    pads.emplace_back(serial, i + 1);
  }
  host.attachBase(pads);
  ASSERT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  const std::string photo = readFile(QEL_SHEET_DATA_DIR "/type0-upright.png");
  ASSERT_FALSE(photo.empty());
  const std::string photoRequest =
      R"({"message":"processImage","callback":"sheet","qrdata":"q","rotation":0,"imgdata":"data:image/png;base64,)" +
      base64(photo) + "\"}";

  const std::string proc = "/proc/" + std::to_string(host.pid());
  std::map<std::string, std::string> sent;  // keypad serial -> its keys in press order
  size_t presses = 0, photos = 0;
  long firstRss = -1, maxRss = 0;
  size_t threads0 = 0, fds0 = 0;
  const auto began = Clock::now();
  auto nextPhoto = began, nextSample = began;
  for (auto now = began; now - began < duration; now = Clock::now()) {
    const int pad = static_cast<int>(presses % kKeypads);
    const char key = static_cast<char>('1' + (presses / kKeypads) % 7);
    ASSERT_EQ("ok 1", host.control.command("press " + pads[pad].first + " " + key)) << "press " << presses;
    sent[pads[pad].first] += kAnswers[key - '1'];
    ++presses;
    if (now >= nextPhoto) {
      // The same sheet again is taken for one already answered unless the scan is reset.
      host.send(R"({"message":"resetScan"})");
      host.send(photoRequest);
      ++photos;
      nextPhoto += kPhotoEvery;
    }
    if (now >= nextSample) {
      const long rss = statusKiB(host.pid(), "VmRSS:");
      const size_t threads = entries(proc + "/task"), fds = entries(proc + "/fd");
      // The base line once a photo has been answered: the scanner's threads
      // and what it keeps from one sheet to the next are in place by then.
      if (firstRss < 0 && host.countUnder("sheet") > 0) {
        firstRss = rss;
        threads0 = threads;
        fds0 = fds;
      }
      maxRss = std::max(maxRss, rss);
      std::printf("soak: %4lld s  presses %7zu  votes %7zu  photos %4zu graded %4zu  rss %6ld KiB  threads %zu  "
                  "fds %zu\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - began).count()),
                  presses, host.countUnder("onVote"), photos, host.countUnder("sheet"), rss, threads, fds);
      std::fflush(stdout);
      nextSample += kSampleEvery;
    }
    std::this_thread::sleep_until(now + kPressEvery);
  }
  syncRequests(host, "done");  // every photo handled
  ASSERT_TRUE(host.waitUnder("onVote", presses, 60s)) << host.countUnder("onVote") << " of " << presses;
  host.send(R"({"message":"stop"})");
  syncRequests(host, "stopped");

  const long lastRss = statusKiB(host.pid(), "VmRSS:");
  const size_t threads = entries(proc + "/task"), fds = entries(proc + "/fd");
  std::printf("soak: end    presses %7zu  votes %7zu  photos %4zu graded %4zu  rss %6ld KiB (first %ld, peak %ld)  "
              "threads %zu (first %zu)  fds %zu (first %zu)\n",
              presses, host.countUnder("onVote"), photos, host.countUnder("sheet"), lastRss, firstRss, maxRss, threads,
              threads0, fds, fds0);

  std::map<std::string, std::string> received;
  for (const std::string& f : host.under("onVote")) {
    Json::Value v;
    std::istringstream in(f);
    std::string errs;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs)) << f;
    received[v["results"][0]["serialnum"].asString()] += v["results"][0]["keyid"].asString();
  }
  EXPECT_EQ(presses, host.countUnder("onVote")) << "every vote once";
  EXPECT_EQ(photos, host.countUnder("sheet")) << "every photo graded and answered";
  EXPECT_EQ(sent, received) << "each keypad's votes in its order";
  EXPECT_LT(lastRss - firstRss, 16 * 1024) << "memory flat (KiB)";
  EXPECT_LE(threads, threads0) << "no thread left over";
  EXPECT_LE(fds, fds0) << "no descriptor left over";
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

}  // namespace
