// What the real-browser tests share: a loopback server that the test
// extension reports to and takes its steps from, and the processes the
// browser starts (see extension/background.js).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qelbrowser {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Limits for a loaded CI machine; a run takes a second or two.
inline constexpr auto kFirstReportLimit = std::chrono::seconds(90);
inline constexpr auto kStepLimit = std::chrono::seconds(60);
inline constexpr auto kProcessEndLimit = std::chrono::seconds(20);

inline std::string jsonText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

inline bool parseJson(const std::string& text, Json::Value* v) {
  std::istringstream in(text);
  std::string errs;
  return Json::parseFromStream(Json::CharReaderBuilder(), in, v, &errs);
}

inline std::string readText(const fs::path& p) {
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

inline bool procInfo(pid_t pid, ProcInfo* info) {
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
inline std::vector<HostProcess> descendantsRunning(pid_t ancestor, const fs::path& exe) {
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

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcInfo info;
    if (procInfo(std::stoi(name), &info) && info.ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

inline bool hasEnded(const HostProcess& p) {
  ProcInfo info;
  return !procInfo(p.pid, &info) || info.state == 'Z' || info.start != p.start;
}

inline std::vector<std::string> commandLine(pid_t pid) {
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

inline std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with exactly env, its output to log.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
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
inline int waitChild(pid_t pid, Clock::duration limit) {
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

inline Json::Value op(const char* name) {
  Json::Value v(Json::objectValue);
  v["op"] = name;
  return v;
}

inline Json::Value request(const char* message, const char* callback) {
  Json::Value v(Json::objectValue);
  v["message"] = message;
  if (callback) v["callback"] = callback;
  return v;
}


// A process's descriptors: number -> what it refers to ("pipe:[N]", a path...).
inline std::map<std::string, std::string> descriptorsOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    out[e.path().filename().string()] = fs::read_symlink(e.path(), linkError).string();
  }
  return out;
}

// What is wrong with a host's descriptors for a channel that only the
// standard streams the browser gave it carry: standard input is a pipe, and
// the host holds no socket and no pipe that the browser does not hold too (a
// pipe of its own would be a second channel). The host keeps its standard
// output's pipe under another number and points descriptor 1 at standard
// error, so that nothing stray reaches a frame. Empty when all is well.
inline std::vector<std::string> channelProblems(pid_t host, pid_t browser) {
  std::set<std::string> browserPipes;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (pid == host) continue;
    bool inBrowser = pid == browser;
    ProcInfo info;
    for (pid_t p = pid; !inBrowser && p > 1 && procInfo(p, &info); p = info.ppid) inBrowser = info.ppid == browser;
    if (!inBrowser) continue;
    for (const auto& [fd, target] : descriptorsOf(pid))
      if (target.rfind("pipe:", 0) == 0) browserPipes.insert(target);
  }
  std::vector<std::string> wrong;
  const auto fds = descriptorsOf(host);
  if (fds.empty()) wrong.push_back("cannot list the descriptors of " + std::to_string(host));
  for (const auto& [fd, target] : fds) {
    if (fd == "0" && target.rfind("pipe:", 0) != 0) wrong.push_back("standard input is " + target);
    if (target.rfind("socket:", 0) == 0) wrong.push_back("descriptor " + fd + " is a socket");
    if (target.rfind("pipe:", 0) == 0 && !browserPipes.count(target))
      wrong.push_back("descriptor " + fd + " is a pipe of the host's own: " + target);
  }
  return wrong;
}

// The host a refusal case registers: the real one, one that is gone by the
// time the browser starts it, or one that takes the request and ends without
// an answer (it reads the whole frame first, so that the browser sees the end
// of its output, not a failed write).
enum class HostKind { Real, Missing, EndsWithoutAnswer };

// Its path; a stand-in is made in work (the caller removes a missing one once
// it is registered, since the installer only registers a host that is there).
inline fs::path standInHost(const fs::path& work, HostKind kind, const fs::path& real = QELHOST_BINARY) {
  if (kind == HostKind::Real) return real;
  fs::path p = work / (kind == HostKind::Missing ? "gone-qelhost" : "brief-qelhost");
  std::ofstream(p) << "#!/bin/sh\n"
                      "n=$(dd bs=1 count=4 2>/dev/null | od -An -tu4 | tr -d ' ')\n"
                      "dd bs=1 count=\"$n\" >/dev/null 2>&1\n"
                      "exit 0\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return p;
}

}  // namespace qelbrowser
