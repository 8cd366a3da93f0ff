// A real Chromium, headless, with a fresh profile, loads the project's test
// extension; the browser finds qelhost through the manifest that
// qelhost-install wrote, and the extension talks to it as a user's extension
// does. The extension reports each outcome to a server of this test on
// 127.0.0.1 and gets its next step in the answer (see extension/background.js).
#include "tools/devbench/bench_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
// Chromium derives it from the "key" in extension/manifest.json: the first 32
// hex digits of the SHA-256 of the decoded key, with 0-9a-f written as a-p.
constexpr const char* kExtensionId = "ghmhihgabaogcjmodnpaegmpiphpobcd";
constexpr const char* kOtherExtensionId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kVersion = "QELExtension-WIN-1.3.1.0000";
// Limits for a loaded CI machine; a run takes a second or two.
constexpr auto kFirstReportLimit = std::chrono::seconds(90);
constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr auto kProcessEndLimit = std::chrono::seconds(20);

std::string jsonText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

bool parseJson(const std::string& text, Json::Value* v) {
  std::istringstream in(text);
  std::string errs;
  return Json::parseFromStream(Json::CharReaderBuilder(), in, v, &errs);
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the loopback server ------------------------------------------------------

class StepServer {
 public:
  StepServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~StepServer() {
    for (auto& c : conns_) ::close(c.fd);
    if (pending_ >= 0) ::close(pending_);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  int port() const { return port_; }

  // Waits for the extension's next report; false when none came in time.
  bool nextReport(Json::Value* report, Clock::duration limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The browser may open a connection and use another; serve whichever completes a request.
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if (!fds[i].revents) continue;
        Conn& c = conns_[i - 1];
        char buf[8192];
        ssize_t got = ::read(c.fd, buf, sizeof buf);
        if (got <= 0) {
          drop(i - 1);
          continue;
        }
        c.data.append(buf, static_cast<size_t>(got));
        std::string method, path, body;
        if (!complete(c.data, &method, &path, &body)) continue;
        if (method == "POST" && path == "/step") {
          pending_ = c.fd;
          conns_.erase(conns_.begin() + static_cast<long>(i - 1));
          if (parseJson(body, report)) return true;
          *report = Json::Value();
          (*report)["event"] = "unparsable report";
          (*report)["text"] = body;
          return true;
        }
        respond(c.fd, method == "OPTIONS" ? "204 No Content" : "404 Not Found", "");
        drop(i - 1);
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back({c, {}});
      }
    }
  }

  // Answers the last report with the extension's next step.
  void answer(const Json::Value& step) {
    if (pending_ < 0) return;
    respond(pending_, "200 OK", jsonText(step));
    ::close(pending_);
    pending_ = -1;
  }

 private:
  struct Conn {
    int fd;
    std::string data;
  };

  void drop(size_t i) {
    ::close(conns_[i].fd);
    conns_.erase(conns_.begin() + static_cast<long>(i));
  }

  static bool complete(const std::string& data, std::string* method, std::string* path, std::string* body) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = data.substr(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    size_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (data.size() < end + 4 + length) return false;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    *method = head.substr(0, sp1);
    *path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    *body = data.substr(end + 4, length);
    return true;
  }

  static void respond(int fd, const std::string& status, const std::string& body) {
    std::string r = "HTTP/1.1 " + status +
                    "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = ::send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  int pending_ = -1;
  std::vector<Conn> conns_;
};

// ---- processes -----------------------------------------------------------------

struct ProcInfo {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;
};

bool procInfo(pid_t pid, ProcInfo* info) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  rest >> info->state >> info->ppid;
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  rest >> info->start;  // field 22
  return static_cast<bool>(rest);
}

struct HostProcess {
  pid_t pid;
  unsigned long long start;
};

// The processes below `ancestor` that run the program `exe`.
std::vector<HostProcess> descendantsRunning(pid_t ancestor, const fs::path& exe) {
  std::map<pid_t, ProcInfo> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcInfo info;
    if (procInfo(std::stoi(name), &info)) all[std::stoi(name)] = info;
  }
  std::vector<HostProcess> found;
  for (const auto& [pid, info] : all) {
    bool below = false;
    for (pid_t p = info.ppid; p > 1 && !below; p = all.count(p) ? all[p].ppid : 0) below = p == ancestor;
    if (!below) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target == exe) found.push_back({pid, info.start});
  }
  return found;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcInfo info;
    if (procInfo(std::stoi(name), &info) && info.ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

bool hasEnded(const HostProcess& p) {
  ProcInfo info;
  return !procInfo(p.pid, &info) || info.state == 'Z' || info.start != p.start;
}

std::vector<std::string> commandLine(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char ch : raw) {
    if (ch == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return args;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with exactly env, its output to log.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  std::vector<char*> a = cStrings(argv), e = cStrings(env);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int devnull = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(devnull, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::execve(a[0], a.data(), e.data());
  _exit(127);
}

// Waits for a child of this process; its wait status, or -1 when it did not end in time.
int waitChild(pid_t pid, Clock::duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || Clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- the fixture ----------------------------------------------------------------

Json::Value op(const char* name) {
  Json::Value v(Json::objectValue);
  v["op"] = name;
  return v;
}

Json::Value request(const char* message, const char* callback) {
  Json::Value v(Json::objectValue);
  v["message"] = message;
  if (callback) v["callback"] = callback;
  return v;
}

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
  // the host's test build; a graded photo: SheetPhotoIsGradedAsItsTruthHasIt.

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

// A photo of an answer sheet, read by the extension into a data URL and
// sent as "processImage": graded as its ground truth has it, once.
TEST_F(RealBrowser, SheetPhotoIsGradedAsItsTruthHasIt) {
  const std::string sheets = QELHOST_SHEET_DATA_DIR;
  fs::copy_file(sheets + "/type15-upside-down.png", work_ / "extension/sheet.png");
  Json::Value truth;
  {
    Json::CharReaderBuilder b;
    std::string errors;
    std::ifstream in(sheets + "/type15-upside-down.json");
    ASSERT_TRUE(Json::parseFromStream(b, in, &truth, &errors)) << errors;
  }
  registerHost(kExtensionId);
  ASSERT_EQ("hello", startBrowser()["event"].asString());
  ASSERT_EQ("connected", step(op("connect"))["event"].asString());

  Json::Value s = op("postPhoto");
  s["photo"] = "sheet.png";
  s["message"] = request("processImage", "onSheet");
  s["message"]["qrdata"] = "from the camera";
  s["message"]["rotation"] = 0;
  s["await"] = "onSheet";
  s["timeoutMs"] = 60000;
  Json::Value r = step(s);
  ASSERT_EQ("message", r["event"].asString()) << jsonText(r);
  const Json::Value& results = r["message"]["results"];
  ASSERT_EQ(truth["questions"].size() + 1, results.size()) << jsonText(r);
  EXPECT_EQ(truth["StudentID"].asString(), results[0]["StudentID"].asString());
  EXPECT_EQ("15", results[0]["type"].asString());
  for (Json::ArrayIndex q = 0; q < truth["questions"].size(); ++q) {
    EXPECT_EQ(truth["questions"][q]["answer"].asString(), results[q + 1]["answer"].asString()) << "question " << q + 1;
  }

  // The same sheet again is not answered; the next request is.
  s["message"]["callback"] = "repeat";
  s["await"] = "repeat";
  s["timeoutMs"] = 3000;
  r = step(s);
  EXPECT_EQ("timeout", r["event"].asString()) << jsonText(r);
  r = post(request("isVersionVorlenSupported", "after"), "after");
  EXPECT_EQ("message", r["event"].asString()) << jsonText(r);
  // Kept in the user's data folder, which is the test's home here.
  EXPECT_TRUE(fs::exists(work_ / "home/.local/share/Quelmoor/BubbleSheet Scans"));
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

// What the extension is told when the browser will not start the host for it.
struct Refusal {
  const char* name;
  const char* registeredId;  // null: no manifest at all
  const char* error;
};

const Refusal kRefusals[] = {
    {"OtherExtensionRegistered", kOtherExtensionId, "Access to the specified native messaging host is forbidden."},
    {"NothingRegistered", nullptr, "Specified native messaging host not found."},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RealBrowserRefusal : public RealBrowser, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealBrowserRefusal, ExtensionIsToldAndNoHostRuns) {
  if (GetParam().registeredId) registerHost(GetParam().registeredId);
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
