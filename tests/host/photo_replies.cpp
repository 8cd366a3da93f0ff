// photo_replies: the accuracy run's photos through the real qelhost, each
// reply and the pixels of each kept PNG written down, or checked against a
// record written earlier, so that a change to the photo path can show that
// every reply stays byte for byte what it was and every kept PNG holds the
// photo's grey pixels.
//
//   host_photo_replies --host PATH/qelhost --record FILE [COUNT]
//   host_photo_replies --host PATH/qelhost --check FILE [COUNT]
//
// The photos are those of the accuracy run (scanner_grading_accuracy) as it
// was when the record in tests/data/photos/replies.txt was written: 300
// sheets of every type, phone and camera sizes, grey and coloured inks.
#include "host/answer_sheet.h"
#include "tests/host/pipe_support.h"
#include "tests/scanner/graded_photo.h"
#include "tools/sheetgen/random.h"

#include <lodepng.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The photo settings of the accuracy run, photo by photo.
class AccuracyPhotos {
 public:
  // The settings come from one random sequence, so the order and number of draws are part of what
  // a record stands for: a draw added, removed or moved changes that photo and those after it.
  // Some draws are conditional, such as the two for an ordinary photo's size and the second one
  // for a shadow. A photo can only be reached by making the ones before it.
  sheetgen::Photo next() {
    const int types[] = {0, 1, 2, 4, 5, 10, 11, 13, 14, 15};
    const int i = index_++;
    sheetgen::PhotoSpec shot;
    const int type = types[i % 10];
    // Photos 7, 32, 57 and so on, twelve in a run of 300.
    const bool big = i % 25 == 7;
    shot.width = big ? 3000 : 900 + 60 * rng_.below(8);
    shot.height = big ? 4000 : 1200 + 60 * rng_.below(8);
    if (rng_.uniform() < 0.3) std::swap(shot.width, shot.height);
    shot.quarterTurns = rng_.below(4);
    shot.angle = rng_.uniform(-8, 8);
    shot.tiltX = rng_.uniform(-0.12, 0.12);
    shot.tiltY = rng_.uniform(-0.12, 0.12);
    shot.fill = rng_.uniform(0.6, 0.88);
    shot.mirror = rng_.uniform() < 0.15;
    shot.blur = rng_.uniform(0.5, 1.4);
    shot.noise = rng_.uniform(0.5, 4);
    shot.exposure = rng_.uniform(0.75, 1.15);
    shot.lightGradient = rng_.uniform(0, 0.35);
    shot.lightAngle = rng_.uniform(0, 360);
    shot.vignette = rng_.uniform(0, 0.3);
    shot.shadow = rng_.uniform() < 0.3 ? rng_.uniform(0.1, 0.3) : 0;
    shot.background = rng_.uniform(40, 140);
    shot.paperMargin = rng_.uniform(6, 16);
    shot.seed = 1000 + static_cast<uint64_t>(i);
    sheetgen::MarkStyle style;
    // One draw picks one style: below 0.2 the darkness range changes, from 0.2 up to 0.35 the
    // coverage range, otherwise neither. No photo gets both.
    const double r = rng_.uniform();
    if (r < 0.2) {
      style.darknessMin = 0.45, style.darknessMax = 0.7;
    } else if (r < 0.35) {
      style.coverageMin = 0.55, style.coverageMax = 0.9;
    }
    const double inkDraw = rng_.uniform();
    if (inkDraw < 0.15) {
      style.ink = sheetgen::Ink::BlueInk;
    } else if (inkDraw < 0.3) {
      style.ink = sheetgen::Ink::RedInk;
    }
    // Photos 11, 31, 51 and so on. Their index ends in 1, so their type is types[1], which is 1.
    if (i % 20 == 11) return makePhotoWithAnswers(type, shot, {}, style);
    return makePhoto(type, shot, 500 + static_cast<uint64_t>(i), style);
  }

 private:
  int index_ = 0;
  sheetgen::Random rng_{2026};
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The order of the bytes matters, and the product wraps modulo 2^64 as unsigned arithmetic does.
// Both constants are part of the record's format: with others, the digests already recorded would
// no longer match.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The host on pipes; frames are read up to a fence request's reply.
class Host {
 public:
  Host(const std::string& path, const std::string& dataHome) {
    // An entry without "=" is taken out, so the host runs without DISPLAY.
    const std::vector<std::string> env = qeltest::environmentWith({"XDG_DATA_HOME=" + dataHome, "DISPLAY"});
    pid_ = qeltest::startProgram(path, in_.read, out_.write, err_.write, &env);
    in_.closeRead();
    out_.closeWrite();
    err_.closeWrite();
    err_.closeRead();
  }
  ~Host() {
    in_.closeWrite();
    qeltest::waitForExit(&pid_, std::chrono::seconds(20));
    qeltest::killAndReap(&pid_);
  }
  bool send(const std::string& text) { return qeltest::writeAll(in_.write, qeltest::frameOf(text)); }
  // The frames before the fence's reply.
  std::vector<std::string> untilFence() {
    send(R"({"message":"isVersionVorlenSupported","callback":"fence"})");
    std::vector<std::string> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
      // Frames already read are used up before more are waited for, and bytes after the fence's
      // reply stay in pending_ for the next call.
      for (std::string text; qeltest::takeFrame(&pending_, &text);) {
        if (text.find("\"callback\":\"fence\"") != std::string::npos) return frames;
        frames.push_back(std::move(text));
      }
      pollfd p{out_.read, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_.read, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    // The host has gone or the two minutes are over. The marker counts as a frame, so the photo's
    // line shows it: after one real reply the line says "(2 frames)", and with none the marker
    // itself is digested as a reply of 10 bytes.
    frames.push_back("(no fence)");
    return frames;
  }

 private:
  pid_t pid_ = -1;
  qeltest::Pipe in_, out_, err_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string hostPath, recordPath, checkPath;
  int count = 300;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--host") && i + 1 < argc) hostPath = argv[++i];
    else if (!std::strcmp(argv[i], "--record") && i + 1 < argc) recordPath = argv[++i];
    else if (!std::strcmp(argv[i], "--check") && i + 1 < argc) checkPath = argv[++i];
    else count = std::atoi(argv[i]);
  }
  // Both empty or both given makes the two sides equal, so exactly one of --record and --check
  // gets through.
  if (hostPath.empty() || recordPath.empty() == checkPath.empty()) {
    std::fprintf(stderr, "usage: host_photo_replies --host PATH/qelhost (--record FILE | --check FILE) [COUNT]\n");
    return 2;
  }
  std::vector<std::string> recorded;
  if (!checkPath.empty()) {
    std::ifstream in(checkPath);
    for (std::string line; std::getline(in, line);) recorded.push_back(line);
  }
  char pattern[] = "/tmp/qel-photo-replies-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dataHome = pattern;
  const fs::path kept = fs::path(dataHome) / "Quelmoor" / "BubbleSheet Scans";

  AccuracyPhotos photos;
  std::vector<std::string> lines;
  int differences = 0;
  {
    // The host's scope closes before the folder is removed, so the host has ended by then.
    Host host(hostPath, dataHome);
    for (int i = 0; i < count; ++i) {
      const sheetgen::Photo photo = photos.next();
      const std::string pngPath = dataHome + "/photo.png";
      sheetgen::writePhotoPng(pngPath, photo);
      const std::string png = readFile(pngPath);
      host.send(R"({"message":"resetScan"})");
      host.send(R"({"message":"processImage","callback":"c","qrdata":"photo","rotation":0,)"
                R"("imgdata":"data:image/png;base64,)" +
                base64Encode(png) + "\"}");
      const std::vector<std::string> frames = host.untilFence();
      std::string line = std::to_string(i);
      if (frames.empty()) {
        line += " no reply";
      } else {
        // The first frame stands for the reply; further ones are counted in the line but not
        // digested.
        const std::string& reply = frames.front();
        char digest[64];
        std::snprintf(digest, sizeof digest, " reply of %zu bytes, FNV-1a %016llx", reply.size(),
                      static_cast<unsigned long long>(fnv1a(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
        line += digest;
      }
      if (frames.size() > 1) line += " (" + std::to_string(frames.size()) + " frames)";
      // The kept PNG must hold the photo's grey, as the host decodes it.
      std::vector<fs::path> files;
      // The folder may not be there until a photo has been kept, and directory_iterator throws on
      // a missing one.
      if (fs::exists(kept)) {
        for (const auto& e : fs::directory_iterator(kept)) files.push_back(e.path());
      }
      if (!files.empty()) {
        unsigned w = 0, h = 0;
        unsigned char* keptGrey = nullptr;
        const unsigned error = lodepng_decode_file(&keptGrey, &w, &h, files.front().c_str(), LCT_GREY, 8);
        unsigned pw = 0, ph = 0;
        uint8_t* grey = decodePhoto(png, &pw, &ph);
        // The order of these tests matters: memcmp runs only when both decodes gave pixels of
        // equal size, so that w x h bytes can be read on both sides.
        const bool same = !error && grey && w == pw && h == ph &&
                          std::memcmp(keptGrey, grey, static_cast<size_t>(w) * h) == 0;
        line += " kept " + std::to_string(w) + "x" + std::to_string(h) + (same ? " photo's pixels" : " OTHER PIXELS");
        // Counted in either mode, so a --record run can also end with exit code 1. With --check
        // one photo may count twice, here and for its line.
        if (!same) ++differences;
        if (files.size() > 1) line += " (" + std::to_string(files.size()) + " files)";
        // free accepts null, so a failed decode needs no case of its own.
        std::free(keptGrey);
        std::free(grey);
        // Cleared for the next photo, whose files.front() must be its own.
        for (const auto& f : files) fs::remove(f);
      } else {
        line += " nothing kept";
      }
      if (!checkPath.empty()) {
        // A record shorter than COUNT makes each photo past its end differ, shown as "(none)". A
        // longer one is compared only as far as COUNT, so a short run can use the full record.
        const bool same = static_cast<size_t>(i) < recorded.size() && recorded[static_cast<size_t>(i)] == line;
        if (!same) {
          ++differences;
          std::printf("photo %d differs:\n  was %s\n  now %s\n", i,
                      static_cast<size_t>(i) < recorded.size() ? recorded[static_cast<size_t>(i)].c_str() : "(none)",
                      line.c_str());
        }
      }
      lines.push_back(line);
    }
  }
  fs::remove_all(dataHome);
  if (!recordPath.empty()) {
    std::ofstream out(recordPath);
    for (const auto& l : lines) out << l << "\n";
  }
  std::printf("%d photos, %d differences\n", count, differences);
  return differences ? 1 : 0;
}
