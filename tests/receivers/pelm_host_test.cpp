// End to end: the host's test build, started as a browser starts it, with a
// simulated PELM RF base plugged into the bench inside it. Requests go in as
// frames on standard input; replies and votes come out on standard output,
// through the middleware, the driver, the bridge layer and the virtual CP2110.
#include "tests/host/pipe_support.h"
#include "tools/devbench/bench_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devbench::BenchControl;

// Generous: on a loaded CI machine the host may be slow to start or to end.
constexpr auto kLimit = 30s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's test build with pipes on standard input and output, its log in
// a file, and the control channel of the bench inside it.
class BenchHost {
 public:
  BenchHost() {
    ::signal(SIGPIPE, SIG_IGN);
    char logName[] = "/tmp/qelhost-pelm-log-XXXXXX";
    int logFd = ::mkstemp(logName);
    logPath_ = logName;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind(std::string(devbench::kBenchControlVariable) + "=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back(control.environmentEntry());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = QELHOST_DEVBENCH_BINARY;
    char* argv[] = {binary.data(), nullptr};

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_.read, 0);
      ::dup2(out_.write, 1);
      ::dup2(logFd, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execve(argv[0], argv, envp.data());
      _exit(127);
    }
    ::close(logFd);
    in_.closeRead();
    out_.closeWrite();
    reader_ = std::thread([this] { readFrames(); });
  }

  ~BenchHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    in_.closeWrite();
    if (reader_.joinable()) reader_.join();
    ::unlink(logPath_.c_str());
  }

  // Waits for the bench in the host to connect and plugs in a base.
  void attachBase(const std::vector<std::pair<std::string, int>>& keypads = {}) {
    ASSERT_TRUE(control.acceptHost(kLimit)) << "the host's bench never connected";
    ASSERT_EQ("ok", control.command("attach"));
    for (const auto& [serial, pad] : keypads) {
      ASSERT_EQ("ok", control.command("keypad " + serial + " " + std::to_string(pad)));
    }
  }

  void send(const std::string& json) {
    std::string f = qeltest::frameOf(json);
    ASSERT_EQ(static_cast<ssize_t>(f.size()), ::write(in_.write, f.data(), f.size()));
  }

  // Sends a request and waits for the next frame that comes under callback.
  std::string request(const std::string& json, const std::string& callback) {
    size_t seen = countUnder(callback);
    send(json);
    if (!waitUnder(callback, seen + 1)) return "";
    return under(callback)[seen];
  }

  // Every frame so far, in order.
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
  }
  // The frames whose "callback" is this name.
  std::vector<std::string> under(const std::string& callback) {
    std::vector<std::string> out;
    for (const auto& f : frames()) {
      Json::Value v;
      std::istringstream in(f);
      std::string errs;
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs) && v.isObject() &&
          v["callback"].asString() == callback)
        out.push_back(f);
    }
    return out;
  }
  size_t countUnder(const std::string& callback) { return under(callback).size(); }
  bool waitUnder(const std::string& callback, size_t n, std::chrono::milliseconds limit = kLimit) {
    auto until = Clock::now() + limit;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      const size_t seen = frames_.size();
      g.unlock();
      const size_t have = countUnder(callback);
      g.lock();
      if (have >= n) return true;
      if (!changed_.wait_until(g, until, [&] { return frames_.size() != seen; })) return false;
    }
  }

  bool strayBytes() {
    std::lock_guard<std::mutex> g(lock_);
    return !pending_.empty();
  }

  // Waits until the host's log holds text.
  bool waitForLog(const std::string& text, size_t times = 1) {
    auto until = Clock::now() + kLimit;
    for (;;) {
      if (countInLog(text) >= times) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  size_t countInLog(const std::string& text) {
    std::string log = readFile(logPath_);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string log() { return readFile(logPath_); }

  // Closes standard input and waits for the exit code; -1 when the process
  // did not end in time.
  int closeInputAndWait() {
    in_.closeWrite();
    auto until = Clock::now() + kLimit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  BenchControl control;

 private:
  void readFrames() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_.read, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(lock_);
      pending_.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (pending_.size() < 4) break;
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
        if (pending_.size() < 4 + size_t{len}) break;
        frames_.push_back(pending_.substr(4, len));
        pending_.erase(0, 4 + size_t{len});
      }
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  qeltest::Pipe in_, out_;
  std::string logPath_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::string pending_;
};

std::string envelope(const std::string& callback, const std::string& results) {
  return "{\"callback\":\"" + callback + "\",\"results\":" + results + "}\n";
}

std::string vote(const std::string& callback, const std::string& charge, const std::string& joined,
                 const std::string& key, int pad, const std::string& serial) {
  return envelope(callback, "[{\"charge\":\"" + charge + "\",\"joined\":\"" + joined + "\",\"keyid\":\"" + key +
                                "\",\"padid\":\"" + std::to_string(pad) + "\",\"rev\":\"1.4\",\"serialnum\":\"" +
                                serial + "\"}]");
}

std::string status(const std::string& s, const std::string& message) {
  return "{\"message\":\"" + message + "\",\"status\":\"" + s + "\"}";
}

const std::string kConnected = R"({"receivers":[{"receiver":"0"},{"type":"QEL RF"}],"status":"connected"})";
const std::string kVersion = "\"QELExtension-WIN-1.3.1.0000\"";

// Requests are handled one at a time, in order: once the answer to this one
// is out, every request sent before it has been handled.
void syncRequests(BenchHost& host, const std::string& name) {
  EXPECT_EQ(envelope(name, kVersion),
            host.request(R"({"message":"isVersionVorlenSupported","callback":")" + name + "\"}", name));
}

const char* const kAnswers[] = {"A", "B", "C", "D", "E", "R", "L"};

TEST(PelmHost, ScanStartVotesStopAndAnOrderlyEnd) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}, {"def012", 2}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));

  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
  std::vector<std::string> expected;
  for (int i = 0; i < 14; ++i) {
    const bool first = i % 2 == 0;
    ASSERT_EQ("ok 1", host.control.command(std::string("press ") + (first ? "00abcd " : "def012 ") +
                                           static_cast<char>('1' + i % 7)));
    expected.push_back(vote("onVote", "3", "1", kAnswers[i % 7], first ? 1 : 2, first ? "00abcd" : "def012"));
  }
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));

  host.send(R"({"message":"stop"})");
  syncRequests(host, "stopped");
  for (int i = 0; i < 3; ++i) ASSERT_EQ("ok 1", host.control.command("press 00abcd 1"));
  // The list reply comes after those presses on the line and is handled
  // after them, so any vote they made would be out by now.
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"00abcd"},{"padid":2,"serial":"def012"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(expected, host.under("onVote")) << "in press order, none lost, none twice, none after stop";

  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_TRUE(host.control.waitForHangUp(kLimit));
  std::vector<BenchControl::Packet> packets = host.control.packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(0x04, packets.back().directive) << "the base is told to disconnect, last";
  for (const auto& p : packets) EXPECT_TRUE(p.good);
  EXPECT_FALSE(host.strayBytes());
  EXPECT_EQ(1u, host.countInLog("disconnect() succeeded. inside QELReceiverRF destructor."));
  // Timer, read thread, then the bridge: the close is the last step.
  std::string log = host.log();
  size_t readerEnded = log.find("Exiting Run(). If bc of an error");
  size_t closed = log.find("calling HidUart_Close() from within QELReceiverRF::DisconnectBase()");
  EXPECT_NE(std::string::npos, readerEnded);
  EXPECT_LT(readerEnded, closed);
}

TEST(PelmHost, TrainingModeTrainAndKeypadList) {
  BenchHost host;
  host.attachBase();
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));

  EXPECT_EQ(envelope("onTraining", status("1", "Successfully put RF receiver into training mode.")),
            host.request(R"({"message":"startTrainingMode","callback":"onTraining","responsecallback":"onPad"})",
                         "onTraining"));
  EXPECT_EQ("ok 3", host.control.command("mode"));
  ASSERT_EQ("ok 1", host.control.command("press a1b2c3 1"));
  ASSERT_TRUE(host.waitUnder("onPad", 1));
  EXPECT_EQ(vote("onPad", "4", "0", "A", 0, "a1b2c3"), host.under("onPad")[0]);

  EXPECT_EQ(envelope("onList", status("0", "Unavailable while in training mode.")),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));

  EXPECT_EQ(envelope("onTrain", R"({"padid":"7","status":"1"})"),
            host.request(R"({"message":"train","padid":"7","serialnumber":"a1b2c3","callback":"onTrain"})",
                         "onTrain"));
  EXPECT_EQ("ok a1b2c3:7", host.control.command("keypads"));
  // Votes now go under the callback of the train request.
  ASSERT_EQ("ok 1", host.control.command("press a1b2c3 2"));
  ASSERT_TRUE(host.waitUnder("onTrain", 2));
  EXPECT_EQ(vote("onTrain", "3", "1", "B", 7, "a1b2c3"), host.under("onTrain")[1]);

  host.send(R"({"message":"stop"})");
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"a1b2c3"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

TEST(PelmHost, BadFramesFromTheBaseAreDroppedAndTheNextGoodOneHandled) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  // Each fault alone on the line, then a good press once the host has dealt
  // with it (a flush after a bad header takes what is behind it too).
  struct Fault {
    const char* command;
    const char* logged;
  } faults[] = {
      {"corrupt stx 1", "Invalid STX.  Flushing buffers."},
      {"corrupt directive 1", "Invalid directive received: 148"},
      {"corrupt crc 1", "CRC error. CRC was NOT equal to msgCRC."},
      {"frame 55 -", "Invalid directive received: 85"},
      {"frame 90 010203", "TimerRoutine dropped a frame too short for its directive"},
      {"frame 81 01", "TimerRoutine dropped a frame too short for its directive"},
      {"error 35", "TimerRoutine detected an error from the receiver"},
  };
  size_t votes = 0;
  for (const Fault& f : faults) {
    const size_t before = host.countInLog(f.logged);
    ASSERT_EQ("ok", host.control.command(f.command));
    if (std::string(f.command).rfind("corrupt", 0) == 0) {
      ASSERT_EQ("ok 1", host.control.command("press 00abcd 1"));  // the press that comes out corrupted
    }
    ASSERT_TRUE(host.waitForLog(f.logged, before + 1)) << f.command;
    ASSERT_EQ("ok 1", host.control.command("press 00abcd 3"));
    ASSERT_TRUE(host.waitUnder("onVote", ++votes)) << f.command;
  }
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"00abcd"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(std::vector<std::string>(votes, vote("onVote", "3", "1", "C", 1, "00abcd")), host.under("onVote"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

TEST(PelmHost, ABaseThatIsUnpluggedFailsRequestsAndTheHostStillEnds) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  ASSERT_EQ("ok", host.control.command("unplug"));
  EXPECT_EQ(envelope("onList", status("0", "Error occurred attempting to process Directive 10.")),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(envelope("onTrain", status("0", "Attempt to train keypad failed.")),
            host.request(R"({"message":"train","padid":"2","serialnumber":"00abcd","callback":"onTrain"})",
                         "onTrain"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_EQ(1u, host.countInLog("DisconnectBase()"));  // it ran, with the bridge already gone
}

TEST(PelmHost, ScanWithoutABaseFindsNothing) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[],"status":"notconnected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  EXPECT_EQ(0, host.closeInputAndWait());
}

// Many keypads pressed as fast as the line carries the presses while the
// browser keeps sending requests: every press is one vote frame, in press
// order, and every frame is whole.
TEST(PelmHost, BurstOfPressesWhileTheBrowserSendsRequests) {
  constexpr int kKeypads = 24;
  constexpr int kRounds = 30;
  BenchHost host;
  std::vector<std::pair<std::string, int>> keypads;
  std::string list = "[";
  for (int k = 0; k < kKeypads; ++k) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "%06x", 0x100000 + k * 0x1111);
    keypads.emplace_back(serial, k + 1);
    list += std::string(k ? "," : "") + "{\"padid\":" + std::to_string(k + 1) + ",\"serial\":\"" + serial + "\"}";
  }
  list += "]";
  host.attachBase(keypads);
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  std::vector<std::string> expected;
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeypads; ++k) {
      const int key = (r + k) % 7;
      ASSERT_TRUE(host.control.send("press " + keypads[k].first + " " + static_cast<char>('1' + key)));
      expected.push_back(vote("onVote", "3", "1", kAnswers[key], k + 1, keypads[k].first));
    }
  }
  // The presses are queued in the base and go out back to back; meanwhile:
  int versions = 0, lists = 0;
  for (int r = 0; r < kRounds; ++r) {
    host.send(R"({"message":"isVersionVorlenSupported","callback":"onVersion"})");
    ++versions;
    if (r % 4 == 0) {
      host.send(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})");
      ++lists;
    }
    if (r % 7 == 3) host.send(R"({"message":"start","callback":"onVote"})");
  }
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ("ok 1", host.control.nextReply()) << "press " << i;

  ASSERT_TRUE(host.waitUnder("onVote", expected.size())) << host.countUnder("onVote") << " votes";
  ASSERT_TRUE(host.waitUnder("onVersion", versions)) << host.countUnder("onVersion") << " of " << versions;
  ASSERT_TRUE(host.waitUnder("onList", lists));
  // One exchange more: every press frame was on the line before its reply.
  EXPECT_EQ(envelope("onList", list),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));

  EXPECT_EQ(expected, host.under("onVote"));
  for (const auto& f : host.under("onVersion")) EXPECT_EQ(envelope("onVersion", kVersion), f);
  for (const auto& f : host.under("onList")) EXPECT_EQ(envelope("onList", list), f);
  std::vector<std::string> all = host.frames();
  EXPECT_EQ(size_t{1 + 1} + expected.size() + versions + lists + 1, all.size()) << "nothing else was written";
  EXPECT_FALSE(host.strayBytes());
  EXPECT_EQ(0, host.closeInputAndWait());
}

TEST(PelmHost, TheProductionBinaryHoldsNoBench) {
  const std::string production = readFile(QELHOST_BINARY);
  const std::string testBuild = readFile(QELHOST_DEVBENCH_BINARY);
  ASSERT_FALSE(production.empty());
  EXPECT_NE(std::string::npos, testBuild.find(devbench::kBenchControlVariable)) << "the check would find it";
  EXPECT_EQ(std::string::npos, production.find(devbench::kBenchControlVariable));
  EXPECT_EQ(std::string::npos, production.find("devbench"));
}

}  // namespace
