// The Windows executables against the Linux ones: the same requests, the
// same simulated receiver, the same frames out, byte for byte. The Windows
// build runs under Wine behind qel-pipe-relay, which gives it Windows pipes
// as a browser does. Run by tools/windows/ci.sh with QELHOST_WIN_BUILD set
// to the Windows build folder (and WINEPREFIX to a prefix of
// tools/windows/wine-prefix.sh); not part of the Linux build's ctest.
#include "tests/receivers/bench_host.h"
#include "tests/windows_receivers/wine_bench_control.h"
#include "tools/devbench/eiir_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Build {
  const char* name;
  bool windows;
};
const Build kBuilds[] = {{"linux", false}, {"windows", true}};

// How the host of a build is started.
BenchHost::Options hostOptions(const Build& build, bool withBench, const std::vector<std::string>& env) {
  BenchHost::Options o;
  o.environment = env;
  if (!build.windows) {
    o.binary = withBench ? QELHOST_DEVBENCH_BINARY : QELHOST_BINARY;
    return o;
  }
  static std::string host, bench;
  const std::string dir = environment("QELHOST_WIN_BUILD");
  host = dir + "/host/qelhost.exe";
  bench = dir + "/tools/devbench/qelhost-devbench.exe";
  o.binary = withBench ? bench.c_str() : host.c_str();
  std::string wine = environment("QELHOST_WINE");
  o.launcher = {wine.empty() ? "/usr/lib/wine/wine64" : wine, dir + "/tests/windows/qel-pipe-relay.exe"};
  o.transport = BenchControl::Transport::kTcp;  // Wine has no local sockets
  return o;
}

class WindowsParity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("QELHOST_WIN_BUILD").empty()) GTEST_SKIP() << "QELHOST_WIN_BUILD is not set";
    ASSERT_TRUE(fs::exists(environment("QELHOST_WIN_BUILD") + "/host/qelhost.exe"));
    char dir[] = "/tmp/qelhost-parity-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    dataHome_ = dir;
  }
  void TearDown() override {
    if (!dataHome_.empty()) fs::remove_all(dataHome_);
  }
  // The Linux host keeps its photos here, not in the user's own folder.
  std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + dataHome_}; }

  std::string dataHome_;
};

// Frame bodies whose length bytes are CR, LF, Ctrl+Z and NUL: a text-mode
// stream on Windows would turn CR LF into LF or stop at Ctrl+Z.
std::string paddedVersionRequest(size_t length, const std::string& callback) {
  std::string json = R"({"message":"isVersionVorlenSupported","callback":")" + callback + "\"";
  json += std::string(length - json.size() - 1, ' ');
  return json + "}";
}

struct Transcript {
  std::vector<std::string> frames;
  int exitCode = -2;
  bool stray = true;
};

Transcript versionAndBinaryFrames(const Build& build, const std::vector<std::string>& env) {
  BenchHost host(hostOptions(build, false, env));
  Transcript t;
  host.request(R"({"message":"isVersionVorlenSupported","callback":"onVersion"})", "onVersion");
  // Request length 0x1A0D (bytes 0D 1A 00 00); the callback makes the reply 0x0A0D long (0D 0A 00 00).
  const std::string reply = host.frames().back();
  const size_t fixed = reply.size() - std::string("onVersion").size();
  const std::string callback(0x0A0D - fixed, 'c');
  host.send(paddedVersionRequest(0x1A0D, callback));
  host.waitUnder(callback, 1, kLimit);
  t.frames = host.frames();
  t.stray = host.strayBytes();
  t.exitCode = host.closeInputAndWait();
  return t;
}

TEST_F(WindowsParity, VersionRepliesAndFramesWithCrLfCtrlZAndNulInTheirLengths) {
  Transcript got[2];
  for (int b = 0; b < 2; ++b) got[b] = versionAndBinaryFrames(kBuilds[b], env());
  ASSERT_EQ(2u, got[0].frames.size());
  EXPECT_EQ(envelope("onVersion", kVersion), got[0].frames[0]);
  EXPECT_EQ(0x0A0Du, got[0].frames[1].size());
  EXPECT_EQ(got[0].frames, got[1].frames) << "qelhost.exe answers byte for byte as qelhost";
  for (const Transcript& t : got) {
    EXPECT_FALSE(t.stray);
    EXPECT_EQ(0, t.exitCode) << "the host ends with 0 once its input closes";
  }
}

TEST_F(WindowsParity, AGradedPhotoIsAnsweredAlikeAndKeptInLocalAppData) {
  const std::string png = readFile(std::string(QEL_SHEET_DATA_DIR) + "/type0-upright.png");
  ASSERT_FALSE(png.empty());
  const std::string request = R"({"message":"processImage","callback":"onSheet","qrdata":"photo","rotation":0,)"
                              R"("imgdata":"data:image/png;base64,)" + base64(png) + "\"}";
  std::vector<std::string> replies[2];
  for (int b = 0; b < 2; ++b) {
    BenchHost host(hostOptions(kBuilds[b], false, env()));
    host.send(request);
    ASSERT_TRUE(host.waitUnder("onSheet", 1, 120s)) << kBuilds[b].name << ": no graded reply";
    replies[b] = host.frames();
    EXPECT_FALSE(host.strayBytes());
    EXPECT_EQ(0, host.closeInputAndWait());
  }
  ASSERT_EQ(1u, replies[0].size());
  EXPECT_NE(std::string::npos, replies[0][0].find("\"StudentID\"")) << replies[0][0];
  EXPECT_EQ(replies[0], replies[1]) << "the same grades from both builds";

  // The Windows build keeps its copy under the Wine user's local application data.
  const std::string prefix = environment("WINEPREFIX");
  ASSERT_FALSE(prefix.empty());
  size_t kept = 0;
  for (const auto& user : fs::directory_iterator(prefix + "/drive_c/users")) {
    const fs::path scans = user.path() / "AppData/Local/Quelmoor/BubbleSheet Scans";
    if (!fs::is_directory(scans)) continue;
    for (const auto& f : fs::directory_iterator(scans)) kept += f.path().filename().string().rfind("Scan_", 0) == 0;
  }
  EXPECT_GE(kept, 1u) << "no Scan_*.png under the Wine prefix's AppData\\Local\\Quelmoor\\BubbleSheet Scans";
  size_t keptOnLinux = 0;
  for (const auto& f : fs::directory_iterator(dataHome_ + "/Quelmoor/BubbleSheet Scans")) keptOnLinux += f.is_regular_file();
  EXPECT_EQ(1u, keptOnLinux);
}

TEST_F(WindowsParity, VotesFromASimulatedBaseComeOutAlike) {
  std::vector<std::string> out[2];
  int codes[2] = {-2, -2};
  for (int b = 0; b < 2; ++b) {
    BenchHost host(hostOptions(kBuilds[b], true, env()));
    host.attachBase({{"00abcd", 1}, {"def012", 2}});
    host.request(R"({"message":"scan","callback":"onScan"})", "onScan");
    host.send(R"({"message":"start","callback":"onVote"})");
    syncRequests(host, "started");
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ("ok 1", host.control.command(std::string("press ") + (i % 2 ? "def012 " : "00abcd ") +
                                             static_cast<char>('1' + i % 7)))
          << kBuilds[b].name;
    }
    EXPECT_TRUE(host.waitUnder("onVote", 10)) << kBuilds[b].name << ": " << host.countUnder("onVote") << " votes";
    host.send(R"({"message":"stop"})");
    syncRequests(host, "stopped");
    out[b] = host.frames();
    codes[b] = host.closeInputAndWait();
    EXPECT_TRUE(host.control.waitForHangUp(kLimit));
  }
  ASSERT_EQ(13u, out[0].size()) << "scan, started, ten votes, stopped";
  EXPECT_EQ(envelope("onScan", kConnected), out[0][0]);
  EXPECT_EQ(out[0], out[1]) << "every vote, in order, byte for byte";
  EXPECT_EQ(0, codes[0]);
  EXPECT_EQ(0, codes[1]);
}

std::string irVote(const std::string& key, const std::string& pad) {
  return envelope("onVote", "[{\"keyid\":\"" + key + "\",\"padid\":\"" + pad + "\"}]");
}

TEST_F(WindowsParity, EiIrVotesOverAPseudoTerminalThatWineCallsCom100) {
  // On Linux the bench in the host makes the receiver (ttyUSB0, COM100); for
  // Windows it is made here, and qelhost-devbench.exe finds COM100 in the registry.
  devbench::EiIrDevice device;
  ASSERT_TRUE(device.ok());
  qeltest::WineComPort com(device.portPath(), 100);
  ASSERT_EQ("", com.error());
  const std::pair<int, char> presses[] = {{1, 'D'}, {254, 'E'}, {17, 'A'}};
  std::vector<std::string> got[2];
  for (int b = 0; b < 2; ++b) {
    const bool windows = kBuilds[b].windows;
    BenchHost host(hostOptions(kBuilds[b], true, env()));
    ASSERT_TRUE(host.control.acceptHost(kLimit));
    if (!windows) {
      ASSERT_EQ("ok 100", host.control.command("eiir attach"));
    }
    host.request(R"({"message":"scan","callback":"onScan"})", "onScan");
    host.send(R"({"message":"start","callback":"onVote"})");
    syncRequests(host, "started");
    for (const auto& [pad, key] : presses) {
      if (windows) {
        ASSERT_TRUE(device.press(pad, key));
      } else {
        ASSERT_EQ("ok 1", host.control.command("eiir press " + std::to_string(pad) + " " + key));
      }
    }
    // The simulated receiver also answers the open of the connection, which
    // after start is a vote of pad and key "0": left out on both sides.
    auto votes = [&] {
      std::vector<std::string> out;
      for (const auto& f : host.frames()) {
        if (f != irVote("0", "0")) out.push_back(f);
      }
      return out;
    };
    const auto until = Clock::now() + kLimit;
    while (votes().size() < 2 + std::size(presses) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    host.send(R"({"message":"stop"})");
    syncRequests(host, "stopped");
    got[b] = votes();
    EXPECT_EQ(0, host.closeInputAndWait()) << kBuilds[b].name;
    if (windows) {
      EXPECT_NE(std::string::npos, host.log().find("EI IR device found.")) << host.log();
    }
  }
  ASSERT_EQ(6u, got[0].size()) << "scan, started, three votes, stopped";
  EXPECT_EQ(envelope("onScan", R"({"receivers":[{"receiver":"100"},{"type":"eI IR"}],"status":"connected"})"),
            got[0][0]);
  EXPECT_EQ(irVote("E", "254"), got[0][3]);
  EXPECT_EQ(got[0], got[1]) << "the EI IR receiver on a Windows COM port votes as on Linux";
}

}  // namespace
