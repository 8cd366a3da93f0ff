// qel-channel-timing: times the real qelhost on its standard streams against
// references run by this same process, in the same run, on the same pipes:
//
//   a 30 MiB "processImage" frame one way     vs  cat moving the same bytes
//   a 30 MiB reply round trip (long callback) vs  cat moving the request there and back
//   100,000 tiny requests answered            vs  the minimal C echo (qel-bench-echo)
//   exec to the first reply                   vs  the same echo
//
// and the host's peak memory for those frames above its idle size. Each
// figure is the median of --reps runs, host and reference taking turns; the
// ratio of the fastest runs is printed beside it.
// Usage: qel-channel-timing --host PATH --echo PATH [--cat PATH] [--reps N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qel-channel-timing: %s\n", what.c_str());
  std::exit(1);
}

std::string frameOf(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

// A program on our pipes: we write its standard input and read its standard
// output; its standard error goes to /dev/null, as a log nobody reads.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::string& path) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("cannot start " + path);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) fail("write to a child failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads standard output of a child in large reads.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(1 << 20) {}

  // Exactly n bytes, appended to out unless it is null.
  void read(size_t n, std::string* out) {
    while (n > 0) {
      if (begin_ == end_) fill();
      size_t take = std::min(n, end_ - begin_);
      if (out) out->append(buffer_.data() + begin_, take);
      begin_ += take;
      n -= take;
    }
  }

  std::string frame() {
    std::string header;
    read(4, &header);
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const size_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<size_t>(h[3]) << 24);
    std::string text;
    text.reserve(n);
    read(n, &text);
    return text;
  }

 private:
  void fill() {
    for (;;) {
      ssize_t r = ::read(fd_, buffer_.data(), buffer_.size());
      if (r > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(r);
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      fail("a child's output ended early");
    }
  }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// Closes its input, reads what is left, reaps it; its resource use.
rusage finish(Child& c) {
  ::close(c.in);
  char sink[65536];
  while (::read(c.out, sink, sizeof sink) > 0) {
  }
  ::close(c.out);
  rusage ru{};
  int status = 0;
  if (::wait4(c.pid, &status, 0, &ru) < 0) fail("wait4 failed");
  c = Child{};
  return ru;
}

// The peak resident size of a running process, in KiB.
long peakResidentKb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) fail("cannot read the host's status");
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  }
  std::fclose(f);
  if (kb < 0) fail("no VmHWM in the host's status");
  return kb;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Writes bytes on a thread while the caller reads: the time until read() is done.
double timeExchange(Child& c, const std::string& bytes, const std::function<void(Reader&)>& read) {
  Reader reader(c.out);
  const Clock::time_point t0 = Clock::now();
  std::thread writer([&] { writeAll(c.in, bytes.data(), bytes.size()); });
  read(reader);
  const double ms = msSince(t0);
  writer.join();
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const std::string kVersionResults = "QELExtension-WIN-1.3.1.0000";

std::string versionRequest(const std::string& callback) {
  return frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"" + callback + "\"}");
}

std::string versionReply(const std::string& callback) {
  return "{\"callback\":\"" + callback + "\",\"results\":\"" + kVersionResults + "\"}\n";
}

void expectReply(const std::string& got, const std::string& callback) {
  if (got != versionReply(callback)) {
    fail("unexpected reply from the host: " + got.substr(0, 80));
  }
}

// A started host that has answered once.
Child warmHost(const std::string& host) {
  Child c = spawn(host);
  const std::string request = versionRequest("w");
  writeAll(c.in, request.data(), request.size());
  Reader r(c.out);
  expectReply(r.frame(), "w");
  return c;
}

// A started cat or echo that has moved a few bytes.
Child warmPipe(const std::string& path) {
  Child c = spawn(path);
  const std::string probe = versionRequest("w");
  writeAll(c.in, probe.data(), probe.size());
  Reader r(c.out);
  r.read(probe.size(), nullptr);
  return c;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Row {
  std::string what;
  const std::vector<double>& host;
  const std::vector<double>& reference;
  double goal = 0;
  std::string referenceName;
};

struct Options {
  std::string host, echo, cat = "/bin/cat";
  int reps = 5;
  size_t bigBytes = 30u << 20;
  int tinyCount = 100000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = next();
    else if (a == "--echo") o.echo = next();
    else if (a == "--cat") o.cat = next();
    else if (a == "--reps") o.reps = std::max(1, std::atoi(next().c_str()));
    else fail("unknown argument " + a);
  }
  if (o.host.empty() || o.echo.empty()) fail("usage: qel-channel-timing --host PATH --echo PATH [--cat PATH] [--reps N]");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // A photo request that the host reads, parses and dispatches, and whose
  // handler refuses it (no "rotation"): the channel's work alone, then a
  // version request whose reply shows the photo has been dealt with.
  const std::string photoHead = "{\"message\":\"processImage\",\"callback\":\"p\",\"qrdata\":\"q\",\"imgdata\":\"data:image/png;base64,";
  const std::string photoTail = "\"}";
  std::string photo = photoHead;
  photo.append(o.bigBytes - photoHead.size() - photoTail.size(), 'A');
  photo += photoTail;
  const std::string oneWayBytes = frameOf(photo) + versionRequest("after");
  photo.clear();
  photo.shrink_to_fit();

  // A version request whose callback name is 30 MiB long: the reply echoes it.
  const std::string longName(o.bigBytes - 60, 'c');
  const std::string roundTripBytes = versionRequest(longName);
  const std::string longReply = versionReply(longName);

  std::string tinyBytes;
  const std::string tiny = versionRequest("v");
  tinyBytes.reserve(tiny.size() * o.tinyCount);
  for (int i = 0; i < o.tinyCount; ++i) tinyBytes += tiny;

  std::vector<double> hostOneWay, catOneWay, hostRound, catRound, hostTiny, echoTiny, hostStart, echoStart;
  {
    Child host = warmHost(o.host), cat = warmPipe(o.cat), echo = warmPipe(o.echo);
    for (int r = 0; r < o.reps; ++r) {
      hostOneWay.push_back(timeExchange(host, oneWayBytes, [&](Reader& in) { expectReply(in.frame(), "after"); }));
      catOneWay.push_back(timeExchange(cat, oneWayBytes, [&](Reader& in) { in.read(oneWayBytes.size(), nullptr); }));

      hostRound.push_back(timeExchange(host, roundTripBytes, [&](Reader& in) {
        if (in.frame() != longReply) fail("the long reply came back changed");
      }));
      catRound.push_back(
          timeExchange(cat, roundTripBytes, [&](Reader& in) { in.read(roundTripBytes.size(), nullptr); }));

      hostTiny.push_back(timeExchange(host, tinyBytes, [&](Reader& in) {
        for (int i = 0; i < o.tinyCount; ++i) {
          if (in.frame().size() != versionReply("v").size()) fail("a tiny reply came back changed");
        }
      }));
      echoTiny.push_back(timeExchange(echo, tinyBytes, [&](Reader& in) {
        for (int i = 0; i < o.tinyCount; ++i) in.frame();
      }));
    }
    finish(host);
    finish(cat);
    finish(echo);
  }

  // Exec to first reply: a fresh process each time.
  const int starts = std::max(10, 4 * o.reps);
  for (int r = 0; r < starts; ++r) {
    for (const std::string* path : {&o.host, &o.echo}) {
      const Clock::time_point t0 = Clock::now();
      Child c = spawn(*path);
      writeAll(c.in, tiny.data(), tiny.size());
      Reader in(c.out);
      in.frame();
      (path == &o.host ? hostStart : echoStart).push_back(msSince(t0));
      finish(c);
    }
  }

  // Peak memory: a fresh host for each, its peak resident size once it ends.
  // (VmHWM, read before it ends: a child's ru_maxrss would count this
  // process's own size, which a spawned child starts from.)
  auto peakKb = [&](const std::string& bytes, const std::string& replyCallback) {
    Child c = spawn(o.host);
    timeExchange(c, bytes, [&](Reader& in) {
      std::string reply = in.frame();
      if (reply != versionReply(replyCallback)) fail("unexpected reply while measuring memory");
    });
    const long kb = peakResidentKb(c.pid);
    finish(c);
    return kb;
  };
  const long idleKb = peakKb(tiny, "v");
  const long oneWayKb = peakKb(oneWayBytes, "after");
  const long roundKb = peakKb(roundTripBytes, longName);

  const Row rows[] = {
      {"30 MiB frame, one way", hostOneWay, catOneWay, 3, "cat"},
      {"30 MiB reply, round trip", hostRound, catRound, 3, "cat"},
      {"100,000 tiny requests", hostTiny, echoTiny, 2, "C echo"},
      {"exec to first reply", hostStart, echoStart, 3, "C echo"},
  };
  // The ratio of the medians decides; the ratio of the best runs shows what
  // a busy machine's noise hides.
  std::printf("%-26s %12s %12s %-7s %7s %7s %5s\n", "measurement", "qelhost ms", "ref ms", "ref", "ratio", "best",
              "goal");
  bool allMet = true;
  for (const Row& r : rows) {
    const double ratio = median(r.host) / median(r.reference);
    allMet &= ratio <= r.goal;
    std::printf("%-26s %12.2f %12.2f %-7s %6.2fx %6.2fx %4.0fx %s\n", r.what.c_str(), median(r.host),
                median(r.reference), r.referenceName.c_str(), ratio, best(r.host) / best(r.reference), r.goal,
                ratio <= r.goal ? "met" : "NOT MET");
  }
  const double n = static_cast<double>(o.bigBytes);
  std::printf("peak memory: idle %.1f MiB; 30 MiB frame one way +%.1f MiB (%.2f N); round trip +%.1f MiB (%.2f N)\n",
              idleKb / 1024.0, (oneWayKb - idleKb) / 1024.0, (oneWayKb - idleKb) * 1024.0 / n,
              (roundKb - idleKb) / 1024.0, (roundKb - idleKb) * 1024.0 / n);
  std::printf("medians of %d runs (%d for start-up); N = %zu bytes\n", o.reps, starts, o.bigBytes);
  return allMet ? 0 : 3;
}
