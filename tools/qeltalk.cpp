// Talks to a native-messaging host as a browser does: starts it with pipes
// on its standard input and output, sends the requests one by one as frames,
// prints every frame it gets back, then closes the host's input and reports
// how the host ended.
//
//   qeltalk [--bench COMMAND]... HOST REQUEST...
//
// A REQUEST of the form photo:FILE.png sends that photo as the extension
// does, a "processImage" request with the photo as a PNG data URL; a graded
// sheet's reply is printed as its student, sheet type and answers.
// After each request qeltalk waits for the host to have handled it (a version
// request of its own behind it, whose reply is not printed), however long the
// request takes: a scan may try serial ports for 4 s each.
//
// With the host's test build (qelhost-devbench) as HOST, the device bench
// inside it is driven through its control channel (tools/devbench/bench_control.h):
// each --bench COMMAND is sent once the host has started ("attach" plugs in a
// simulated PELM RF base), and a REQUEST bench:COMMAND in between the others,
// "bench:press 00abcd 1" for a keypad press, whose vote qeltalk waits for.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>
#ifdef QELTALK_BENCH
#include "tools/devbench/bench_control.h"
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string frame(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

std::string base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The request the extension sends for a photo; empty when the file cannot be read.
std::string photoRequest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return R"({"message":"processImage","callback":"onSheet","qrdata":"photo","rotation":0,"imgdata":"data:image/png;base64,)" +
         base64(bytes.str()) + "\"}";
}

// A graded sheet's reply as the teacher reads it; empty for any other reply.
std::string sheetSummary(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errors) || !v.isObject() || !v["results"].isArray()) return {};
  const Json::Value& r = v["results"];
  if (r.empty() || !r[0].isObject() || !r[0].isMember("StudentID")) return {};
  std::string out = "   student " + r[0]["StudentID"].asString() + ", sheet type " + r[0]["type"].asString() + ", " +
                    std::to_string(r.size() - 1) + " questions:\n";
  std::string line;
  for (Json::ArrayIndex q = 1; q < r.size(); ++q) {
    char item[48];
    std::snprintf(item, sizeof item, "%3u %-5s", q, r[q]["answer"].asString().c_str());
    line += item;
    if (q % 10 == 0 || q + 1 == r.size()) {
      out += "  " + line + "\n";
      line.clear();
    }
  }
  return out;
}

// The host's frames as they arrive.
class Replies {
 public:
  explicit Replies(int fd) : fd_(fd) {}

  // The next frame's text, without its final line feed; false when none came
  // within the limit or the host's output ended.
  bool next(std::string* text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pending_.size() >= 4) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
        if (pending_.size() >= 4 + static_cast<size_t>(len)) {
          *text = pending_.substr(4, len);
          lastLength_ = len;
          pending_.erase(0, 4 + static_cast<size_t>(len));
          while (!text->empty() && text->back() == '\n') text->pop_back();
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || ended_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  uint32_t lastLength() const { return lastLength_; }
  size_t stray() const { return pending_.size(); }

 private:
  int fd_;
  std::string pending_;
  uint32_t lastLength_ = 0;
  bool ended_ = false;
};

void print(const std::string& text, uint32_t length) {
  const std::string sheet = text.size() > 300 ? sheetSummary(text) : std::string();
  if (!sheet.empty()) {
    std::printf("<- [%u bytes] a graded sheet\n%s", length, sheet.c_str());
  } else {
    std::printf("<- [%u bytes] %s\n", length, text.c_str());
  }
  std::fflush(stdout);
}

// Generous bounds: a slow machine, a scan over several real serial ports.
constexpr std::chrono::seconds kHandled{120};
constexpr std::chrono::seconds kVote{10};
constexpr std::chrono::seconds kHostStart{30};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> setup;
  int arg = 1;
  while (arg + 1 < argc && std::strcmp(argv[arg], "--bench") == 0) {
    setup.push_back(argv[arg + 1]);
    arg += 2;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: qeltalk [--bench COMMAND]... HOST REQUEST...\n");
    return 2;
  }
  const char* host = argv[arg++];
  bool wantsBench = !setup.empty();
  for (int i = arg; i < argc; ++i) wantsBench = wantsBench || std::strncmp(argv[i], "bench:", 6) == 0;
  ::signal(SIGPIPE, SIG_IGN);

#ifdef QELTALK_BENCH
  std::unique_ptr<devbench::BenchControl> bench;
  if (wantsBench) {
    bench = std::make_unique<devbench::BenchControl>();
    const std::string entry = bench->environmentEntry();
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
#else
  if (wantsBench) {
    std::fprintf(stderr, "qeltalk: built without the device bench (configure with -DQELHOST_TESTS=ON)\n");
    return 2;
  }
#endif

  int toHost[2], fromHost[2];
  if (::pipe(toHost) != 0 || ::pipe(fromHost) != 0) {
    std::perror("pipe");
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::dup2(toHost[0], 0);
    ::dup2(fromHost[1], 1);
    ::close(toHost[0]); ::close(toHost[1]); ::close(fromHost[0]); ::close(fromHost[1]);
    ::execl(host, host, static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  ::close(toHost[0]);
  ::close(fromHost[1]);
  Replies replies(fromHost[0]);
  bool ok = true;

#ifdef QELTALK_BENCH
  // One command to the bench; "" when it did not answer.
  auto benchCommand = [&](const std::string& command) {
    const std::string reply = bench->command(command);
    std::printf("bench: %s -> %s\n", command.c_str(), reply.empty() ? "(no answer)" : reply.c_str());
    std::fflush(stdout);
    return reply;
  };
  if (bench) {
    if (!bench->acceptHost(kHostStart)) {
      std::fprintf(stderr, "qeltalk: the host did not connect to the bench (is it qelhost-devbench?)\n");
      ok = false;
    }
    for (const auto& command : setup) ok = ok && benchCommand(command).rfind("ok", 0) == 0;
  }
#endif

  int fences = 0;
  for (; ok && arg < argc; ++arg) {
    std::string request = argv[arg];
    std::string text;
    if (request.rfind("bench:", 0) == 0) {
#ifdef QELTALK_BENCH
      const std::string command = request.substr(6);
      const std::string reply = benchCommand(command);
      // A press the base sent comes back as a vote, once the host's next poll has taken it.
      if (command.find("press") != std::string::npos && reply == "ok 1") {
        if (replies.next(&text, kVote)) {
          print(text, replies.lastLength());
        } else {
          std::printf("!! no vote within %lld s of the press\n", static_cast<long long>(kVote.count()));
        }
      }
#endif
      continue;
    }
    if (request.rfind("photo:", 0) == 0) {
      const std::string path = request.substr(6);
      request = photoRequest(path);
      if (request.empty()) {
        std::fprintf(stderr, "qeltalk: cannot read %s\n", path.c_str());
        continue;
      }
      std::printf("-> processImage of %s (%zu bytes)\n", path.c_str(), request.size());
    } else {
      std::printf("-> %s\n", request.c_str());
    }
    std::fflush(stdout);
    const std::string fence = "qeltalk-fence-" + std::to_string(++fences);
    if (!writeAll(toHost[1], frame(request)) ||
        !writeAll(toHost[1], frame(R"({"message":"isVersionVorlenSupported","callback":")" + fence + "\"}"))) {
      std::fprintf(stderr, "qeltalk: host stopped reading\n");
      ok = false;
      break;
    }
    // Requests are handled one at a time: the fence's reply comes after every reply to this one.
    for (;;) {
      if (!replies.next(&text, kHandled)) {
        std::printf("!! the host did not handle the request within %lld s\n", static_cast<long long>(kHandled.count()));
        ok = false;
        break;
      }
      if (text.find("\"callback\":\"" + fence + "\"") != std::string::npos) break;
      print(text, replies.lastLength());
    }
  }
  if (replies.stray() != 0) std::printf("!! %zu stray bytes on the host's output\n", replies.stray());

  ::close(toHost[1]);  // the browser closes the host's input: the host must end
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
      std::printf("host did not end within 5 s of its input closing; killing it\n");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return 1;
    }
    ::usleep(5000);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) {
    std::printf("host ended %lld ms after its input closed, exit code %d\n", static_cast<long long>(ms), WEXITSTATUS(status));
    return ok && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  std::printf("host ended by signal %d\n", WTERMSIG(status));
  return 1;
}
