// docs/protocol.md against the host: every example request of the document
// goes to the real host (qelhost, or its test build with a simulated PELM RF
// base where the document says so), and the frames that come back must be
// the document's examples, byte for byte, in order; a request the document
// shows no reply for must get none.
//
// What the document's markup means to this test:
//   <!-- session: qelhost -->                       a fresh qelhost
//   <!-- session: qelhost-devbench 00abcd:1 ... --> a fresh test build with a
//                                                   base holding those keypads
//   <!-- bench: press 00abcd 1 -->                  a command to the bench
//   ```json request                                 a frame to send
//   ```json reply                                   the next frame, whose text
//                                                   is the block and a line feed
//   ```json answer-sheet reply                      the same, without the line feed
//   "<NAME as a data URL>" in a request             tests/data/sheets/NAME, as a
//                                                   PNG data URL
// Plain ```json blocks are illustrations and are not run.
#include "host/answer_sheet.h"
#include "host/message_reader.h"
#include "tests/host/pipe_support.h"
#include "tools/devbench/bench_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: on a loaded CI machine the host may be slow to start or answer.
constexpr auto kReplyLimit = 30s;
constexpr const char* kFence = R"({"message":"isVersionVorlenSupported","callback":"protocol-test-fence"})";
constexpr const char* kFenceReply = "{\"callback\":\"protocol-test-fence\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the document ---------------------------------------------------------------

struct Step {
  enum Kind { Session, Bench, Request, Reply } kind;
  std::string text;
  int line;
  bool lineFeed = true;  // a reply's frame ends with one
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  size_t e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<Step> stepsOf(const std::string& doc) {
  std::vector<Step> steps;
  std::istringstream in(doc);
  std::string line;
  int number = 0;
  const std::regex marker(R"(^<!-- (session|bench): (.*) -->\s*$)");
  while (std::getline(in, line)) {
    ++number;
    std::smatch m;
    if (std::regex_match(line, m, marker)) {
      steps.push_back({m[1] == "session" ? Step::Session : Step::Bench, trim(m[2]), number});
      continue;
    }
    if (line != "```json request" && line != "```json reply" && line != "```json answer-sheet reply") continue;
    Step s{line == "```json request" ? Step::Request : Step::Reply, "", number, line != "```json answer-sheet reply"};
    std::string body;
    while (std::getline(in, line) && line != "```") {
      ++number;
      body += (body.empty() ? "" : "\n") + line;
    }
    ++number;
    s.text = body;
    steps.push_back(s);
  }
  return steps;
}

// A request's photo placeholders replaced by the example photos they name.
std::string withPhotos(std::string text) {
  const std::regex placeholder(R"re("<([A-Za-z0-9_.-]+\.png) as a data URL>")re");
  std::smatch m;
  while (std::regex_search(text, m, placeholder)) {
    const std::string png = readText(QELHOST_SOURCE_DIR "/tests/data/sheets/" + m[1].str());
    const std::string url = png.empty() ? "no such photo" : "data:image/png;base64," + base64Encode(png);
    text.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), '"' + url + '"');
  }
  return text;
}

// ---- the host ---------------------------------------------------------------------

class Host {
 public:
  // "qelhost" or "qelhost-devbench KEYPAD:PAD ...".
  // `home` is the host's HOME and data folder, where graded photos are kept.
  Host(const std::string& session, const std::string& home) {
    ::signal(SIGPIPE, SIG_IGN);
    std::istringstream words(session);
    std::string program;
    words >> program;
    std::vector<std::string> changes{"HOME=" + home, "XDG_DATA_HOME=" + home};
    if (program == "qelhost-devbench") {
      bench_ = std::make_unique<devbench::BenchControl>();
      changes.push_back(bench_->environmentEntry());
    }
    const std::vector<std::string> env = qeltest::environmentWith(changes);
    pid_ = qeltest::startProgram(bench_ ? QELHOST_DEVBENCH_BINARY : QELHOST_BINARY, in_.read, out_.write, err_.write,
                                 &env);
    in_.closeRead();
    out_.closeWrite();
    err_.closeWrite();
    if (bench_) {
      ok_ = bench_->acceptHost(kReplyLimit) && bench_->command("attach") == "ok";
      for (std::string keypad; ok_ && words >> keypad;) {
        size_t colon = keypad.find(':');
        ok_ = colon != std::string::npos &&
              bench_->command("keypad " + keypad.substr(0, colon) + " " + keypad.substr(colon + 1)) == "ok";
      }
    }
  }
  ~Host() {
    in_.closeWrite();
    if (qeltest::waitForExit(&pid_, 10s) < 0) qeltest::killAndReap(&pid_);
  }

  bool ready() const { return ok_ && pid_ > 0; }
  std::string bench(const std::string& command) { return bench_ ? bench_->command(command) : "no bench"; }

  bool send(const std::string& text) {
    std::string f = qeltest::frameOf(text);
    return ::write(in_.write, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }

  // The next frame's text; "" when none came in time.
  std::string next() {
    const auto until = Clock::now() + kReplyLimit;
    for (;;) {
      if (buffer_.size() >= 4) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
        if (buffer_.size() >= 4 + static_cast<size_t>(n)) {
          std::string text = buffer_.substr(4, n);
          buffer_.erase(0, 4 + n);
          return text;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{out_.read, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t got = ::read(out_.read, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  std::string log() { return qeltest::drain(err_.read, 10); }

 private:
  qeltest::Pipe in_, out_, err_;
  std::unique_ptr<devbench::BenchControl> bench_;
  pid_t pid_ = -1;
  bool ok_ = true;
  std::string buffer_;
};

class ProtocolDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qelhost-protocol-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    home_ = tmpl;
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  std::string doc_ = readText(QELHOST_SOURCE_DIR "/docs/protocol.md");
  std::string home_;
};

TEST_F(ProtocolDocument, EveryExampleIsWhatTheHostSends) {
  std::vector<Step> steps = stepsOf(doc_);
  ASSERT_FALSE(steps.empty()) << "no examples in docs/protocol.md";
  ASSERT_EQ(Step::Session, steps.front().kind) << "the first example needs a session";

  std::unique_ptr<Host> host;
  size_t requests = 0, replies = 0;
  // A request whose replies the document has shown, or a bench command (a
  // vote may follow it): once the next request or session comes, no more
  // frames may be pending.
  bool open = false;
  auto expectNothingPending = [&](int line) {
    if (!open) return;
    open = false;
    ASSERT_TRUE(host->send(kFence));
    EXPECT_EQ(kFenceReply, host->next()) << "docs/protocol.md:" << line
                                         << ": the host sent a frame that the document does not show before this";
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("docs/protocol.md:" + std::to_string(s.line));
    switch (s.kind) {
      case Step::Session:
        if (host) expectNothingPending(s.line);
        host.reset();  // the last session's host ends first
        host = std::make_unique<Host>(s.text, home_);
        ASSERT_TRUE(host->ready()) << "session " << s.text << " did not start";
        break;
      case Step::Bench: {
        expectNothingPending(s.line);
        std::string r = host->bench(s.text);
        ASSERT_EQ(0u, r.rfind("ok", 0)) << s.text << ": " << r;
        open = true;
        break;
      }
      case Step::Request:
        expectNothingPending(s.line);
        ASSERT_TRUE(host->send(withPhotos(s.text)));
        ++requests;
        open = true;
        break;
      case Step::Reply:
        ASSERT_TRUE(open) << "a reply with no request or bench command before it";
        EXPECT_EQ(s.text + (s.lineFeed ? "\n" : ""), host->next()) << "host log:\n" << host->log();
        ++replies;
        break;
    }
  }
  if (host) expectNothingPending(static_cast<int>(steps.back().line));
  EXPECT_GT(requests, 20u);
  EXPECT_GT(replies, 10u);
}

// Every request the dispatch knows has its own heading; so do the receiver kinds.
TEST_F(ProtocolDocument, EveryRequestOfTheDispatchIsDescribed) {
  const std::string dispatch = readText(QELHOST_SOURCE_DIR "/host/dispatch.cpp");
  const std::regex name(R"re(name == "([A-Za-z]+)")re");
  std::set<std::string> names;
  for (std::sregex_iterator it(dispatch.begin(), dispatch.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  ASSERT_GE(names.size(), 10u) << "the dispatch's request names were not found";
  for (const auto& n : names) EXPECT_NE(std::string::npos, doc_.find("### \"" + n + "\"")) << n;
  for (const char* kind : {"PELM RF", "RF Gen3", "QEL IR", "EI IR"})
    EXPECT_NE(std::string::npos, doc_.find("### " + std::string(kind) + " votes")) << kind;
}

// The README's Layout names folders and files of the tree; each must exist
// (a name inside a line may be relative to the line's first path).
TEST(ReadmeLayout, NamesOnlyWhatIsInTheTree) {
  const std::string readme = readText(QELHOST_SOURCE_DIR "/README.md");
  size_t at = readme.find("\n## Layout\n");
  ASSERT_NE(std::string::npos, at) << "the README has no Layout";
  std::istringstream section(readme.substr(at + 12));
  const std::regex quoted("`([^`]+)`");
  size_t checked = 0;
  for (std::string line; std::getline(section, line) && line.rfind("## ", 0) != 0;) {
    if (line.rfind("- `", 0) != 0) continue;
    std::string base;
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (base.empty()) base = name;
      if (name.find('/') == std::string::npos && name != "LICENSE") continue;
      if (name.find_first_of(" $~") != std::string::npos) continue;
      const std::string root = QELHOST_SOURCE_DIR "/";
      EXPECT_TRUE(::access((root + name).c_str(), F_OK) == 0 || ::access((root + base + name).c_str(), F_OK) == 0)
          << name << " (README Layout) is not in the tree";
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);
}

// The largest frame the document gives is the host's.
TEST_F(ProtocolDocument, TheLargestFrameIsTheHostsLimit) {
  const std::regex stated(R"(The largest frame\*\* the host reads is ([0-9,]+) bytes)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc_, m, stated)) << "docs/protocol.md does not give the largest frame";
  std::string digits = m[1];
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  EXPECT_EQ(std::to_string(kMaxFrameBytes), digits);
}

// What the README says of the test command holds for tools/test.sh: its
// table names the phases the script runs, in order, and the variables it
// names are the ones the script reads; the manual pages it names exist.
TEST(ReadmeClaims, TheTestCommandAndTheManualPagesAreAsTheReadmeSays) {
  const std::string readme = readText(QELHOST_SOURCE_DIR "/README.md");
  const std::string script = readText(QELHOST_SOURCE_DIR "/tools/test.sh");
  const std::string sanitize = readText(QELHOST_SOURCE_DIR "/tools/ci-sanitize.sh");
  std::vector<std::string> run, shown;
  const std::regex phase(R"(\b(?:phase|skipped) ([a-z]+) ")");
  for (std::sregex_iterator it(script.begin(), script.end(), phase), end; it != end; ++it)
    if (std::find(run.begin(), run.end(), (*it)[1]) == run.end()) run.push_back((*it)[1]);
  const size_t table = readme.find("| phase | what it runs | about |");
  ASSERT_NE(std::string::npos, table) << "the README has no table of the test command's phases";
  std::istringstream rows(readme.substr(table));
  std::string row;
  std::getline(rows, row);
  std::getline(rows, row);
  while (std::getline(rows, row) && row.rfind("| ", 0) == 0) shown.push_back(row.substr(2, row.find(' ', 2) - 2));
  EXPECT_EQ(run, shown) << "the phases of tools/test.sh against the README's table";
  EXPECT_GE(run.size(), 5u);
  for (const char* variable : {"QELHOST_BROWSER_TEST", "QELHOST_SANITIZERS", "QELHOST_BUILD_DIR", "QELHOST_JOBS"}) {
    EXPECT_NE(std::string::npos, readme.find(std::string("`") + variable)) << variable << " is not in the README";
    EXPECT_NE(std::string::npos, script.find(std::string("${") + variable + ":-")) << variable << " is not read";
  }
  for (const std::string stage : {"asan", "fuzz", "tsan"}) {
    const std::regex label("\\n *([a-z]+ \\| )*" + stage + "( \\| [a-z]+)*\\)\\n");
    EXPECT_TRUE(std::regex_search(sanitize, label)) << stage << " is no stage of tools/ci-sanitize.sh";
  }
  const std::regex page("`(qelhost[a-z-]*)\\(([0-9])\\)`");
  size_t pages = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), page), end; it != end; ++it, ++pages) {
    const std::string file = std::string(QELHOST_SOURCE_DIR "/packaging/man/") + (*it)[1].str() + "." + (*it)[2].str();
    EXPECT_EQ(0, ::access(file.c_str(), F_OK)) << (*it)[0] << " (README) has no page " << file;
  }
  EXPECT_GE(pages, 2u);
}

}  // namespace
