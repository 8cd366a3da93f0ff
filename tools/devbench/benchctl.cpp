// qelhost-benchctl: a simulated PELM RF base for extension developers. It
// listens where the host's test build (qelhost-devbench) connects, plugs a
// base into every host that starts, and passes the commands typed on its
// standard input to the bench (see bench_control.h for the commands).
//
//   qelhost-benchctl [COMMAND]...   COMMANDs run on every host as it starts,
//                                   after "attach"; e.g. "keypad 00abcd 1"
#include "tools/devbench/bench_control.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One line from standard input; false at its end.
bool readLine(std::string* pending, std::string* line) {
  for (;;) {
    if (size_t end = pending->find('\n'); end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<size_t>(n));
  }
}

bool hostEnded(devbench::BenchControl& bench) {
  bench.packets();  // takes in what has arrived, a hang-up included
  return bench.waitForHangUp(0ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> setup{"attach"};
  for (int i = 1; i < argc; ++i) setup.emplace_back(argv[i]);
  if (setup.size() > 1 && (setup[1] == "--help" || setup[1] == "-h")) {
    std::cout << "usage: qelhost-benchctl [COMMAND]...\n"
                 "Start the browser with the variable printed at start-up in its environment and\n"
                 "register qelhost-devbench as the host; each host that starts gets a simulated\n"
                 "PELM RF base (\"attach\", then the COMMANDs). Type further commands, one a line:\n"
                 "keypad SERIAL PAD, press SERIAL KEY (keys 1-7: A-E, R, L), unplug, ...\n";
    return 0;
  }
  devbench::BenchControl bench;
  if (!bench.listening()) {
    std::cerr << "qelhost-benchctl: cannot listen on a control socket\n";
    return 1;
  }
  std::cout << "export " << bench.environmentEntry() << std::endl;
  std::string pending, line;
  for (;;) {
    std::cout << "waiting for qelhost-devbench to start..." << std::endl;
    while (!bench.acceptHost(200ms)) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 0) <= 0) continue;
      if (!readLine(&pending, &line)) return 0;
      if (!line.empty()) std::cout << "(no host yet: let the extension connect first)" << std::endl;
    }
    std::cout << "host connected" << std::endl;
    for (const auto& command : setup) std::cout << command << ": " << bench.command(command) << std::endl;
    for (;;) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      int ready = ::poll(&in, 1, 200);
      if (hostEnded(bench)) {
        std::cout << "host ended" << std::endl;
        break;
      }
      if (ready <= 0) continue;
      if (!readLine(&pending, &line)) return 0;
      if (line.empty()) continue;
      std::string reply = bench.command(line);
      std::cout << (reply.empty() ? "(no reply: the host has ended)" : reply) << std::endl;
    }
  }
}
