// The fixture of the real-browser tests: a work folder that holds everything
// the browser and the host write (its HOME, XDG folders, TMPDIR, the
// browser's profile), the test extension in it, the manifest written by the
// real qelhost-install, the browser started headless, and the extension's
// steps. Each browser says how it is started and where it looks.
#pragma once

#include "tests/browser/browser_support.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>

#include <iostream>
#include <string>
#include <vector>

namespace qelbrowser {

inline constexpr const char* kVersion = "QELExtension-WIN-1.3.1.0000";

// What the extension is told when the browser will not start the host for it,
// or the host does not stay.
struct Refusal {
  const char* name;
  const char* registeredId;  // null: no manifest at all
  HostKind host;
  const char* error;
};

inline void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class BrowserTest : public ::testing::Test {
 protected:
  // The browser's program, and its name for qelhost-install --browser.
  virtual fs::path browserProgram() const = 0;
  virtual const char* installName() const = 0;
  // Where this browser looks for the per-user manifest.
  virtual fs::path manifestPath() const = 0;
  virtual std::vector<std::string> browserArguments() const = 0;
  // Called once the work folder and the extension are in place.
  virtual void prepareProfile() {}

  void SetUp() override {
    if (::access(browserProgram().c_str(), X_OK) != 0) {
      const char* need = std::getenv("QELHOST_BROWSER_TEST");
      if (need && std::string(need) == "required")
        FAIL() << browserProgram() << " is missing: bash tools/install-deps.sh browser";
      GTEST_SKIP() << browserProgram() << " is not installed (bash tools/install-deps.sh browser)";
    }
    ASSERT_GT(server_.port(), 0) << "no loopback port";
    char tmpl[] = "/tmp/qelhost-browser-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    for (const char* d : {"home", "config", "cache", "data", "tmp", "extension"}) fs::create_directory(work_ / d);
    for (const auto& e : fs::directory_iterator(QELHOST_TEST_EXTENSION_DIR))
      fs::copy_file(e.path(), work_ / "extension" / e.path().filename());
    std::ofstream(work_ / "extension/config.json") << "{\"port\": " << server_.port() << "}\n";
    prepareProfile();
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      const fs::path home = pw->pw_dir;
      for (const fs::path& p : {home / ".mozilla", home / ".config/chromium", home / ".cache/mozilla",
                                home / ".cache/chromium", home / ".local/share/Quelmoor"})
        if (!fs::exists(p)) absentOutside_.push_back(p);
    }
    host_ = fs::canonical(QELHOST_BINARY);
    // What the browser leaves behind (its crash handler, a host) is handed to
    // this process instead of init, so that the test can end and reap it.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
  }

  void TearDown() override {
    stopBrowser();
    // The real user's folders: nothing of the browser's or the host's lands there.
    for (const auto& p : absentOutside_) EXPECT_FALSE(fs::exists(p)) << p << " was written outside the test's folders";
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
        "XDG_DATA_HOME=" + (work_ / "data").string(),
        "TMPDIR=" + (work_ / "tmp").string(),
    };
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }

  // Registers `host` (the real qelhost unless a test names another build) for one extension id.
  void registerHost(const std::string& extensionId, const fs::path& host = QELHOST_BINARY) {
    host_ = fs::canonical(host);
    fs::path log = work_ / "install.log";
    pid_t pid = spawn({QELHOST_INSTALL_BINARY, "install", "--browser", installName(), "--extension-id", extensionId,
                       "--host", host_.string()},
                      environment(), log);
    ASSERT_GT(pid, 0);
    int status = waitChild(pid, kProcessEndLimit);
    if (status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
    ASSERT_TRUE(fs::exists(manifestPath())) << readText(log);
  }

  // Starts the browser and waits for the extension's first report.
  Json::Value startBrowser() {
    std::vector<std::string> argv{browserProgram().string()};
    for (auto& a : browserArguments()) argv.push_back(a);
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

  // A session as a user's extension has it, for either browser: the version
  // reply exactly, one host started with `arguments`, a scan envelope, the
  // channel on the standard streams alone, the host ending when the extension
  // disconnects (and saying so, where its standard error reaches the log),
  // and a one-shot request.
  void expectSession(const std::string& extensionId, const std::vector<std::string>& arguments,
                     bool hostErrorInLog) {
    Json::Value hello = startBrowser();
    ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
    EXPECT_EQ(extensionId, hello["id"].asString()) << "the extension's manifest fixes its id";

    Json::Value r = step(op("connect"));
    ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);

    // The version reply, exactly.
    r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
    ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
    Json::Value version(Json::objectValue);
    version["callback"] = "onVersion";
    version["results"] = kVersion;
    EXPECT_EQ(version, r["message"]) << jsonText(r);

    // One host for the port, started with the browser's arguments.
    std::vector<HostProcess> hosts = runningHosts();
    ASSERT_EQ(1u, hosts.size()) << "hosts running under the browser";
    HostProcess host = hosts[0];
    std::vector<std::string> args = commandLine(host.pid);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(arguments, std::vector<std::string>(args.begin() + 1, args.end()));

    // "scan": a reply envelope under its callback; what it holds depends on the receivers present.
    r = post(request("scan", "onScan"), "onScan");
    ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
    Json::Value scan = r["message"];
    ASSERT_TRUE(scan.isObject()) << jsonText(scan);
    EXPECT_EQ((std::vector<std::string>{"callback", "results"}), scan.getMemberNames()) << jsonText(scan);
    EXPECT_EQ("onScan", scan["callback"].asString());

    // The channel is the host's standard input and output, and nothing else.
    std::vector<std::string> channel = channelProblems(host.pid, browser_);
    EXPECT_TRUE(channel.empty()) << channel.front();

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
    // leaves by itself.
    r = step(op("disconnect"));
    ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
    EXPECT_TRUE(waitUntilEnded(host)) << "host " << host.pid << " still runs after the extension disconnected";
    if (hostErrorInLog) {
      EXPECT_NE(std::string::npos, browserLog().find("DETECTED broken pipe. Cleaning up"));
    }

    // A one-shot request starts a host of its own for one reply.
    Json::Value once = op("sendNative");
    once["message"] = request("isVersionVorlenSupported", "onOnce");
    r = step(once);
    ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
    EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
  }

  // The refusal cases of either browser: the extension is told, in the
  // browser's own words (which the README quotes), and no host runs.
  void expectRefusal(const Refusal& refusal) {
    if (refusal.registeredId) {
      fs::path host = standInHost(work_, refusal.host);
      registerHost(refusal.registeredId, host);
      if (refusal.host == HostKind::Missing) fs::remove(host);
    }
    Json::Value hello = startBrowser();
    ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
    ASSERT_EQ("connected", step(op("connect"))["event"].asString());
    Json::Value r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
    EXPECT_EQ("disconnected", r["event"].asString()) << jsonText(r);
    EXPECT_EQ(refusal.error, r["error"].asString()) << jsonText(r);
    EXPECT_TRUE(runningHosts().empty());
    if (*refusal.error) {
      EXPECT_NE(std::string::npos, readText(QELHOST_SOURCE_DIR "/README.md").find('"' + std::string(refusal.error) + '"'))
          << "the README's troubleshooting does not quote this text";
    }
  }

  StepServer server_;
  std::vector<std::string> extraEnvironment_;  // for the browser and the hosts it starts
  fs::path work_;
  fs::path host_;
  pid_t browser_ = -1;
  std::vector<fs::path> absentOutside_;
};

}  // namespace qelbrowser
