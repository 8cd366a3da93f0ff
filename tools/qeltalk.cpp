// Talks to a native-messaging host as a browser does: starts it with pipes
// on its standard input and output, sends each request as a frame, prints
// every reply frame it gets back, then closes the host's input and reports
// how the host ended.
//
//   qeltalk [--idle-ms N] HOST REQUEST...
//
// Replies are read until none has come for --idle-ms (default 1500).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::printf("-> %s\n", argv[arg]);
    if (!writeAll(toHost[1], frame(argv[arg]))) std::fprintf(stderr, "qeltalk: host stopped reading\n");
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
      std::printf("<- [%u bytes] %s\n", len, text.c_str());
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
