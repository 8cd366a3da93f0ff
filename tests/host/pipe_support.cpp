/*
 * Starts a program with pipes as its standard streams, exchanges bytes with it and sees it ended.
 * After the start, the caller closes its own copies of the child's ends, since end of file arrives
 * only once every copy of a write end is closed. To stop the child, the caller closes its input,
 * waits with waitForExit and falls back on killAndReap. Both set the caller's PID to -1 after
 * reaping, so the second call does nothing if the first succeeded.
 */
#include "tests/host/pipe_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qeltest {

Pipe::Pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  read = fds[0];
  write = fds[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read >= 0) ::close(read);
  // Marks the end as closed, so the destructor cannot close a number that the system has since
  // given to another file.
  read = -1;
}

void Pipe::closeWrite() {
  if (write >= 0) ::close(write);
  write = -1;
}

std::string drain(PipeEnd fd, int idleMs) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idleMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

pid_t startProgram(const std::string& path, int in, int out, int err, const std::vector<std::string>* env) {
  return startProgram(std::vector<std::string>{path}, in, out, err, env);
}

pid_t startProgram(const std::vector<std::string>& args, int in, int out, int err,
                   const std::vector<std::string>* env) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> own = env ? *env : environmentWith({});
  std::vector<char*> envp;
  for (auto& e : own) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Among these are copies of the parent's pipe ends. A child holding the write end of its own
    // input would never see end of file there.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent.
    _exit(127);
  }
  return pid;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool changed = false;
    for (const auto& c : changes) changed = changed || nameOf(c) == nameOf(entry);
    if (!changed) env.push_back(entry);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

int waitForExit(pid_t* pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      // A child ended by SIGKILL, for example, gives 128 + 9 = 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void killAndReap(pid_t* pid) {
  // A PID of -1 would make kill signal every process it may reach.
  if (*pid <= 0) return;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

bool writeAll(PipeEnd fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A pipe may take only part of the bytes, so off moves on by what was taken.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qeltest
