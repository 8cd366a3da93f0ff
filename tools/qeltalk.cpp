// Talks to a native-messaging host as a browser does: starts it with pipes
// on its standard input and output, sends each request as a frame, prints
// every reply frame it gets back, then closes the host's input and reports
// how the host ended.
//
//   qeltalk [--idle-ms N] HOST REQUEST...
//
// A REQUEST of the form photo:FILE.png sends that photo as the extension
// does, a "processImage" request with the photo as a PNG data URL; a graded
// sheet's reply is printed as its student, sheet type and answers.
// Replies are read until none has come for --idle-ms (default 1500).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  int idleMs = 1500;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--idle-ms") == 0) {
    idleMs = std::atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: qeltalk [--idle-ms N] HOST REQUEST...\n");
    return 2;
  }
  const char* host = argv[arg++];
  ::signal(SIGPIPE, SIG_IGN);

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

  for (; arg < argc; ++arg) {
    std::string request = argv[arg];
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
    if (!writeAll(toHost[1], frame(request))) std::fprintf(stderr, "qeltalk: host stopped reading\n");
  }
  std::fflush(stdout);

  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd p{fromHost[0], POLLIN, 0};
    int r = ::poll(&p, 1, idleMs);
    if (r <= 0) break;
    ssize_t n = ::read(fromHost[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    while (pending.size() >= 4) {
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(pending[i])) << (8 * i);
      if (pending.size() < 4 + static_cast<size_t>(len)) break;
      std::string text = pending.substr(4, len);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      const std::string sheet = text.size() > 300 ? sheetSummary(text) : std::string();
      if (!sheet.empty()) {
        std::printf("<- [%u bytes] a graded sheet\n%s", len, sheet.c_str());
      } else {
        std::printf("<- [%u bytes] %s\n", len, text.c_str());
      }
      std::fflush(stdout);
      pending.erase(0, 4 + static_cast<size_t>(len));
    }
  }
  if (!pending.empty()) std::printf("!! %zu stray bytes on the host's output\n", pending.size());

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
    return WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  std::printf("host ended by signal %d\n", WTERMSIG(status));
  return 1;
}
