// A real Chromium, headless, with a fresh profile, loads the project's test
// extension; the browser finds qelhost through the manifest that
// qelhost-install wrote, and the extension talks to it as a user's extension
// does. The extension reports each outcome to a server of this test on
// 127.0.0.1 and gets its next step in the answer (see extension/background.js).
#include "tests/browser/browser_support.h"
#include "tools/devbench/bench_control.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
// Chromium derives it from the "key" in extension/manifest.json: the first 32
// hex digits of the SHA-256 of the decoded key, with 0-9a-f written as a-p.
constexpr const char* kExtensionId = "ghmhihgabaogcjmodnpaegmpiphpobcd";
constexpr const char* kOtherExtensionId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kVersion = "QELExtension-WIN-1.3.1.0000";

using namespace qelbrowser;

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      const char* need = std::getenv("QELHOST_BROWSER_TEST");
      if (need && std::string(need) == "required") FAIL() << kChromium << " is missing: bash tools/install-deps.sh browser";
      GTEST_SKIP() << kChromium << " is not installed (bash tools/install-deps.sh browser)";
    }
    ASSERT_GT(server_.port(), 0) << "no loopback port";
    char tmpl[] = "/tmp/qelhost-browser-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    for (const char* d : {"home", "config", "cache", "extension"}) fs::create_directory(work_ / d);
    for (const auto& e : fs::directory_iterator(QELHOST_TEST_EXTENSION_DIR))
      fs::copy_file(e.path(), work_ / "extension" / e.path().filename());
    std::ofstream(work_ / "extension/config.json") << "{\"port\": " << server_.port() << "}\n";
    host_ = fs::canonical(QELHOST_BINARY);
    // What the browser leaves behind (its crash handler, a host) is handed to
    // this process instead of init, so that the test can end and reap it.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
  }

  void TearDown() override {
    stopBrowser();
    if (HasFailure() && !work_.empty()) {
      std::string log = readText(work_ / "browser.log");
      if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
      std::cerr << "---- browser and host log ----\n" << log << "\n---- end of log ----\n";
    }
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + (work_ / "home").string(),
        "XDG_CONFIG_HOME=" + (work_ / "config").string(),
        "XDG_CACHE_HOME=" + (work_ / "cache").string(),
    };
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }

  // Chromium's profile is XDG_CONFIG_HOME/chromium, so the per-user manifest
  // lands in <user-data-dir>/NativeMessagingHosts, where this browser looks.
  fs::path userDataDir() const { return work_ / "config/chromium"; }

  // Registers `host` (the real qelhost unless a test names another build) for one extension id.
  void registerHost(const std::string& extensionId, const fs::path& host = QELHOST_BINARY) {
    host_ = fs::canonical(host);
    fs::path log = work_ / "install.log";
    pid_t pid = spawn({QELHOST_INSTALL_BINARY, "install", "--browser", "chromium", "--extension-id", extensionId,
                       "--host", host_.string()},
                      environment(), log);
    ASSERT_GT(pid, 0);
    int status = waitChild(pid, kProcessEndLimit);
    if (status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
    ASSERT_TRUE(fs::exists(userDataDir() / "NativeMessagingHosts/com.quelmoor.qelhost.json")) << readText(log);
  }

  // Starts the browser and waits for the extension's first report.
  Json::Value startBrowser() {
    std::vector<std::string> argv{kChromium,
                                  "--headless=new",
                                  "--no-sandbox",  // the tests run as root; a user's browser keeps its sandbox
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--password-store=basic",
                                  "--enable-logging=stderr",
                                  "--user-data-dir=" + userDataDir().string(),
                                  "--load-extension=" + (work_ / "extension").string(),
                                  "--disable-extensions-except=" + (work_ / "extension").string(),
                                  "about:blank"};
    browser_ = spawn(argv, environment(), work_ / "browser.log");
    Json::Value hello;
    if (!server_.nextReport(&hello, kFirstReportLimit)) ADD_FAILURE() << "the extension never reported";
    return hello;
  }

  // Hands the extension its next step and returns what came of it.
  Json::Value step(const Json::Value& s) {
    server_.answer(s);
    Json::Value report;
    if (!server_.nextReport(&report, kStepLimit)) ADD_FAILURE() << "no report after the step " << jsonText(s);
    return report;
  }
  // Sends a request on the port; with `awaiting` (a callback name, or true for any
  // message) the outcome is the first host message under it.
  Json::Value post(const Json::Value& message, const Json::Value& awaiting = Json::Value()) {
    Json::Value s = op("post");
    s["message"] = message;
    if (!awaiting.isNull()) s["await"] = awaiting;
    s["timeoutMs"] = 30000;
    return step(s);
  }
  // The next host message under `callback` that no step has taken yet, such as a vote.
  Json::Value take(const Json::Value& callback) {
    Json::Value s = op("take");
    s["callback"] = callback;
    s["timeoutMs"] = 30000;
    return step(s);
  }

  // The hosts that the browser runs now.
  std::vector<HostProcess> runningHosts() {
    std::vector<HostProcess> hosts;
    for (const auto& h : descendantsRunning(browser_, host_))
      if (!hasEnded(h)) hosts.push_back(h);
    return hosts;
  }

  bool waitUntilEnded(const HostProcess& p) {
    auto until = Clock::now() + kProcessEndLimit;
    while (!hasEnded(p)) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void stopBrowser() {
    if (browser_ <= 0) return;
    server_.answer(op("done"));
    ::kill(browser_, SIGTERM);
    if (waitChild(browser_, kProcessEndLimit) == -1) {
      ::kill(browser_, SIGKILL);
      ::waitpid(browser_, nullptr, 0);
    }
    browser_ = -1;
    // Whatever outlived the browser is now a child of this process: end each by its id.
    for (int round = 0; round < 50; ++round) {
      std::vector<pid_t> left = childrenOf(::getpid());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      for (pid_t pid : left) waitChild(pid, kProcessEndLimit);
    }
  }

  std::string browserLog() const { return readText(work_ / "browser.log"); }

  StepServer server_;
  std::vector<std::string> extraEnvironment_;  // for the browser and the hosts it starts
  fs::path work_;
  fs::path host_;
  pid_t browser_ = -1;
};

TEST_F(RealBrowser, ExtensionTalksToTheHostThatInstallRegistered) {
  registerHost(kExtensionId);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  EXPECT_EQ(kExtensionId, hello["id"].asString()) << "the key in the manifest fixes the id";

  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);

  // The version reply, exactly.
  r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value version(Json::objectValue);
  version["callback"] = "onVersion";
  version["results"] = kVersion;
  EXPECT_EQ(version, r["message"]) << jsonText(r);

  // One host for the port, started with the extension's origin.
  std::vector<HostProcess> hosts = runningHosts();
  ASSERT_EQ(1u, hosts.size()) << "hosts running under the browser";
  HostProcess host = hosts[0];
  std::vector<std::string> args = commandLine(host.pid);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::string("chrome-extension://") + kExtensionId + "/", args[1]);

  // "scan": a reply envelope under its callback; what it holds depends on the receivers present.
  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan = r["message"];
  ASSERT_TRUE(scan.isObject()) << jsonText(scan);
  EXPECT_EQ((std::vector<std::string>{"callback", "results"}), scan.getMemberNames()) << jsonText(scan);
  EXPECT_EQ("onScan", scan["callback"].asString());

  // The same host answers again: the port keeps one process for its life. Replies
  // that come while the extension waits for none are kept for it, as votes will be.
  r = post(request("isVersionVorlenSupported", "again"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = take("again");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
  EXPECT_FALSE(hasEnded(host));
  EXPECT_EQ(1u, runningHosts().size());

  // Votes of the simulated PELM RF base: VotesOfTheSimulatedBaseReachTheExtension, with
  // the host's test build. A graded "processImage" belongs here once it has landed.

  // Closing the port ends the host: the browser closes its input, and the host
  // leaves by itself (its stderr, which is the browser's, says it saw the end).
  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(waitUntilEnded(host)) << "host " << host.pid << " still runs after the extension disconnected";
  EXPECT_NE(std::string::npos, browserLog().find("DETECTED broken pipe. Cleaning up"));

  // A one-shot request starts a host of its own for one reply.
  Json::Value once = op("sendNative");
  once["message"] = request("isVersionVorlenSupported", "onOnce");
  r = step(once);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
}

// The host's test build, registered as the host, with a simulated PELM RF base
// plugged into the bench inside it: votes reach the extension under the
// callback of "start", each as the host sent it.
TEST_F(RealBrowser, VotesOfTheSimulatedBaseReachTheExtension) {
  devbench::BenchControl bench;
  ASSERT_TRUE(bench.listening());
  extraEnvironment_.push_back(bench.environmentEntry());
  registerHost(kExtensionId, QELHOST_DEVBENCH_BINARY);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);
  ASSERT_TRUE(bench.acceptHost(kStepLimit)) << "the bench in the host never connected";
  ASSERT_EQ("ok", bench.command("attach"));
  const std::pair<const char*, int> keypads[] = {{"00abcd", 1}, {"def012", 2}, {"0a0b0c", 3}};
  for (const auto& k : keypads) ASSERT_EQ("ok", bench.command(std::string("keypad ") + k.first + " " + std::to_string(k.second)));

  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan;
  ASSERT_TRUE(parseJson(R"({"callback":"onScan","results":{"receivers":[{"receiver":"0"},{"type":"QEL RF"}],)"
                        R"("status":"connected"}})",
                        &scan));
  EXPECT_EQ(scan, r["message"]) << jsonText(r);

  r = post(request("start", "onVote"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  // Requests are handled in order: once this one is answered, "start" has been.
  r = post(request("isVersionVorlenSupported", "started"), "started");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);

  const char* answers = "ABCDERL";
  for (int i = 0; i < 9; ++i) {
    const auto& k = keypads[i % 3];
    ASSERT_EQ("ok 1", bench.command(std::string("press ") + k.first + " " + static_cast<char>('1' + i % 7)));
  }
  for (int i = 0; i < 9; ++i) {
    const auto& k = keypads[i % 3];
    Json::Value vote(Json::objectValue);
    vote["charge"] = "3";
    vote["joined"] = "1";
    vote["keyid"] = std::string(1, answers[i % 7]);
    vote["padid"] = std::to_string(k.second);
    vote["rev"] = "1.4";
    vote["serialnum"] = k.first;
    Json::Value expected(Json::objectValue);
    expected["callback"] = "onVote";
    expected["results"].append(vote);
    r = take("onVote");
    ASSERT_EQ("message", r["event"].asString()) << "vote " << i << ": " << jsonText(r);
    EXPECT_EQ(expected, r["message"]) << "vote " << i;
  }

  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(bench.waitForPackets(0x04, 1, kProcessEndLimit)) << "the base was not told to disconnect";
  EXPECT_TRUE(bench.waitForHangUp(kProcessEndLimit)) << "the host did not end";
}

// The same with a simulated RF Gen3 receiver beside the PELM base: the scan
// takes the Gen3 receiver and its votes reach the extension.
TEST_F(RealBrowser, VotesOfTheSimulatedGen3ReceiverReachTheExtension) {
  devbench::BenchControl bench;
  ASSERT_TRUE(bench.listening());
  extraEnvironment_.push_back(bench.environmentEntry());
  registerHost(kExtensionId, QELHOST_DEVBENCH_BINARY);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);
  ASSERT_TRUE(bench.acceptHost(kStepLimit)) << "the bench in the host never connected";
  ASSERT_EQ("ok", bench.command("attach"));
  ASSERT_EQ("ok", bench.command("gen3 attach"));

  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan;
  ASSERT_TRUE(parseJson(R"({"callback":"onScan","results":{"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}],)"
                        R"("status":"connected"}})",
                        &scan));
  EXPECT_EQ(scan, r["message"]) << jsonText(r);

  r = post(request("start", "onVote"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = post(request("isVersionVorlenSupported", "started"), "started");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);

  struct Press {
    const char* serial;
    int pad;
    const char* key;
    int charge;
  } presses[] = {{"0a1b2c", 298, "A", 3}, {"ffffff", 4095, "B", 0}, {"000102", 7, "C", 2}};
  for (const Press& p : presses) {
    ASSERT_EQ("ok 1", bench.command(std::string("gen3 press ") + p.serial + " " + std::to_string(p.pad) + " " + p.key +
                                    " " + std::to_string(p.charge)));
  }
  for (const Press& p : presses) {
    Json::Value vote(Json::objectValue);
    vote["charge"] = std::to_string(p.charge * 64);
    vote["joined"] = "0";
    vote["keyid"] = p.key;
    vote["padid"] = std::to_string(p.pad);
    vote["rev"] = "0.0";
    vote["serialnum"] = p.serial;
    Json::Value expected(Json::objectValue);
    expected["callback"] = "onVote";
    expected["results"].append(vote);
    r = take("onVote");
    ASSERT_EQ("message", r["event"].asString()) << p.serial << ": " << jsonText(r);
    EXPECT_EQ(expected, r["message"]) << p.serial;
  }

  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(bench.waitForHangUp(kProcessEndLimit)) << "the host did not end";
  std::vector<devbench::BenchControl::Packet> packets = bench.packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(0x10, packets.back().directive) << "the receiver was told to stop accepting votes";
}

// What the extension is told when the browser will not start the host for it,
// or the host does not stay.
struct Refusal {
  const char* name;
  const char* registeredId;  // null: no manifest at all
  HostKind host;
  const char* error;
};

const Refusal kRefusals[] = {
    {"OtherExtensionRegistered", kOtherExtensionId, HostKind::Real,
     "Access to the specified native messaging host is forbidden."},
    {"NothingRegistered", nullptr, HostKind::Real, "Specified native messaging host not found."},
    {"HostBinaryMissing", kExtensionId, HostKind::Missing, "Specified native messaging host not found."},
    {"HostExitsAtOnce", kExtensionId, HostKind::ExitsAtOnce, "Native host has exited."},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RealBrowserRefusal : public RealBrowser, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealBrowserRefusal, ExtensionIsToldAndNoHostRuns) {
  if (GetParam().registeredId) {
    fs::path host = standInHost(work_, GetParam().host);
    registerHost(GetParam().registeredId, host);
    if (GetParam().host == HostKind::Missing) fs::remove(host);
  }
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  ASSERT_EQ("connected", step(op("connect"))["event"].asString());
  Json::Value r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
  EXPECT_EQ("disconnected", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(GetParam().error, r["error"].asString()) << jsonText(r);
  EXPECT_TRUE(runningHosts().empty());
}

INSTANTIATE_TEST_SUITE_P(Access, RealBrowserRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
