// Answer sheets through the real qelhost binary, sent as the extension sends
// them: the reply, the repeat refusal and "resetScan", the kept photo.
#include "host/answer_sheet.h"
#include "tests/host/pipe_support.h"
#include "tools/sheetgen/sheetgen.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <lodepng.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the host binary as a child process with a temporary data directory, sends it photos of
// answer sheets as framed JSON, and compares the replies with the known answers. The fixture owns
// the process, its pipes and the directory. A test sends its photo requests and then calls the
// collector, which adds a version request as an end marker and returns the frames that came before
// that reply. Expected answers come from JSON files beside the example photos or from the sheet
// generator.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string photoRequest(const std::string& png, const std::string& callback) {
  return R"({"message":"processImage","callback":")" + callback +
         R"(","qrdata":"photo","rotation":0,"imgdata":"data:image/png;base64,)" + base64Encode(png) + "\"}";
}

// A parse error is recorded as a test failure but does not stop the caller, which then works on
// whatever value was left.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
  return v;
}

class GradingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qel-graded-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dataHome = pattern;
    // Points the host's data directory at the temporary one, so kept photos start from none in
    // each test and can be counted.
    const std::vector<std::string> env = qeltest::environmentWith({"XDG_DATA_HOME=" + dataHome});
    pid = qeltest::startProgram(QELHOST_BINARY, in.read, out.write, err.write, &env);
    // The child has its own copies of these ends. While the parent still held the output's write
    // end, reading would never report end of file after the host exits.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
  }
  void TearDown() override {
    // End of input asks the host to finish by itself; it gets ten seconds before it is killed, and
    // the directory is removed only after that.
    in.closeWrite();
    qeltest::waitForExit(&pid, std::chrono::seconds(10));
    qeltest::killAndReap(&pid);
    fs::remove_all(dataHome);
  }

  // The assertion returns from this function only, so the test goes on after a failed write, with
  // the failure recorded.
  void send(const std::string& text) { ASSERT_TRUE(qeltest::writeAll(in.write, qeltest::frameOf(text))); }

  // Frames up to and including the version reply sent after the requests:
  // the host answers in order, so everything before it has been handled.
  std::vector<std::string> framesUntilVersion() {
    send(R"({"message":"isVersionVorlenSupported","callback":"done"})");
    std::vector<std::string> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out.read, POLLIN, 0};
      // Waits at most 200 ms at a time so that the one-minute deadline is checked again even when
      // the host stays silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out.read, buf, sizeof buf);
      // End of file or a read error means no version reply can follow, so it leaves the loop and
      // reports the failure below.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // One read may hold several frames or part of one. Whatever is left stays in the member
      // buffer, so a later call continues at the right byte.
      for (std::string text; qeltest::takeFrame(&pending, &text);) {
        if (text.find("\"callback\":\"done\"") != std::string::npos) return frames;
        frames.push_back(std::move(text));
      }
    }
    ADD_FAILURE() << "no version reply within a minute";
    return frames;
  }

  std::vector<fs::path> keptPhotos() const {
    std::vector<fs::path> files;
    const fs::path folder = fs::path(dataHome) / "Quelmoor" / "BubbleSheet Scans";
    // The folder may not exist before a photo is kept; that counts as no photos, where iterating
    // it would throw.
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    }
    return files;
  }

  std::string dataHome;
  pid_t pid = -1;
  qeltest::Pipe in, out, err;
  std::string pending;
};

void expectAnswersOfTruth(const Json::Value& reply, const Json::Value& truth) {
  const Json::Value& results = reply["results"];
  // Entry 0 of the results is the sheet's header, so question q is at q + 1 and the size is one
  // more than the number of questions. Asserting it first keeps the indexing below within the
  // array.
  ASSERT_EQ(truth["questions"].size() + 1, results.size());
  EXPECT_EQ(truth["StudentID"].asString(), results[0]["StudentID"].asString());
  EXPECT_EQ(std::to_string(truth["type"].asInt()), results[0]["type"].asString());
  for (Json::ArrayIndex q = 0; q < truth["questions"].size(); ++q) {
    EXPECT_EQ(truth["questions"][q]["answer"].asString(), results[q + 1]["answer"].asString()) << "question " << q + 1;
    EXPECT_EQ(truth["questions"][q]["answerOrdinals"].asString(), results[q + 1]["answerOrdinals"].asString())
        << "question " << q + 1;
  }
}

TEST_F(GradingHost, ExamplePhotosAreAnsweredOnceUntilResetAndKeptAtFullSize) {
  const std::string dir = QEL_SHEET_DATA_DIR;
  const std::string png = readFile(dir + "/type0-upright.png");
  const Json::Value truth = parse(readFile(dir + "/type0-upright.json"));

  send(photoRequest(png, "onSheet"));
  std::vector<std::string> frames = framesUntilVersion();
  ASSERT_EQ(1u, frames.size());
  EXPECT_NE('\n', frames[0].back()) << "the sheet's reply has no final line feed";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test, and 0 the only passing result.
  EXPECT_EQ(0u, frames[0].rfind("{\"callback\":\"onSheet\",\"results\":[{\"StudentID\":\"S1024\",\"type\":\"0\"}", 0))
      << frames[0].substr(0, 200);
  expectAnswersOfTruth(parse(frames[0]), truth);
  ASSERT_EQ(1u, keptPhotos().size());

  // The same sheet again: refused as a repeat, nothing sent, nothing kept.
  send(photoRequest(png, "onSheet"));
  EXPECT_TRUE(framesUntilVersion().empty());
  EXPECT_EQ(1u, keptPhotos().size());

  // After "resetScan" it is answered again.
  send(R"({"message":"resetScan"})");
  send(photoRequest(png, "again"));
  frames = framesUntilVersion();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0u, frames[0].rfind("{\"callback\":\"again\",", 0));
  expectAnswersOfTruth(parse(frames[0]), truth);

  // Each graded photo kept as 8-bit grey at the photo's own size.
  const auto kept = keptPhotos();
  // Two of the three sends were graded, before and after the reset, so exactly two files are
  // expected.
  ASSERT_EQ(2u, kept.size());
  for (const fs::path& file : kept) {
    unsigned char* pixels = nullptr;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng_decode_file(&pixels, &w, &h, file.c_str(), LCT_GREY, 8)) << file;
    // lodepng allocates the pixels with malloc by default, and only the dimensions are needed
    // here.
    std::free(pixels);
    EXPECT_EQ(truth["width"].asUInt(), w);
    EXPECT_EQ(truth["height"].asUInt(), h);
  }
}

TEST_F(GradingHost, EveryExamplePhotoIsGradedAsItsTruthHasIt) {
  // Each name picks both the photo and its truth file, and also serves as the callback. The photos
  // share one host with no reset between them, so they must not count as repeats of each other.
  for (const char* name : {"type1-quarter-turn", "type15-upside-down", "type10-mirrored"}) {
    const std::string dir = QEL_SHEET_DATA_DIR;
    send(photoRequest(readFile(dir + "/" + name + ".png"), name));
    const std::vector<std::string> frames = framesUntilVersion();
    ASSERT_EQ(1u, frames.size()) << name;
    expectAnswersOfTruth(parse(frames[0]), parse(readFile(dir + "/" + name + ".json")));
  }
}

TEST_F(GradingHost, AColourPhotoOfRedInkIsGradedByItsLuma) {
  // In the red channel alone, which is what a plain grey decoding keeps, red ink is all but paper.
  const sheetgen::SheetLayout& layout = *sheetgen::findLayout(5);
  sheetgen::MarkStyle red;
  red.ink = sheetgen::Ink::RedInk;
  sheetgen::PhotoSpec shot;
  shot.width = 900;
  shot.height = 1200;
  shot.seed = 9;
  const sheetgen::Photo photo = sheetgen::photographSheet(
      sheetgen::layoutGeometry(layout),
      sheetgen::contentFromAnswers(layout, "red-ink", sheetgen::randomAnswers(layout, 9), red, 9), shot);
  ASSERT_FALSE(photo.rgb.empty());
  const std::string path = dataHome + "/red.png";
  // Written directly in the temporary directory, outside the folder of kept photos, and removed
  // with it at teardown.
  ASSERT_TRUE(sheetgen::writePhotoPng(path, photo));
  send(photoRequest(readFile(path), "onSheet"));
  const std::vector<std::string> frames = framesUntilVersion();
  ASSERT_EQ(1u, frames.size());
  const Json::Value reply = parse(frames[0]);
  // One header entry plus 60 questions.
  ASSERT_EQ(61u, reply["results"].size());
  for (int q = 0; q < layout.questions; ++q) {
    EXPECT_EQ(photo.truth.answers[q], reply["results"][q + 1]["answer"].asString()) << "question " << q + 1;
  }
}

TEST_F(GradingHost, TheLargestLayoutMarkedAllOverIsAnsweredUnderTheBrowsersLimit) {
  // Type 10: 100 questions of five choices, with every other question marked
  // in all five; a 12-megapixel colour-free photo as a phone takes it.
  const sheetgen::SheetLayout& layout = *sheetgen::findLayout(10);
  std::vector<std::string> answers;
  // Question 1 (q = 0) gets "C", question 2 gets "ABCDE", and so on, which makes the answers in
  // the reply long.
  for (int q = 0; q < layout.questions; ++q) answers.push_back(q % 2 ? "ABCDE" : "C");
  sheetgen::PhotoSpec shot;
  shot.width = 3000;
  shot.height = 4000;
  shot.angle = 2;
  const sheetgen::Photo photo =
      sheetgen::photographSheet(sheetgen::layoutGeometry(layout),
                                sheetgen::contentFromAnswers(layout, "A-student-with-a-long-identifier-0042", answers,
                                                             sheetgen::MarkStyle{}, 3),
                                shot);
  const std::string path = dataHome + "/large.png";
  ASSERT_TRUE(sheetgen::writeGreyPng(path, photo.grey, photo.width, photo.height));
  send(photoRequest(readFile(path), "onSheet"));
  const std::vector<std::string> frames = framesUntilVersion();
  ASSERT_EQ(1u, frames.size());
  // The four bytes of the length prefix are counted too, so the whole frame must stay below
  // 1048576 bytes.
  EXPECT_LT(frames[0].size() + 4, 1024u * 1024u);
  const Json::Value reply = parse(frames[0]);
  // One header entry plus 100 questions; checked before the loop reads up to index 100.
  ASSERT_EQ(101u, reply["results"].size());
  for (int q = 0; q < layout.questions; ++q) {
    EXPECT_EQ(answers[q], reply["results"][q + 1]["answer"].asString()) << "question " << q + 1;
  }
}

}  // namespace
