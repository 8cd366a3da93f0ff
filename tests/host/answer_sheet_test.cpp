/*
 * Follows an answer-sheet photo from base64 text through PNG decoding and the reply to the
 * extension, down to the PNG kept on disk, with LodePNG as the independent reference for what was
 * decoded or stored. Helpers build PNGs, well formed or damaged, and hand them to the code as data
 * URLs. The code under test shares global state: the last student's id, the storing switch, the
 * beep hook, the frame output and XDG_DATA_HOME. The Bridge fixture sets these before a test,
 * except the frame output, which a FrameCatcher must take over before the call that may write a
 * reply.
 */
#include "host/answer_sheet.h"
#include "host/photo_luma.h"

#include "host/dispatch.h"
#include "host/host_state.h"
#include "host/message_writer.h"
#include "host/png_store.h"
#include "platform/beep.h"
#include "platform/std_streams.h"
#include "platform/system_time.h"
#include "scanner/processor_facade.h"
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using qeltest::DebugCapture;
using qeltest::Pipe;

// The encoder's automatic conversion stays on here, so the file may be stored in a smaller form
// than type and depth say, such as a palette for a picture of few colours. Tests that depend on
// the stored form use encodePngAs or their own state.
std::string encodePng(const std::vector<uint8_t>& raw, unsigned w, unsigned h, LodePNGColorType type,
                      unsigned depth) {
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned e = lodepng_encode_memory(&out, &size, raw.data(), w, h, type, depth);
  EXPECT_EQ(0u, e) << lodepng_error_text(e);
  std::string png(reinterpret_cast<char*>(out), size);
  // LodePNG allocates its output with malloc by default, so it is released with free and not
  // delete[].
  std::free(out);
  return png;
}

// raw in the PNG's own form, as told: interlaced or not, and with the row
// filters given (one a row) instead of the encoder's choice.
std::string encodePngAs(const std::vector<uint8_t>& raw, unsigned w, unsigned h, LodePNGColorType type,
                        unsigned depth, bool interlaced = false, const unsigned char* filters = nullptr) {
  LodePNGState state;
  lodepng_state_init(&state);
  state.info_raw.colortype = type;
  state.info_raw.bitdepth = depth;
  state.info_png.color.colortype = type;
  state.info_png.color.bitdepth = depth;
  state.info_png.interlace_method = interlaced ? 1 : 0;
  // With automatic conversion on, the encoder could pick another colour type or depth, and the
  // test would no longer exercise the form it names.
  state.encoder.auto_convert = 0;
  if (filters) {
    state.encoder.filter_strategy = LFS_PREDEFINED;
    // The state just borrows this pointer: the caller's array must hold one entry a row and live
    // until the encoding is done.
    state.encoder.predefined_filters = filters;
  }
  unsigned char* out = nullptr;
  size_t size = 0;
  const unsigned e = lodepng_encode(&out, &size, raw.data(), w, h, &state);
  lodepng_state_cleanup(&state);
  EXPECT_EQ(0u, e) << lodepng_error_text(e);
  // A failed encoding gives an empty string, which callers check with ASSERT_FALSE(png.empty())
  // before they go on.
  std::string png(e ? "" : std::string(reinterpret_cast<char*>(out), size));
  std::free(out);
  return png;
}

std::string greyPng(const std::vector<uint8_t>& grey, unsigned w, unsigned h) {
  return encodePng(grey, w, h, LCT_GREY, 8);
}

// The prefix is 22 characters long, exactly what processImage cuts off before it decodes the rest.
std::string dataUrl(const std::string& png) { return "data:image/png;base64," + base64Encode(png); }

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated.
std::vector<uint8_t> randomGrey(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A PNG header claiming width x height (8-bit grey unless told), with a valid
// IHDR checksum and no pixel data worth the size.
std::string pngClaiming(unsigned width, unsigned height, unsigned char bitDepth = 8, unsigned char colourType = 0) {
  // Starts from a real 2 x 2 file, so that the signature and the chunk layout are right and the
  // claimed header is what the decoder has to judge.
  std::string png = greyPng(std::vector<uint8_t>(4, 128), 2, 2);
  auto* ihdr = reinterpret_cast<unsigned char*>(png.data()) + 8;  // length, "IHDR", data, crc
  const unsigned vals[2] = {width, height};
  for (int k = 0; k < 2; ++k) {
    // PNG stores numbers with the high byte first: 60000 is 0xEA60 and is written as 00 00 EA 60.
    // The width goes to ihdr[8..11] and the height to ihdr[12..15].
    for (int b = 0; b < 4; ++b) ihdr[8 + 4 * k + b] = static_cast<unsigned char>(vals[k] >> (24 - 8 * b));
  }
  ihdr[16] = bitDepth;
  ihdr[17] = colourType;
  // The checksum covers the changed bytes. Left stale, it could get the file refused for its
  // checksum, and the size limits would go untested.
  lodepng_chunk_generate_crc(ihdr);
  return png;
}

// A 100 x 100 grey PNG whose pixel data inflates to 32 MB instead of its 10100 bytes.
std::string pngInflatingBeyondItsSize() {
  // The header calls for 100 rows of one filter byte and 100 pixels, which makes the 10100 bytes.
  // Zeros compress so well that the file stays small although it inflates to 32 MB.
  std::vector<unsigned char> zeros(32u << 20, 0);
  unsigned char* z = nullptr;
  size_t zsize = 0;
  LodePNGCompressSettings settings;
  lodepng_compress_settings_init(&settings);
  EXPECT_EQ(0u, lodepng_zlib_compress(&z, &zsize, zeros.data(), zeros.size(), &settings));
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const unsigned char ihdr[13] = {0, 0, 0, 100, 0, 0, 0, 100, 8, 0, 0, 0, 0};  // 100 x 100, 8-bit grey
  size_t size = sizeof signature;
  // The buffer must come from malloc: lodepng_chunk_create reallocates it as it appends, and
  // updates both png and size.
  auto* png = static_cast<unsigned char*>(std::malloc(size));
  std::memcpy(png, signature, size);
  EXPECT_EQ(0u, lodepng_chunk_create(&png, &size, sizeof ihdr, "IHDR", ihdr));
  EXPECT_EQ(0u, lodepng_chunk_create(&png, &size, static_cast<unsigned>(zsize), "IDAT", z));
  EXPECT_EQ(0u, lodepng_chunk_create(&png, &size, 0, "IEND", nullptr));
  std::string out(reinterpret_cast<char*>(png), size);
  std::free(png);
  std::free(z);
  return out;
}

// Frames written while the test's pipe stands in for standard output.
class FrameCatcher {
 public:
  // Broken pipes are ignored first, because writing to a pipe without a reader raises SIGPIPE,
  // which by default ends the whole test process. Closing the read end then makes the writes fail,
  // for the tests of a reply that can't be sent.
  explicit FrameCatcher(bool broken = false) {
    platform::ignoreBrokenPipe();
    if (broken) pipe_.closeRead();
    setFrameOutputForTesting(pipe_.write);
  }
  // Takes the output away from the pipe before pipe_ is destroyed, so that a later test can't
  // write to a closed descriptor.
  ~FrameCatcher() { setFrameOutputForTesting(platform::kInvalidStream); }
  // Ends the capture and may be called once: the write end has to be closed for drain() to reach
  // the end of the data, and frames written afterwards are no longer caught. The output is
  // redirected before the close, so it never points at a closed pipe.
  std::vector<std::string> frames() {
    setFrameOutputForTesting(platform::kInvalidStream);
    pipe_.closeWrite();
    std::vector<std::string> texts;
    EXPECT_TRUE(qeltest::splitFrames(qeltest::drain(pipe_.read, 20), &texts));
    return texts;
  }
  // Looks without waiting and without taking anything out of the pipe. A hang-up counts as an
  // event for poll() too, so the answer tells of a frame just as long as frames() has not closed
  // the write end.
  bool pending() const {
    struct pollfd p = {pipe_.read, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  Pipe pipe_;
};

// Every test keeps its files under a folder of its own, never in the real home.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side apart. Whatever
    // an earlier process with the same id left behind is removed before the folder is made anew.
    dataHome_ = fs::temp_directory_path() / ("qel-bridge-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dataHome_);
    fs::create_directories(dataHome_);
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    // The globals outlive a test, so they are set here and not taken over from the one before.
    // "Nobody" is an id that no test's results carry, which shows whether a reply has changed it.
    m_lastStudentId = "Nobody";
    m_bStoreLocalImages = 1;
    platform::setBeepHookForTesting([this] { ++beeps_; });
  }
  void TearDown() override {
    // The hook holds this, and the fixture is destroyed after TearDown, so the hook must be gone
    // by then.
    platform::setBeepHookForTesting(nullptr);
    // Storing is left off, so that tests without this fixture don't start with it on.
    m_bStoreLocalImages = 0;
    m_lastStudentId = "Nobody";
    fs::remove_all(dataHome_);
  }
  // Spelled out here and not asked of scanFolder(), so that a change of the folder's place shows
  // up as a failure.
  fs::path scans() const { return dataHome_ / "Quelmoor" / "BubbleSheet Scans"; }
  // A folder not made yet counts as empty; directory_iterator would throw on it. Subfolders are
  // listed along with the files.
  std::vector<fs::path> savedFiles() const {
    std::vector<fs::path> files;
    if (fs::exists(scans())) {
      for (const auto& e : fs::directory_iterator(scans())) files.push_back(e.path());
    }
    return files;
  }

  fs::path dataHome_;
  int beeps_ = 0;
};

// The first map is the sheet's header and the others are one question each. ADim3, AMax and x are
// there to be left out of the reply, which carries the scores, answer and answerOrdinals.
ScanResults gradedResults(const std::string& id = "S1") {
  return {
      {{"StudentID", id}, {"type", "0"}},
      {{"AScore", "200"}, {"ADim3", "210"}, {"AMax", "255"}, {"BScore", "3"}, {"CScore", "4"}, {"DScore", "5"},
       {"EScore", "6"}, {"answer", "A"}, {"answerOrdinals", "1"}},
      {{"AScore", "1"}, {"BScore", "150"}, {"CScore", "2"}, {"answer", "BD"}, {"answerOrdinals", "2, 4"}, {"x", "y"}},
  };
}

// --- base64 ---------------------------------------------------------------------------------

TEST(Base64, DecodesAndStopsWhereTheAlphabetEnds) {
  // Four characters carry three bytes. "TQ" holds 12 bits, of which 8 make "M" and 4 are dropped;
  // a lone "T" has 6 bits, too few for a byte. "+/+/" is 62, 63, 62, 63, whose bits regroup to FB
  // FF BF.
  const std::pair<const char*, std::string> cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},  {"TWE", "Ma"},      // padding changes nothing
      {"TQ==", "M"},   {"TQ", "M"},
      {"T", ""},                            // a single leftover character gives nothing
      {"TWFuT", "Man"},
      {"TWFu TWFu", "Man"},                 // a blank ends the data
      {"TWFu\nTWFu", "Man"},                // so does a line break
      {"TWFu\r\nTWFu", "Man"},
      {"TQ=TWFu", "M"},                     // and the first "="
      {"TWFu-_", "Man"},                    // characters of other alphabets too
      {"", ""},
      {"!TWFu", ""},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(bytes, base64Decode(text)) << '"' << text << '"';
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // These lengths leave 1, 0 and 2 bytes after the last full group of three, so both kinds of
  // padding and none are covered.
  for (size_t n : {size_t{256}, size_t{255}, size_t{254}}) {
    EXPECT_EQ(all.substr(0, n), base64Decode(base64Encode(all.substr(0, n)))) << n;
  }
}

// --- decoding the photo -----------------------------------------------------------------------

TEST(PhotoDecoding, EveryColourTypeAndBitDepthGivesTheSameGrey) {
  // A 6 x 2 picture of 0 and 255 for the small depths, a ramp for the others.
  const unsigned w = 6, h = 2;
  const std::vector<uint8_t> twoTone = {0, 255, 255, 0, 0, 255, 255, 0, 255, 255, 0, 0};
  // All are multiples of 17, which 4 bits can hold exactly, and the 12 different values fit a
  // palette of 16.
  const std::vector<uint8_t> ramp = {0, 17, 34, 51, 68, 85, 102, 119, 136, 170, 204, 255};
  struct Case {
    LodePNGColorType type;
    unsigned depth;
    const std::vector<uint8_t>* grey;
    bool interlaced = false;
  };
  const Case cases[] = {
      {LCT_GREY, 8, &ramp, true},  {LCT_RGBA, 16, &ramp, true}, {LCT_GREY, 1, &twoTone, true},
      {LCT_GREY, 1, &twoTone},    {LCT_GREY, 2, &ramp},     {LCT_GREY, 4, &ramp},    {LCT_GREY, 8, &ramp},
      {LCT_GREY, 16, &ramp},      {LCT_RGB, 8, &ramp},      {LCT_RGB, 16, &ramp},    {LCT_GREY_ALPHA, 8, &ramp},
      {LCT_GREY_ALPHA, 16, &ramp}, {LCT_RGBA, 8, &ramp},    {LCT_RGBA, 16, &ramp},   {LCT_PALETTE, 8, &ramp},
      {LCT_PALETTE, 4, &ramp},    {LCT_PALETTE, 1, &twoTone},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> grey = *c.grey;
    if (c.depth == 2) {
      // Two bits know four levels, so the picture is brought to them first and must then come back
      // unchanged: 102 becomes 85 and 204 becomes 170.
      for (auto& g : grey) g = static_cast<uint8_t>((g / 85) * 85);  // 0, 85, 170, 255
    }
    if (c.depth == 4 && c.type == LCT_GREY) {
      // Four bits hold g / 17. The ramp is already made of such values, so this changes nothing
      // unless the ramp is edited.
      for (auto& g : grey) g = static_cast<uint8_t>((g / 17) * 17);
    }
    // The same picture in the case's form: raw samples, or a palette of the greys.
    LodePNGState state;
    lodepng_state_init(&state);
    state.info_raw.colortype = LCT_GREY;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = c.type;
    state.info_png.color.bitdepth = c.depth;
    // Otherwise the encoder could store several of these cases in one and the same smaller form.
    state.encoder.auto_convert = 0;
    state.info_png.interlace_method = c.interlaced ? 1 : 0;
    if (c.type == LCT_PALETTE) {
      for (uint8_t g : grey) {
        bool have = false;
        for (size_t i = 0; i < state.info_png.color.palettesize; ++i) have |= state.info_png.color.palette[4 * i] == g;
        // A grey is added once. The 12 pixels of the two-tone picture would otherwise make 12
        // entries, while a 1-bit index reaches just two.
        if (!have) lodepng_palette_add(&state.info_png.color, g, g, g, 255);
      }
    }
    unsigned char* out = nullptr;
    size_t size = 0;
    unsigned e = lodepng_encode(&out, &size, grey.data(), w, h, &state);
    lodepng_state_cleanup(&state);
    ASSERT_EQ(0u, e) << c.type << "/" << c.depth << ": " << lodepng_error_text(e);
    std::string png(reinterpret_cast<char*>(out), size);
    std::free(out);

    unsigned dw = 0, dh = 0;
    // The result holds one byte a pixel, row after row without padding. It belongs to the caller,
    // who releases it with free.
    uint8_t* decoded = decodePhoto(png, &dw, &dh);
    ASSERT_NE(nullptr, decoded) << c.type << "/" << c.depth;
    EXPECT_EQ(w, dw);
    EXPECT_EQ(h, dh);
    EXPECT_EQ(grey, std::vector<uint8_t>(decoded, decoded + w * h)) << c.type << "/" << c.depth;
    std::free(decoded);
  }
}

TEST(PhotoDecoding, ColourPhotosAreGreyedByTheirLuma) {
  // Paper white; a mark in red ink (which the red channel alone would lose), and more.
  const struct {
    const char* what;
    uint8_t r, g, b, a;
    // The values fit the usual luma weights 0.299, 0.587 and 0.114: red ink gives 0.299 * 255 =
    // 76.2, so 76. Alpha blends with white: red at 128 gives (76 * 128 + 255 * 127) / 255, about
    // 165.
    uint8_t grey;
  } cases[] = {
      {"white", 255, 255, 255, 255, 255}, {"black", 0, 0, 0, 255, 0},    {"red ink", 255, 0, 0, 255, 76},
      {"green", 0, 255, 0, 255, 150},     {"blue", 0, 0, 255, 255, 29},  {"pencil grey", 90, 90, 90, 255, 90},
      {"orange", 230, 120, 20, 255, 141}, {"black at half alpha", 0, 0, 0, 128, 127},
      {"black fully transparent", 0, 0, 0, 0, 255}, {"red at half alpha", 255, 0, 0, 128, 165},
  };
  const unsigned w = 4, h = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool withAlpha : {false, true}) {
      // A colour that isn't opaque can't be told without an alpha channel; the opaque ones are
      // tried in both forms.
      if (!withAlpha && c.a != 255) continue;
      std::vector<uint8_t> raw;
      for (unsigned i = 0; i < w * h; ++i) {
        // Pixel 5 is the second of the second row. The rest stays white, and pixel 0 is checked
        // below to show that the mark did not spread.
        const bool mark = i == 5;
        raw.push_back(mark ? c.r : 255);
        raw.push_back(mark ? c.g : 255);
        raw.push_back(mark ? c.b : 255);
        if (withAlpha) raw.push_back(mark ? c.a : 255);
      }
      const std::string png = encodePng(raw, w, h, withAlpha ? LCT_RGBA : LCT_RGB, 8);
      unsigned dw = 0, dh = 0;
      // The deleter matches the decoder's malloc, and the buffer is released even when an ASSERT
      // leaves the test early.
      std::unique_ptr<uint8_t, decltype(&std::free)> grey(decodePhoto(png, &dw, &dh), &std::free);
      ASSERT_NE(nullptr, grey);
      EXPECT_EQ(c.grey, grey.get()[5]);
      EXPECT_EQ(255, grey.get()[0]);
    }
  }
}

// The photo decoded row by row gives what LodePNG's whole decode and the
// luma give, for every filter type (random pixels make each one matter).
// Large photos are inflated on one thread and unfiltered on another.
TEST(PhotoDecoding, RowByRowEqualsTheWholeDecodeForEveryFilter) {
  const struct {
    LodePNGColorType type;
    unsigned depth;
    int channels;
    unsigned w, h;
  } forms[] = {{LCT_GREY, 8, 1, 37, 12},       {LCT_GREY, 16, 1, 37, 12},       {LCT_RGB, 8, 3, 37, 12},
               {LCT_RGB, 16, 3, 37, 12},       {LCT_GREY_ALPHA, 8, 2, 37, 12},  {LCT_GREY_ALPHA, 16, 2, 37, 12},
               {LCT_RGBA, 8, 4, 37, 12},       {LCT_RGBA, 16, 4, 37, 12},       {LCT_RGB, 8, 3, 1500, 1001},
               {LCT_RGBA, 16, 4, 700, 401}};
  for (const auto& f : forms) {
    const unsigned w = f.w, h = f.h;
    std::vector<unsigned char> filters(h);
    for (unsigned y = 0; y < h; ++y) filters[y] = static_cast<unsigned char>(y % 5);  // none, sub, up, average, Paeth
    SCOPED_TRACE(std::to_string(f.type) + "/" + std::to_string(f.depth) + " " + std::to_string(w) + " x " +
                 std::to_string(h));
    // The size is in bytes: 37 x 12 pixels of RGB at 16 bits take 444 * 3 * 16 / 8 = 2664. The
    // seed differs with type and depth, so the forms don't all share the same data.
    const std::vector<uint8_t> raw = randomGrey(static_cast<size_t>(w) * h * f.channels * f.depth / 8, f.type + f.depth);
    const std::string png = encodePngAs(raw, w, h, f.type, f.depth, false, filters.data());
    ASSERT_FALSE(png.empty());

    // The reference: LodePNG to 8 bits a sample, then grey.
    const LodePNGColorType eight = f.type;
    unsigned char* whole = nullptr;
    unsigned rw = 0, rh = 0;
    // The colour type is kept and only the depth is brought to 8 bits, so the reference keeps its
    // channels and LodePNG takes the high byte of a 16-bit sample: 0x12FF becomes 0x12.
    ASSERT_EQ(0u, lodepng_decode_memory(&whole, &rw, &rh, reinterpret_cast<const unsigned char*>(png.data()),
                                        png.size(), eight, 8));
    std::vector<uint8_t> expected(static_cast<size_t>(w) * h);
    if (f.channels == 1) {
      std::memcpy(expected.data(), whole, expected.size());
    } else {
      // The reference uses the program's own luma, so this test vouches for the inflating, the
      // unfiltering and the order of rows. The luma's weights are pinned by the fixed values in
      // ColourPhotosAreGreyedByTheirLuma.
      lumaOfColour(whole, expected.size(), f.channels, expected.data());
    }
    std::free(whole);

    unsigned dw = 0, dh = 0;
    std::unique_ptr<uint8_t, decltype(&std::free)> grey(decodePhoto(png, &dw, &dh), &std::free);
    ASSERT_NE(nullptr, grey);
    ASSERT_EQ(w, dw);
    ASSERT_EQ(h, dh);
    EXPECT_EQ(expected, std::vector<uint8_t>(grey.get(), grey.get() + expected.size()));
  }
}

// Grey with alpha lies over white paper, as a colour photo with alpha does.
TEST(PhotoDecoding, GreyWithAlphaIsCompositedOverWhite) {
  const struct {
    // Blended as (grey * alpha + 255 * (255 - alpha)) / 255: for 100 at alpha 64 that is (6400 +
    // 48705) / 255, which gives 216.
    uint8_t grey, alpha, expected;
  } cases[] = {{0, 255, 0}, {0, 128, 127}, {0, 0, 255}, {90, 255, 90}, {100, 64, 216}};
  for (bool interlaced : {false, true}) {  // the row decoder and LodePNG's
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.grey) + "/" + std::to_string(c.alpha) + (interlaced ? " interlaced" : ""));
      std::vector<uint8_t> raw;
      for (int i = 0; i < 6; ++i) {
        // Pixel 4 is the middle of the second row, so a decoder that mixes up rows or channels
        // misses it; pixel 0 must stay white.
        raw.push_back(i == 4 ? c.grey : 255);
        raw.push_back(i == 4 ? c.alpha : 255);
      }
      const std::string png = encodePngAs(raw, 3, 2, LCT_GREY_ALPHA, 8, interlaced);
      ASSERT_FALSE(png.empty());
      unsigned dw = 0, dh = 0;
      std::unique_ptr<uint8_t, decltype(&std::free)> grey(decodePhoto(png, &dw, &dh), &std::free);
      ASSERT_NE(nullptr, grey);
      EXPECT_EQ(c.expected, grey.get()[4]);
      EXPECT_EQ(255, grey.get()[0]);
    }
  }
}

// A file the whole decode refuses is refused by the row decoder too.
TEST(PhotoDecoding, DamagedPixelDataIsRefusedAsLodePngRefusesIt) {
  for (auto [w, h] : {std::pair{64u, 16u}, std::pair{2400u, 2000u}}) {  // on one thread, and on two
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::vector<uint8_t> grey = randomGrey(static_cast<size_t>(w) * h, 5);
    const std::string good = encodePng(grey, w, h, LCT_GREY, 8);
    const size_t idat = good.find("IDAT");
    ASSERT_NE(std::string::npos, idat);
    // A chunk is its length in four bytes, high byte first, then its type, data and checksum, so
    // the length stands just before "IDAT". The casts to uint8_t come first because char may be
    // signed, and a byte above 127 would otherwise fill the upper bits with ones.
    const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(good[idat - 4])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(good[idat - 3])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(good[idat - 2])) << 8) |
                            static_cast<uint8_t>(good[idat - 1]);
    const struct {
      const char* what;
      // Counted from the "I" of "IDAT", the data begin at idat + 4, the checksum at idat + 4 +
      // length and the next chunk at idat + 8 + length. The last case therefore keeps the pixel
      // data and their checksum whole.
      std::string png;
    } cases[] = {
        {"a flipped bit in the pixel data", [&] { std::string p = good; p[idat + 4 + length / 2] ^= 0x10; return p; }()},
        {"a wrong checksum of the chunk", [&] { std::string p = good; p[idat + 4 + length] ^= 1; return p; }()},
        {"the file cut in its pixel data", good.substr(0, idat + 4 + length / 2)},
        {"no end chunk", good.substr(0, idat + 8 + length)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      unsigned char* out = nullptr;
      unsigned w = 0, h = 0;
      const unsigned lodepngError = lodepng_decode_memory(&out, &w, &h, reinterpret_cast<const unsigned char*>(c.png.data()),
                                                          c.png.size(), LCT_GREY, 8);
      std::free(out);
      unsigned dw = 0, dh = 0;
      std::unique_ptr<uint8_t, decltype(&std::free)> decoded(decodePhoto(c.png, &dw, &dh), &std::free);
      // Asks for agreement and not for a refusal: whether a file counts as damaged is LodePNG's
      // decision, and decodePhoto has to follow it in both directions.
      EXPECT_EQ(lodepngError != 0, decoded == nullptr) << lodepng_error_text(lodepngError);
    }
  }
}

TEST(PhotoDecoding, RedInkStaysDarkInAPalettePhoto) {
  LodePNGState state;
  lodepng_state_init(&state);
  // The raw data are palette indices as well, so the encoder has no colours to convert and the
  // file holds the indices as given.
  state.info_raw.colortype = LCT_PALETTE;
  state.info_raw.bitdepth = 8;
  state.info_png.color.colortype = LCT_PALETTE;
  state.info_png.color.bitdepth = 8;
  state.encoder.auto_convert = 0;
  // The raw form and the stored form each have a palette of their own, and the two must match.
  // Index 0 is the paper, index 1 the red ink.
  for (LodePNGColorMode* m : {&state.info_raw, &state.info_png.color}) {
    lodepng_palette_add(m, 250, 250, 250, 255);
    lodepng_palette_add(m, 200, 10, 10, 255);
  }
  const std::vector<uint8_t> indices = {0, 1, 1, 0, 0, 1};
  unsigned char* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(0u, lodepng_encode(&out, &size, indices.data(), 3, 2, &state));
  lodepng_state_cleanup(&state);
  const std::string png(reinterpret_cast<char*>(out), size);
  std::free(out);
  unsigned dw = 0, dh = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> grey(decodePhoto(png, &dw, &dh), &std::free);
  ASSERT_NE(nullptr, grey);
  // The red (200, 10, 10) gives 59.8 + 5.9 + 1.1 = 66.8, so 67. Its red channel alone would give
  // 200, close to the paper's 250.
  EXPECT_EQ((std::vector<uint8_t>{250, 67, 67, 250, 250, 67}), std::vector<uint8_t>(grey.get(), grey.get() + 6));
}

TEST_F(Bridge, AnyTwentyTwoCharactersBeforeTheDataAreSkipped) {
  const std::string base64 = base64Encode(greyPng(std::vector<uint8_t>(80 * 70, 180), 80, 70));
  const std::string prefixes[] = {"data:image/png;base64,", "data:image/gif;base64,", "data:text/plain;base64",
                                  "0123456789abcdefghijkl"};
  for (const std::string& prefix : prefixes) {
    // The cut goes by length and not by content, so the third prefix does without the comma:
    // "data:text/plain;base64" already has 22 characters.
    ASSERT_EQ(22u, prefix.size());
    std::string imgdata = prefix + base64;
    ScanResults out;
    EXPECT_EQ(-700, processImage(imgdata, &out)) << prefix;  // decoded; no sheet in a plain grey photo
    EXPECT_EQ(base64, imgdata);                              // the prefix is gone, in place
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(Bridge, BadPhotosEndWithAStatusAndNoReply) {
  const std::string good = greyPng(std::vector<uint8_t>(100 * 80, 200), 100, 80);
  struct Case {
    const char* what;
    std::string imgdata;
    int code;
    // A part of a line that must be logged, or null where the case expects no special line.
    const char* log;
  };
  // The limits, with numbers: 8192 x 8192 at 8 bytes a pixel is 536870912 bytes, twice the limit
  // of 268435456. 8192 x 4097 at 8 bytes is 268500992, one row too many. 8192 x 8192 at 4 bytes is
  // exactly the limit and goes on to the decoder. 40000 x 10 has few pixels, so it is refused for
  // its width.
  const Case cases[] = {
      {"not a PNG", "data:image/png;base64," + base64Encode("GIF89a this is no PNG at all"), -1,
       "|||||||||||  lodepng_decode_memory() returned: "},
      {"truncated PNG", dataUrl(good.substr(0, good.size() / 2)), -1, "|||||||||||  lodepng_decode_memory() returned: "},
      {"corrupt pixel data", [&] {
         std::string bad = good;
         // The signature and the IHDR chunk take the first 33 bytes, so the header stays readable
         // and the damage is met later. XOR with 0x5A changes every byte it touches.
         for (size_t i = 45; i < 60 && i < bad.size(); ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
         return dataUrl(bad);
       }(),
       -1, "|||||||||||  lodepng_decode_memory() returned: "},
      {"header claiming 60000 x 60000", dataUrl(pngClaiming(60000, 60000)), -1, "larger than the limit"},
      {"header claiming 30000 x 30000", dataUrl(pngClaiming(30000, 30000)), -1, "larger than the limit"},
      {"header claiming 40000 x 10", dataUrl(pngClaiming(40000, 10)), -1, "larger than the limit"},
      {"16-bit RGBA at the pixel limit: 512 MB to decode", dataUrl(pngClaiming(8192, 8192, 16, 6)), -1,
       "to decode, more than the limit of 268435456; not decoded"},
      {"16-bit RGBA just above the memory limit", dataUrl(pngClaiming(8192, 4097, 16, 6)), -1,
       "to decode, more than the limit of 268435456; not decoded"},
      {"8-bit RGBA at the pixel limit fits: decoded, its data is missing", dataUrl(pngClaiming(8192, 8192, 8, 6)), -1,
       "|||||||||||  lodepng_decode_memory() returned: "},
      {"pixel data inflating far beyond the header's size", dataUrl(pngInflatingBeyondItsSize()), -1,
       lodepng_error_text(109)},
      {"shorter than the prefix", "data:image/png", -1, "|||||||||||  lodepng_decode_memory() returned: "},
      {"only the prefix", "data:image/png;base64,", -1, "|||||||||||  lodepng_decode_memory() returned: "},
      {"1 x 1 photo", dataUrl(greyPng({77}, 1, 1)), -700, nullptr},
      {"smaller than the local mean's window", dataUrl(greyPng(std::vector<uint8_t>(40 * 30, 90), 40, 30)), -700,
       nullptr},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    FrameCatcher out;
    // The request handler changes the string in place, so it gets a copy and the case keeps its
    // own.
    std::string imgdata = c.imgdata;
    EXPECT_EQ(c.code, handleProcessImageRequest(imgdata, "cb")) << c.what;
    EXPECT_TRUE(out.frames().empty()) << c.what;
    if (c.log) {
      bool seen = false;
      // Looks for a part of the line, as the rest, such as the width and height, differs from case
      // to case.
      for (const std::string& line : log.lines()) seen |= line.find(c.log) != std::string::npos;
      EXPECT_TRUE(seen) << c.what << ": " << (log.lines().empty() ? "" : log.lines().back());
    }
    // Unanswered: the last line says so, with the code and its meaning.
    ASSERT_FALSE(log.lines().empty()) << c.what;
    EXPECT_EQ(unansweredPhotoLine(c.code), log.lines().back()) << c.what;
    EXPECT_TRUE(savedFiles().empty()) << c.what;
  }
  // One check for all the cases: no photo that goes unanswered may beep.
  EXPECT_EQ(0, beeps_);
}

TEST(UnansweredPhoto, LineNamesTheCodeAndWhatItMeans) {
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {-700, "answer sheet not graded: -700, no sheet found in the photo"},
      {-702, "answer sheet not graded: -702, no sheet type read from the QR code"},
      {-703, "answer sheet not graded: -703, the same student as the sheet answered last"},
      {-1, "answer sheet not graded: -1, the photo could not be read"},
      {-199, "answer sheet not graded: -199, the reply could not be written"},
      {-711, "answer sheet not graded: -711, no answers were decided"},
      {-5, "answer sheet not graded: -5, unknown status"},
  };
  // The last case is a code without a meaning of its own; it still gets a full line, with "unknown
  // status".
  for (const auto& c : cases) EXPECT_EQ(c.line, unansweredPhotoLine(c.code));
}

TEST_F(Bridge, DecoderDiagnosticNamesTheErrorAndTheSize) {
  DebugCapture log;
  std::string imgdata = "data:image/png;base64," + base64Encode("not a png");
  ScanResults out;
  EXPECT_EQ(-1, processImage(imgdata, &out));
  // Error 27 is LodePNG's answer to data shorter than a PNG header, as these 9 bytes are. The
  // header is never read, so width and height are still 0 in the line.
  EXPECT_TRUE(log.contains("|||||||||||  lodepng_decode_memory() returned: " + std::string(lodepng_error_text(27)) +
                           ", width: 0, and height: 0"));
}

TEST_F(Bridge, AcceptedRequestThroughTheDispatcher) {
  const std::string png = greyPng(std::vector<uint8_t>(120 * 90, 150), 120, 90);
  struct Case {
    std::string imgdata;
    int code;
  };
  // "AAAA" is valid base64 for three zero bytes, so the request itself is accepted and the photo
  // is what fails.
  const Case cases[] = {{dataUrl(png), -700}, {"data:image/png;base64,AAAA", -1}};
  for (const Case& c : cases) {
    FrameCatcher out;
    Request doc;
    // The data URL can be pasted in as it is, because base64 has no quotes or backslashes that
    // JSON would want escaped.
    const std::string json = R"({"message":"processImage","qrdata":"q","rotation":0,"callback":"cb","imgdata":")" +
                             c.imgdata + "\"}";
    doc.Parse(json.c_str());
    ASSERT_TRUE(doc.IsObject());
    DebugCapture log;
    // The dispatcher hands back the photo's status. As no frame is sent, the log line is the other
    // trace of the failure.
    EXPECT_EQ(c.code, handleMessage(doc, "processImage"));
    EXPECT_TRUE(out.frames().empty());
    EXPECT_TRUE(log.contains(unansweredPhotoLine(c.code))) << c.code;
  }
}

// --- the reply ----------------------------------------------------------------------------------

TEST_F(Bridge, GradedSheetIsAnsweredAfterTheBeep) {
  FrameCatcher out;
  bool frameBeforeBeep = false;
  // Replaces the hook of SetUp, so it has to count the beep itself. It looks into the pipe at the
  // very moment of the beep: a reply already written would show up as pending.
  platform::setBeepHookForTesting([&] {
    ++beeps_;
    frameBeforeBeep = out.pending();
  });
  EXPECT_EQ(1, replyToScan(1, gradedResults("S1"), "cb"));
  EXPECT_EQ(1, beeps_);
  EXPECT_FALSE(frameBeforeBeep);
  const std::vector<std::string> frames = out.frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(
      R"({"callback":"cb","results":[{"StudentID":"S1","type":"0"},)"
      R"({"AScore":"200","BScore":"3","CScore":"4","DScore":"5","EScore":"6","answer":"A","answerOrdinals":"1"},)"
      R"({"AScore":"1","BScore":"150","CScore":"2","answer":"BD","answerOrdinals":"2, 4"}]})",
      frames[0]);  // no final line feed
  // The id is taken from the header of the results once the reply is out; ReplyCases shows that it
  // stays as it was when the writing fails.
  EXPECT_EQ("S1", m_lastStudentId);
}

TEST_F(Bridge, ReplyCases) {
  struct Case {
    const char* what;
    int status;
    ScanResults results;
    std::string callback;
    bool broken;
    int code;
    size_t frames;
    std::string lastId;
    const char* log;
  };
  // m_lastStudentId moves only when a reply was written, even if the new id is empty. A status
  // below zero is returned as it came, with the results ignored. Results with nothing but a header
  // keep status 1, yet send no frame. A failed write turns status 1 into -199.
  const Case cases[] = {
      {"not graded", -700, {}, "cb", false, -700, 0, "Nobody", nullptr},
      {"repeat", -703, gradedResults(), "cb", false, -703, 0, "Nobody", nullptr},
      {"header only", 1, {{{"StudentID", "S1"}, {"type", "0"}}}, "cb", false, 1, 0, "Nobody",
       "============> RetList is empty. No answers returned <==============="},
      {"no callback name", 1, gradedResults("S2"), "", false, 1, 1, "S2", nullptr},
      {"empty student", 1, gradedResults(""), "cb", false, 1, 1, "", nullptr},
      {"writer broken", 1, gradedResults("S3"), "cb", true, -199, 0, "Nobody",
       "||||||| sendMessageToExtension() FAILED. WHY?\r\n"},
  };
  for (const Case& c : cases) {
    // The cases that reply change the id, so each one starts from "Nobody" again.
    m_lastStudentId = "Nobody";
    DebugCapture log;
    FrameCatcher out(c.broken);
    EXPECT_EQ(c.code, replyToScan(c.status, c.results, c.callback)) << c.what;
    // In the broken case the read end is closed already, so there is nothing to drain.
    if (!c.broken) {
      const auto frames = out.frames();
      EXPECT_EQ(c.frames, frames.size()) << c.what;
      if (!frames.empty()) {
        // Must be found at position 0: the frame begins with the callback, followed by the header
        // of the results. An empty callback name is sent as an empty string.
        EXPECT_EQ(0u, frames[0].find("{\"callback\":\"" + c.callback + "\",\"results\":[{\"StudentID\":\"" +
                                     c.lastId + "\""))
            << frames[0];
      }
    }
    EXPECT_EQ(c.lastId, m_lastStudentId) << c.what;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
  }
}

TEST(ScanResultsJson, HeaderFirstThenTheSentKeysOfEveryQuestion) {
  const ScanResults results = {
      {{"type", "10"}},  // no StudentID: empty in the header, and sent like a question
      {{"EScore", "1"}, {"EDim3", "2"}, {"EMax", "3"}, {"answer", "-"}, {"answerOrdinals", ""}},
      {{"StudentID", "skipped"}, {"AScore", "9"}},
      {},
  };
  Json::Value v = scanResultsToJSONVal(results);
  // Four maps go in and four values come out, but not one for one. The first map gives the header
  // v[0] and, having no StudentID, also the empty question v[1], since type isn't a question's
  // key. The second gives v[2]. The third has a StudentID and is skipped, AScore and all. The
  // empty map gives v[3].
  ASSERT_EQ(4u, v.size());
  EXPECT_EQ("", v[0]["StudentID"].asString());
  EXPECT_EQ("10", v[0]["type"].asString());
  EXPECT_EQ(2u, v[0].size());
  EXPECT_TRUE(v[1].isObject());
  EXPECT_EQ(0u, v[1].size());
  // EDim3 and EMax are not sent. JsonCpp returns the names sorted, so the expected list has to be
  // sorted too.
  EXPECT_EQ((std::vector<std::string>{"EScore", "answer", "answerOrdinals"}), v[2].getMemberNames());
  EXPECT_TRUE(v[3].isObject());
  EXPECT_EQ(0u, v[3].size());
}

TEST(ScanResultsJson, ExtractStudentId) {
  DebugCapture log;
  EXPECT_EQ("", extractStudentID({}));
  // An empty list is no error and logs nothing. This must be checked before the next call, which
  // does log and writes to the same capture.
  EXPECT_FALSE(log.contains("inside extractStudentID() -- Error. Student ID not in scan results\r\n"));
  EXPECT_EQ("", extractStudentID({{{"type", "0"}}, {{"StudentID", "later"}}}));
  EXPECT_TRUE(log.contains("inside extractStudentID() -- Error. Student ID not in scan results\r\n"));
  // The id is returned as it stands; the leading blank is not trimmed. In the call above, an id
  // found in a later map did not count.
  EXPECT_EQ(" 42", extractStudentID({{{"StudentID", " 42"}}}));
}

TEST(ProcessorMessages, WrittenUnchangedBelow2048Characters) {
  // The cases keep pointers into these strings, so the strings must outlive them. 2047 characters
  // are the longest text written; one of 2048 is dropped whole and not cut.
  const std::string long2047(2047, 'x'), long2048(2048, 'x');
  struct Case {
    const char* text;
    bool written;
  };
  const Case cases[] = {{"orientation val is 270", true}, {nullptr, false}, {long2047.c_str(), true},
                        {long2048.c_str(), false}, {"caf\xc3\xa9", true}};
  for (const Case& c : cases) {
    DebugCapture log;
    onProcessorError(nullptr, 3, c.text);
    if (c.written) {
      EXPECT_TRUE(log.contains("Error code: 3 -- Msg:  " + std::string(c.text) + "\r\n"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// --- the PNG store ---------------------------------------------------------------------------

TEST(PngStore, FileNameFromTheLocalTimeAndTheTick) {
  struct Case {
    platform::LocalTime t;
    uint32_t tick;
    const char* name;
  };
  const Case cases[] = {
      {{2024, 3, 5, 7, 8, 9}, 0xBEEF, "Scan_2024-03-05_07_08_09_0000BEEF.png"},
      {{1999, 12, 31, 23, 59, 59}, 0xFFFFFFFFu, "Scan_1999-12-31_23_59_59_FFFFFFFF.png"},
      {{2030, 1, 1, 0, 0, 0}, 0, "Scan_2030-01-01_00_00_00_00000000.png"},
  };
  // Each field is padded to a fixed width, the tick to eight upper-case hex digits, so 0xBEEF
  // becomes 0000BEEF. Names of equal length sort by their time.
  for (const Case& c : cases) EXPECT_EQ(c.name, scanFileName(c.t, c.tick));
}

TEST(PngStore, KeptPngIsAlways8BitGreyOfTheWholePhoto) {
  // Two grey levels, which an encoder left to itself writes at 1 bit a pixel.
  struct Case {
    const char* what;
    std::vector<uint8_t> grey;
    int w, h;
  };
  std::vector<uint8_t> twoLevels(64 * 48);
  // Runs of seven pixels: 0 to 6 are black, 7 to 13 white. As 64 is no multiple of 7, the pattern
  // shifts from row to row and a misplaced row would be noticed.
  for (size_t i = 0; i < twoLevels.size(); ++i) twoLevels[i] = (i / 7) % 2 ? 255 : 0;
  const Case cases[] = {{"two levels", twoLevels, 64, 48},
                        {"one level", std::vector<uint8_t>(5 * 3, 128), 5, 3},
                        {"a photo", randomGrey(301 * 199, 5), 301, 199}};
  for (const Case& c : cases) {
    auto bitmap = createBitmapFromGrayscale(c.grey.data(), c.w, c.h);
    ASSERT_NE(nullptr, bitmap);
    const std::vector<uint8_t> png = encodeBitmapPng(*bitmap);
    ASSERT_FALSE(png.empty()) << c.what;
    LodePNGState state;
    lodepng_state_init(&state);
    unsigned w = 0, h = 0;
    // Reads the header alone and so tells the form in the file. The decoding below converts to
    // 8-bit grey whatever is stored and couldn't show it.
    ASSERT_EQ(0u, lodepng_inspect(&w, &h, &state, png.data(), png.size())) << c.what;
    EXPECT_EQ(LCT_GREY, state.info_png.color.colortype) << c.what;
    EXPECT_EQ(8u, state.info_png.color.bitdepth) << c.what;
    lodepng_state_cleanup(&state);
    unsigned char* decoded = nullptr;
    ASSERT_EQ(0u, lodepng_decode_memory(&decoded, &w, &h, png.data(), png.size(), LCT_GREY, 8)) << c.what;
    EXPECT_EQ(unsigned(c.w), w);
    EXPECT_EQ(unsigned(c.h), h);
    EXPECT_TRUE(std::equal(c.grey.begin(), c.grey.end(), decoded)) << c.what;
    std::free(decoded);
  }
}

// The rows are deflated in bands on several threads and joined into one
// stream: the file must decode, checksums and all, to the photo's pixels,
// with one band, several, and more rows than the bands' limit spreads.
TEST(PngStore, GreyPngInBandsDecodesToThePhotosPixels) {
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {5, 300}, {257, 513}, {700, 4500}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
    // With random pixels, a band that is lost, doubled or joined in the wrong order can hardly go
    // unnoticed.
    const std::vector<uint8_t> grey = randomGrey(static_cast<size_t>(size.w) * size.h, size.w + size.h);
    const std::vector<uint8_t> png = encodeGreyPng(grey.data(), size.w, size.h);
    ASSERT_FALSE(png.empty());
    LodePNGState state;
    lodepng_state_init(&state);
    // LodePNG's default output is RGBA; asking for 8-bit grey gives one byte a pixel, to be
    // compared directly with the input.
    state.info_raw.colortype = LCT_GREY;
    state.info_raw.bitdepth = 8;
    unsigned char* out = nullptr;
    unsigned w = 0, h = 0;
    const unsigned e = lodepng_decode(&out, &w, &h, &state, png.data(), png.size());
    // Copied before the cleanup, which frees what the state owns. The colour type and depth are
    // plain values and stay valid in the copy; its palette pointer would not.
    const LodePNGColorMode stored = state.info_png.color;
    lodepng_state_cleanup(&state);
    ASSERT_EQ(0u, e) << lodepng_error_text(e);
    EXPECT_EQ(LCT_GREY, stored.colortype);
    EXPECT_EQ(8u, stored.bitdepth);
    EXPECT_EQ(static_cast<unsigned>(size.w), w);
    EXPECT_EQ(static_cast<unsigned>(size.h), h);
    EXPECT_EQ(grey, std::vector<uint8_t>(out, out + grey.size()));
    std::free(out);
  }
}

TEST(PngStore, BitmapHasEqualColoursAndOpaqueAlpha) {
  const std::vector<uint8_t> grey = {0, 10, 200, 255, 128, 7};
  auto bitmap = createBitmapFromGrayscale(grey.data(), 3, 2);
  ASSERT_NE(nullptr, bitmap);
  // Three pixels of four bytes, with no padding at the end of a row.
  EXPECT_EQ(12, bitmap->stride);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const uint8_t* p = bitmap->bits.data() + y * bitmap->stride + 4 * x;
      const uint8_t g = grey[y * 3 + x];
      EXPECT_EQ((std::vector<uint8_t>{g, g, g, 255}), std::vector<uint8_t>(p, p + 4));
    }
  }
  // An empty picture gives no bitmap at all, where one might expect a bitmap without pixels.
  EXPECT_EQ(nullptr, createBitmapFromGrayscale(grey.data(), 0, 2));
}

// A facade holding a kept photo, as the sheet finder leaves it.
void keepFrame(ProcessorFacade& f, const std::vector<uint8_t>& grey, int w, int h) {
  // The image is allocated for w x h pixels and the copy below checks no bounds, so grey must hold
  // exactly that many bytes.
  ImagePtr frame(allocImage(w, h));
  std::copy(grey.begin(), grey.end(), frame->m_image->pixels());
  // The processor takes over the image, and storeKeptFrame then finds it through the facade.
  f.processor()->m_frame = std::move(frame);
}

TEST_F(Bridge, KeptFrameIsSavedAtFullSizeUnderTheTimeAndTick) {
  const int w = 333, h = 251;
  const std::vector<uint8_t> grey = randomGrey(static_cast<size_t>(w) * h, 11);
  ProcessorFacade facade;
  keepFrame(facade, grey, w, h);

  const platform::LocalTime before = platform::localTimeNow();
  // The ticks taken before and after the save enclose the one that goes into the file's name.
  const uint32_t tickBefore = platform::millisecondsSinceBoot();
  storeKeptFrame(facade, gradedResults());
  const uint32_t tickAfter = platform::millisecondsSinceBoot();

  const auto files = savedFiles();
  ASSERT_EQ(1u, files.size());
  const std::string name = files[0].filename().string();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  unsigned tick = 0;
  // %n doesn't count as a conversion, so seven are expected. If ".png" didn't match, sscanf would
  // still return 7 but leave used at 0, and the comparison with the name's length catches that as
  // well as anything after the ending.
  ASSERT_EQ(7, std::sscanf(name.c_str(), "Scan_%4d-%2d-%2d_%2d_%2d_%2d_%8X.png%n", &year, &month, &day, &hour, &minute,
                           &second, &tick, &used))
      << name;
  EXPECT_EQ(name.size(), static_cast<size_t>(used)) << name;
  // sscanf also accepts numbers without leading zeros and lower-case hex, so the name is built
  // again from the parts and compared.
  EXPECT_EQ(scanFileName({year, month, day, hour, minute, second}, tick), name);  // zero-padded, upper-case hex
  EXPECT_EQ(before.year, year);  // a run across New Year's midnight would fail here
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 61);
  // Compared as distances from tickBefore, in unsigned arithmetic, so that a counter running over
  // in between does no harm: from 0xFFFFFFF0 to 5 is 21.
  EXPECT_LE(tick - tickBefore, tickAfter - tickBefore);

  unsigned char* decoded = nullptr;
  unsigned dw = 0, dh = 0;
  ASSERT_EQ(0u, lodepng_decode_file(&decoded, &dw, &dh, files[0].c_str(), LCT_GREY, 8));
  EXPECT_EQ(unsigned(w), dw);
  EXPECT_EQ(unsigned(h), dh);
  EXPECT_TRUE(std::equal(grey.begin(), grey.end(), decoded));
  std::free(decoded);
}

TEST_F(Bridge, AKeptPngCancelledIsNeitherMadeNorSaved) {
  const int w = 700, h = 900;  // several bands
  const std::vector<uint8_t> grey = randomGrey(static_cast<size_t>(w) * h, 3);
  // Set before the encoding begins, so the outcome doesn't depend on how fast the threads are.
  // With the flag cleared, the same call must give the pieces.
  std::atomic<bool> cancelled{true};
  EXPECT_TRUE(encodeGreyPngPieces(grey.data(), w, h, &cancelled).empty());
  cancelled = false;
  EXPECT_FALSE(encodeGreyPngPieces(grey.data(), w, h, &cancelled).empty());

  for (const bool cancel : {false, true}) {
    ProcessorFacade facade;
    keepFrame(facade, grey, w, h);
    // Declared after the facade and so destroyed before it: the frame handed to start() outlives
    // the work on it.
    KeptPng kept;
    kept.start(*facade.frame());
    ASSERT_TRUE(kept.started());
    if (cancel) kept.cancel();
    // A cancelled PNG must not be replaced by a fresh encoding of the frame, although the facade
    // still has it: no file may appear.
    storeKeptFrame(facade, gradedResults(), &kept);
    EXPECT_EQ(cancel ? 0u : 1u, savedFiles().size()) << "cancelled " << cancel;
    // The folder is emptied for the next round, which counts from zero; the file of the first
    // round would otherwise look like one saved after the cancelling.
    for (const auto& f : savedFiles()) fs::remove(f);
  }
}

TEST_F(Bridge, StaleTemporariesOfEarlierSavesGoAtTheNextSave) {
  fs::create_directories(scans());
  // Old enough to count as left behind, while a file just written is not. The test doesn't pin the
  // exact age in between.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"Scan_2026-12-31_23_59_59_0000ABCD.png.part", true, true},
      {"Scan_2026-12-31_23_59_58_0000ABCC.png.part", false, false},  // perhaps another host's save
      {"Scan_2026-12-31_23_59_57_0000ABCB.png", true, false},        // a kept photo
      {"notes.png.part", true, false},                               // not a scan's
  };
  for (const Case& c : cases) {
    // The stream is a temporary and closes at the end of the statement. Its data are therefore
    // written before the time is set back below; a later write would make the file new again.
    std::ofstream(scans() / c.name) << "cut";
    if (c.old) fs::last_write_time(scans() / c.name, old);
  }
  // Has the name and the age of a stale temporary but is a folder, so it must stay.
  fs::create_directories(scans() / "Scan_folder.png.part");
  fs::last_write_time(scans() / "Scan_folder.png.part", old);

  const std::vector<uint8_t> grey(64 * 48, 77);
  ProcessorFacade facade;
  keepFrame(facade, grey, 64, 48);
  storeKeptFrame(facade, gradedResults());
  for (const Case& c : cases) EXPECT_EQ(!c.removed, fs::exists(scans() / c.name)) << c.name;
  EXPECT_TRUE(fs::is_directory(scans() / "Scan_folder.png.part"));
  EXPECT_EQ(5u, savedFiles().size()) << "the three files kept, the folder and the new photo";
}

TEST_F(Bridge, NothingIsSavedWithoutStoringAGradedSheetOrAFrame) {
  const std::vector<uint8_t> grey(64 * 64, 9);
  struct Case {
    const char* what;
    int store;
    ScanResults results;
    bool frame;
  };
  // Each case takes away one of the three conditions and keeps the other two, so a check that is
  // dropped shows up by its own case.
  const Case cases[] = {
      {"storing off", 0, gradedResults(), true},
      {"header only", 1, {{{"StudentID", "S"}, {"type", "0"}}}, true},
      {"no frame", 1, gradedResults(), false},
  };
  for (const Case& c : cases) {
    m_bStoreLocalImages = c.store;
    ProcessorFacade facade;
    if (c.frame) keepFrame(facade, grey, 64, 64);
    storeKeptFrame(facade, c.results);
    EXPECT_TRUE(savedFiles().empty()) << c.what;
  }
}

TEST_F(Bridge, SaveFailuresAreReportedAndLeaveNoFile) {
  const std::vector<uint8_t> grey(40 * 30, 99);
  {
    m_bStoreLocalImages = 0;
    DebugCapture log;
    auto bitmap = createBitmapFromGrayscale(grey.data(), 40, 30);
    // The bitmap is a good one, so the refusal comes from the switch alone. The switch is turned
    // on again below, as the next blocks are after other failures.
    EXPECT_FALSE(saveImageToDisk(bitmap.get()));
    EXPECT_TRUE(log.contains(std::string(28, '@') +
                             " inside saveImageToDisk() -- returning bc m_bStoreLocalImages is false"));
    m_bStoreLocalImages = 1;
  }
  {
    DebugCapture log;
    EXPECT_FALSE(saveImageToDisk(nullptr));
    EXPECT_TRUE(log.contains(std::string(28, '@') + "  inside saveImageToDisk() -- FAILED.  Returning false."));
  }
  {
    // The data folder is a file: no folder can be made there.
    const fs::path blocker = dataHome_ / "blocker";
    // A plain file in the folder's place makes the creation fail for any user; taking away
    // permissions would not stop a test run as root.
    std::ofstream(blocker) << "x";
    ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    DebugCapture log;
    ProcessorFacade facade;
    keepFrame(facade, grey, 40, 30);
    storeKeptFrame(facade, gradedResults());
    EXPECT_TRUE(log.contains(std::string(28, '@') + "  inside saveImageToDisk() -- FAILED.  Returning false."));
    // Two lines for one failure: saveImageToDisk reports its own, and storeKeptFrame reports the
    // false it got back.
    EXPECT_TRUE(log.contains(std::string(28, '@') + "  saveImageToDisk() returned false (failure)"));
  }
}

TEST_F(Bridge, ScanFolderIsUnderTheDataHomeAndCreatedWithItsParents) {
  const fs::path nested = dataHome_ / "a" / "b";
  ::setenv("XDG_DATA_HOME", nested.c_str(), 1);
  EXPECT_EQ(nested.string() + "/Quelmoor/BubbleSheet Scans/", scanFolder());
  // scanFolder() not only names the folder but makes it, here with the parents a and b, which
  // didn't exist before the call.
  EXPECT_TRUE(fs::is_directory(nested));
  ::setenv("XDG_DATA_HOME", (nested.string() + "/").c_str(), 1);
  // A slash at the end of the variable must not be doubled in the path.
  EXPECT_EQ(nested.string() + "/Quelmoor/BubbleSheet Scans/", scanFolder());

  // Unset, or relative, it falls back to ~/.local/share under HOME.
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  // The copy puts HOME back at the end for the tests that follow.
  const std::string oldHome = home ? home : "";
  ::setenv("HOME", dataHome_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  // A relative XDG_DATA_HOME is treated as if it were unset; used as given, it would make the
  // folder depend on the working directory.
  EXPECT_EQ(dataHome_.string() + "/.local/share/Quelmoor/BubbleSheet Scans/", scanFolder());
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(dataHome_.string() + "/.local/share/Quelmoor/BubbleSheet Scans/", scanFolder());
  ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
