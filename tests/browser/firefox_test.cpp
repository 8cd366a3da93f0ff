// A real Firefox (Debian's ESR), headless, with a fresh profile of its own,
// runs the project's test extension; Firefox finds qelhost through the
// manifest that qelhost-install wrote, and the extension talks to it as a
// user's extension does, with the steps of the Chromium test.
//
// The extension has a fixed add-on id and lies in the test's profile, found
// through a proxy file that names its folder; the ESR build honours
// "signatures not required". Everything the browser and the host write goes
// to the test's folder: its HOME, XDG folders, TMPDIR and profile.
#include "tests/browser/browser_support.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace qelbrowser;

constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* kExtensionId = "qelhost-test@quelmoor.example";
constexpr const char* kOtherExtensionId = "another-quiz@quelmoor.example";
constexpr const char* kVersion = "QELExtension-WIN-1.3.1.0000";

// A fresh profile: no first-run pages, no updates or reports, and the test
// extension enabled though it is unsigned and was not installed by the user.
constexpr const char* kPreferences = R"(user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
user_pref("extensions.startupScanScopes", 15);
user_pref("extensions.update.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
)";

// Paths of the real user's that a browser would write to if the test's
// surroundings leaked; none may appear while the test runs.
std::vector<fs::path> outsidePaths() {
  std::vector<fs::path> paths;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    fs::path home = pw->pw_dir;
    paths = {home / ".mozilla", home / ".cache/mozilla", home / ".local/share/Quelmoor"};
  }
  return paths;
}

class RealFirefox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kFirefox, X_OK) != 0) {
      const char* need = std::getenv("QELHOST_BROWSER_TEST");
      if (need && std::string(need) == "required") FAIL() << kFirefox << " is missing: bash tools/install-deps.sh browser";
      GTEST_SKIP() << kFirefox << " is not installed (bash tools/install-deps.sh browser)";
    }
    ASSERT_GT(server_.port(), 0) << "no loopback port";
    char tmpl[] = "/tmp/qelhost-firefox-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    for (const char* d : {"home", "config", "cache", "data", "tmp", "profile/extensions", "extension"})
      fs::create_directories(work_ / d);
    for (const auto& e : fs::directory_iterator(QELHOST_TEST_EXTENSION_DIR))
      if (e.path().filename() != "manifest.json") fs::copy_file(e.path(), work_ / "extension" / e.path().filename());
    fs::copy_file(QELHOST_FIREFOX_EXTENSION_DIR "/manifest.json", work_ / "extension/manifest.json");
    std::ofstream(work_ / "extension/config.json") << "{\"port\": " << server_.port() << "}\n";
    // A proxy file: named by the add-on id, holding the folder of the unpacked extension.
    std::ofstream(work_ / "profile/extensions" / kExtensionId) << (work_ / "extension").string();
    std::ofstream(work_ / "profile/user.js") << kPreferences;
    for (const auto& p : outsidePaths())
      if (!fs::exists(p)) absentOutside_.push_back(p);
    host_ = fs::canonical(QELHOST_BINARY);
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
  }

  void TearDown() override {
    stopBrowser();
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
        "MOZ_CRASHREPORTER_DISABLE=1",
    };
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
  }

  fs::path manifestPath() const { return work_ / "home/.mozilla/native-messaging-hosts/com.quelmoor.qelhost.json"; }

  void registerHost(const std::string& extensionId, const fs::path& host = QELHOST_BINARY) {
    host_ = fs::absolute(host);
    fs::path log = work_ / "install.log";
    pid_t pid = spawn({QELHOST_INSTALL_BINARY, "install", "--browser", "firefox", "--extension-id", extensionId,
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

  Json::Value startBrowser() {
    std::vector<std::string> argv{kFirefox, "--headless", "--no-remote", "--profile", (work_ / "profile").string(),
                                  "about:blank"};
    browser_ = spawn(argv, environment(), work_ / "browser.log");
    Json::Value hello;
    if (!server_.nextReport(&hello, kFirstReportLimit)) ADD_FAILURE() << "the extension never reported";
    return hello;
  }

  Json::Value step(const Json::Value& s) {
    server_.answer(s);
    Json::Value report;
    if (!server_.nextReport(&report, kStepLimit)) ADD_FAILURE() << "no report after the step " << jsonText(s);
    return report;
  }
  Json::Value post(const Json::Value& message, const Json::Value& awaiting = Json::Value()) {
    Json::Value s = op("post");
    s["message"] = message;
    if (!awaiting.isNull()) s["await"] = awaiting;
    s["timeoutMs"] = 30000;
    return step(s);
  }
  Json::Value take(const Json::Value& callback) {
    Json::Value s = op("take");
    s["callback"] = callback;
    s["timeoutMs"] = 30000;
    return step(s);
  }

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
    for (int round = 0; round < 50; ++round) {
      std::vector<pid_t> left = childrenOf(::getpid());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      for (pid_t pid : left) waitChild(pid, kProcessEndLimit);
    }
  }

  StepServer server_;
  fs::path work_;
  fs::path host_;
  pid_t browser_ = -1;
  std::vector<fs::path> absentOutside_;
};

TEST_F(RealFirefox, ExtensionTalksToTheHostThatInstallRegistered) {
  registerHost(kExtensionId);
  Json::Value hello = startBrowser();
  ASSERT_EQ("hello", hello["event"].asString()) << jsonText(hello);
  EXPECT_EQ(kExtensionId, hello["id"].asString()) << "the manifest fixes the add-on id";

  Json::Value r = step(op("connect"));
  ASSERT_EQ("connected", r["event"].asString()) << jsonText(r);

  // The version reply, exactly.
  r = post(request("isVersionVorlenSupported", "onVersion"), "onVersion");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value version(Json::objectValue);
  version["callback"] = "onVersion";
  version["results"] = kVersion;
  EXPECT_EQ(version, r["message"]) << jsonText(r);

  // One host, started with the manifest's path and the add-on id.
  std::vector<HostProcess> hosts = runningHosts();
  ASSERT_EQ(1u, hosts.size()) << "hosts running under the browser";
  HostProcess host = hosts[0];
  std::vector<std::string> args = commandLine(host.pid);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(manifestPath().string(), args[1]);
  EXPECT_EQ(kExtensionId, args[2]);

  // "scan": a reply envelope under its callback.
  r = post(request("scan", "onScan"), "onScan");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  Json::Value scan = r["message"];
  ASSERT_TRUE(scan.isObject()) << jsonText(scan);
  EXPECT_EQ((std::vector<std::string>{"callback", "results"}), scan.getMemberNames()) << jsonText(scan);
  EXPECT_EQ("onScan", scan["callback"].asString());

  // The channel is the host's standard input and output, and nothing else.
  std::vector<std::string> channel = channelProblems(host.pid, browser_);
  EXPECT_TRUE(channel.empty()) << channel.front();

  r = post(request("isVersionVorlenSupported", "again"));
  ASSERT_EQ("posted", r["event"].asString()) << jsonText(r);
  r = take("again");
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
  EXPECT_FALSE(hasEnded(host));

  // Disconnecting ends the host: Firefox closes its input. (Firefox shows the
  // host's standard error in its Browser Console only, so the host's own
  // word that it saw the end is not in this log.)
  r = step(op("disconnect"));
  ASSERT_EQ("disconnected-by-extension", r["event"].asString()) << jsonText(r);
  EXPECT_TRUE(waitUntilEnded(host)) << "host " << host.pid << " still runs after the extension disconnected";

  // A one-shot request starts a host of its own for one reply.
  Json::Value once = op("sendNative");
  once["message"] = request("isVersionVorlenSupported", "onOnce");
  r = step(once);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  EXPECT_EQ(kVersion, r["message"]["results"].asString()) << jsonText(r);
}

struct Refusal {
  const char* name;
  const char* registeredId;  // null: no manifest at all
  HostKind host;
  const char* error;
};

const Refusal kRefusals[] = {
    {"OtherExtensionRegistered", kOtherExtensionId, HostKind::Real, "No such native application com.quelmoor.qelhost"},
    {"NothingRegistered", nullptr, HostKind::Real, "No such native application com.quelmoor.qelhost"},
    {"HostBinaryMissing", kExtensionId, HostKind::Missing, "An unexpected error occurred"},
    {"HostExitsAtOnce", kExtensionId, HostKind::ExitsAtOnce, ""},  // the port just closes
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RealFirefoxRefusal : public RealFirefox, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealFirefoxRefusal, ExtensionIsToldAndNoHostRuns) {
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
  if (*GetParam().error) {
    EXPECT_NE(std::string::npos, readText(QELHOST_SOURCE_DIR "/README.md").find('"' + std::string(GetParam().error) + '"'))
        << "the README's troubleshooting does not quote this text";
  }
}

INSTANTIATE_TEST_SUITE_P(Access, RealFirefoxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
