#include "host/answer_sheet.h"

#include "host/host_state.h"
#include "host/message_writer.h"
#include "host/photo_luma.h"
#include "host/photo_rows.h"
#include "host/png_store.h"
#include "platform/beep.h"
#include "platform/debug_output.h"
#include "platform/large_buffer.h"
#include "scanner/imaging/thread_pool.h"
#include "scanner/processor_facade.h"

#include <lodepng.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

const std::string m_base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cut off by length alone; the characters themselves are not compared.
constexpr size_t kDataUrlPrefix = 22;  // "data:image/png;base64,"

// A character's value is its place in the alphabet; -1 for any other character.
const std::array<int8_t, 256>& base64Values() {
  static const std::array<int8_t, 256> values = [] {
    std::array<int8_t, 256> v;
    v.fill(-1);
    for (size_t i = 0; i < m_base64Chars.size(); ++i) v[static_cast<uint8_t>(m_base64Chars[i])] = static_cast<int8_t>(i);
    return v;
  }();
  return values;
}

void logDecodeError(unsigned error, unsigned width, unsigned height) {
  platform::debugOutput(std::string("|||||||||||  lodepng_decode_memory() returned: ") + lodepng_error_text(error) +
                        ", width: " + std::to_string(width) + ", and height: " + std::to_string(height));
}

}  // namespace

namespace {

// The common photo, decoded row by row to grey; null when the row decoder
// does not take it or finds fault with it (the whole decode then runs).
uint8_t* decodeByRows(const std::string& png, const LodePNGInfo& info, unsigned w, unsigned h) {
  PngHeader header;
  header.width = w;
  header.height = h;
  header.colourType = static_cast<unsigned>(info.color.colortype);
  header.bitDepth = info.color.bitdepth;
  header.interlaced = info.interlace_method != 0;
  if (!rowDecodable(header)) return nullptr;
  auto* grey = reinterpret_cast<uint8_t*>(platform::allocateLargeBuffer(static_cast<size_t>(w) * h).release());
  if (grey && decodeRowsToGrey(reinterpret_cast<const uint8_t*>(png.data()), png.size(), header, grey)) return grey;
  std::free(grey);
  return nullptr;
}

// LodePNG's decode of the whole photo, then grey. Takes over state.
uint8_t* decodeWhole(const std::string& png, LodePNGState& state, unsigned* width, unsigned* height) {
  const auto* data = reinterpret_cast<const unsigned char*>(png.data());
  state.decoder.read_text_chunks = 0;  // nothing of the text is used
  // LodePNG's own colour-to-grey keeps only the red channel, so red ink
  // would vanish: colour photos are decoded in colour and greyed by luma.
  // Grey photos are decoded as grey, with their alpha when they have one.
  const LodePNGColorType stored = state.info_png.color.colortype;
  const bool colour = stored == LCT_RGB || stored == LCT_RGBA || stored == LCT_PALETTE;
  const bool alpha = colour ? stored != LCT_RGB : stored == LCT_GREY_ALPHA;  // a palette may hold alpha
  const int channels = colour ? (alpha ? 4 : 3) : (alpha ? 2 : 1);
  state.info_raw.colortype = colour ? (alpha ? LCT_RGBA : LCT_RGB) : (alpha ? LCT_GREY_ALPHA : LCT_GREY);
  state.info_raw.bitdepth = 8;

  unsigned char* decoded = nullptr;
  unsigned w = 0, h = 0;
  const unsigned error = lodepng_decode(&decoded, &w, &h, &state, data, png.size());
  lodepng_state_cleanup(&state);
  if (error) {
    logDecodeError(error, w, h);
    std::free(decoded);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(w) * h;
  // Greyed in place: no second photo-sized buffer.
  if (channels > 1) lumaOfColour(decoded, n, channels, decoded);
  auto* grey = static_cast<uint8_t*>(std::realloc(decoded, n ? n : 1));
  if (!grey) grey = decoded;
  *width = w;
  *height = h;
  return grey;
}

}  // namespace

uint8_t* decodePhoto(const std::string& png, unsigned* width, unsigned* height) {
  const auto* data = reinterpret_cast<const unsigned char*>(png.data());
  LodePNGState state;
  lodepng_state_init(&state);
  // The header alone tells the size: a photo too large to hold is refused
  // before anything is allocated for its pixels.
  unsigned w = 0, h = 0;
  unsigned error = lodepng_inspect(&w, &h, &state, data, png.size());
  if (!error && (w > kMaxPhotoSide || h > kMaxPhotoSide || static_cast<uint64_t>(w) * h > kMaxPhotoPixels)) {
    lodepng_state_cleanup(&state);
    platform::debugOutput("|||||||||||  photo of " + std::to_string(w) + " x " + std::to_string(h) +
                          " pixels is larger than the limit of " + std::to_string(kMaxPhotoPixels) +
                          " pixels and " + std::to_string(kMaxPhotoSide) + " a side; not decoded");
    return nullptr;
  }
  if (!error) {
    const unsigned bpp = lodepng_get_bpp(&state.info_png.color);
    const uint64_t decodedBytes = (static_cast<uint64_t>(w) * h * bpp + 7) / 8;
    if (decodedBytes > kMaxPhotoDecodedBytes) {
      lodepng_state_cleanup(&state);
      platform::debugOutput("|||||||||||  photo of " + std::to_string(w) + " x " + std::to_string(h) + " pixels at " +
                            std::to_string(bpp) + " bits a pixel would take " +
                            std::to_string(decodedBytes) + " bytes to decode, more than the limit of " +
                            std::to_string(kMaxPhotoDecodedBytes) + "; not decoded");
      return nullptr;
    }
  }
  if (!error) {
    // A small stream can inflate to far more than the header's size: stop
    // inflating where the header's pixels end (filter bytes and the
    // interlaced passes' rows included).
    const uint64_t bytesPerRow = (static_cast<uint64_t>(w) * lodepng_get_bpp(&state.info_png.color) + 7) / 8 + 1;
    state.decoder.zlibsettings.max_output_size = static_cast<size_t>(h * bytesPerRow + 16ull * h + 1024);
  }
  if (!error) {
    uint8_t* grey = decodeByRows(png, state.info_png, w, h);
    if (grey) {
      lodepng_state_cleanup(&state);
      *width = w;
      *height = h;
      return grey;
    }
  }
  return decodeWhole(png, state, width, height);
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "Ma" gives 19, 22 and 4,
// so "TWE" and one "=" for the missing third byte.
std::string base64Encode(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  const std::array<int8_t, 256>& values = base64Values();
  auto value = [&values](char c) { return values[static_cast<uint8_t>(c)]; };
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  const char* in = text.data();
  const size_t size = text.size();
  char* o = out.data();
  size_t i = 0;
  // Four characters, 24 bits, at a time, up to the first character outside
  // the alphabet ("=", a blank, a line break or any other).
  for (; i + 4 <= size; i += 4, o += 3) {
    const int p = value(in[i]), q = value(in[i + 1]), r = value(in[i + 2]), t = value(in[i + 3]);
    if ((p | q | r | t) < 0) break;
    const uint32_t n = (static_cast<uint32_t>(p) << 18) | (static_cast<uint32_t>(q) << 12) |
                       (static_cast<uint32_t>(r) << 6) | static_cast<uint32_t>(t);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
  }
  // The last group: the characters of the alphabet before the end.
  int group[3] = {0, 0, 0};
  size_t n = 0;
  while (n < 3 && i + n < size && value(in[i + n]) >= 0) {
    group[n] = value(in[i + n]);
    ++n;
  }
  if (n >= 2) *o++ = static_cast<char>((group[0] << 2) | (group[1] >> 4));
  if (n == 3) *o++ = static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

void onProcessorError(void* /*user*/, int code, const char* text) {
  // Text of 2048 characters or more is dropped whole, not shortened.
  if (!text || std::strlen(text) >= 2048) return;
  platform::debugOutput("Error code: " + std::to_string(code) + " -- Msg:  " + text + "\r\n");
}

// Element 0 is always the header, with both keys present even for empty results. Each later
// element is a question holding just those kSent keys its map has.
Json::Value scanResultsToJSONVal(ScanResults results) {
  static const char* const kSent[] = {"AScore", "BScore", "CScore", "DScore", "EScore", "answerOrdinals", "answer"};
  Json::Value out(Json::arrayValue);
  Json::Value header(Json::objectValue);
  header["StudentID"] = std::string();
  header["type"] = std::string();
  if (!results.empty()) {
    const auto& first = results.front();
    if (auto it = first.find("StudentID"); it != first.end()) header["StudentID"] = it->second;
    if (auto it = first.find("type"); it != first.end()) header["type"] = it->second;
  }
  out.append(header);
  for (const auto& m : results) {
    // Skips the header's map, and any other map that carries a student id.
    if (m.count("StudentID")) continue;
    Json::Value q(Json::objectValue);
    for (const char* key : kSent) {
      if (auto it = m.find(key); it != m.end()) q[key] = it->second;
    }
    out.append(q);
  }
  return out;
}

std::string extractStudentID(ScanResults results) {
  if (results.empty()) return {};
  auto it = results.front().find("StudentID");
  if (it == results.front().end()) {
    platform::debugOutputW(L"inside extractStudentID() -- Error. Student ID not in scan results\r\n");
    return {};
  }
  return it->second;
}

KeptPng::~KeptPng() {
  if (!m_png.valid()) return;
  cancel();  // not taken: a photo that was not graded is not kept
  m_png.wait();  // the frame it reads goes with the facade
}

void KeptPng::start(const GrayImage& frame) {
  if (m_bStoreLocalImages == 0 || m_png.valid()) return;
  const GrayImage* f = &frame;
  const std::atomic<bool>* cancelled = &m_cancelled;
  m_png = scanThreads().async(
      [f, cancelled] { return encodeGreyPngPieces(f->pixels(), f->width(), f->height(), cancelled); });
}

PngPieces KeptPng::take() {
  if (!m_png.valid()) return {};
  try {
    PngPieces png = m_png.get();
    if (m_cancelled) return {};
    return png;
  } catch (const std::exception&) {
    return {};  // no memory for it: the photo is not kept, the reply goes out
  }
}

void storeKeptFrame(ProcessorFacade& facade, const ScanResults& results, KeptPng* started) {
  if (m_bStoreLocalImages == 0 || results.size() <= 1 || !facade.hasFrame()) return;
  const GrayImage* frame = facade.frame();
  if (!frame || facade.getFrameSize() <= 0) return;
  PngPieces png;
  if (started && started->started()) {
    png = started->take();
  } else {
    png = encodeGreyPngPieces(frame->pixels(), frame->width(), frame->height());
  }
  if (!savePngToDisk(png)) {
    // Appended, not std::wstring + text: g++ 12 with FORTIFY_SOURCE warns wrongly about that form.
    std::wstring line(28, L'@');
    line += L"  saveImageToDisk() returned false (failure)";
    platform::debugOutputW(line);
  }
}

namespace {

constexpr size_t kSmallPhotoPixels = 4u << 20;
constexpr size_t kKeptForSmallPhotos = 32u << 20;
// Of the last photo, read after its reply; unknown (as large) until it is decoded.
size_t g_photoPixels = SIZE_MAX;

// base64 is the photo without its data-URL prefix.
int gradePhoto(std::string_view base64, ScanResults* out, bool spentText = false) {
  unsigned width = 0, height = 0;
  g_photoPixels = SIZE_MAX;
  std::unique_ptr<uint8_t, decltype(&std::free)> grey(nullptr, &std::free);
  {
    const std::string png = base64Decode(base64);
    if (spentText) platform::discardPages(const_cast<char*>(base64.data()), base64.size());
    grey.reset(decodePhoto(png, &width, &height));
  }
  if (!grey) return -1;
  g_photoPixels = static_cast<size_t>(width) * height;

  ProcessorCallbacks callbacks;
  callbacks.messageCallback = onProcessorError;

  ProcessorFacade facade;
  // Encoded on the scanner's threads from the moment the sheet is found,
  // while it is graded; ends before the facade does.
  KeptPng kept;
  facade.setKeepFrame(true);
  facade.setCallback(&callbacks);
  facade.setLastStudentID(m_lastStudentId);
  facade.setFrameListener([&kept](const GrayImage& frame) { kept.start(frame); });
  {
    auto settings = std::make_unique<ProcessorSettings>();
    facade.setImage(grey.release(), static_cast<int>(width), static_cast<int>(height), settings.get());
  }
  const int status = facade.process();
  if (status > 0) {
    if (out) *out = *facade.getResults();
    storeKeptFrame(facade, out ? *out : *facade.getResults(), &kept);
  }
  return status;
}

}  // namespace

int processImage(std::string& imgdata, ScanResults* out) {
  // Changes the caller's string, whereas processImageData only narrows its own view.
  imgdata.erase(0, std::min(kDataUrlPrefix, imgdata.size()));
  return gradePhoto(imgdata, out);
}

int processImageData(std::string_view imgdata, ScanResults* out, bool spentText) {
  imgdata.remove_prefix(std::min(kDataUrlPrefix, imgdata.size()));
  return gradePhoto(imgdata, out, spentText);
}

// A positive result does not prove that a reply went out: with one entry or none, the status comes
// back unchanged and nothing is sent.
int replyToScan(int status, const ScanResults& results, const std::string& callback) {
  if (status < 1) return status;
  if (results.size() <= 1) {
    platform::debugOutput("============> RetList is empty. No answers returned <===============");
    return status;
  }
  Json::Value json = scanResultsToJSONVal(results);
  std::string id = extractStudentID(results);
  platform::messageBeep();
  if (sendMessageToExtension(callback, json)) {
    // Stored only once the reply is sent, so a failed send leaves the previous id for the next
    // photo.
    m_lastStudentId = id;
    return 1;
  }
  platform::debugOutputW(L"||||||| sendMessageToExtension() FAILED. WHY?\r\n");
  return -199;
}

std::string unansweredPhotoLine(int code) {
  const char* meaning = code == -1      ? "the photo could not be read"
                        : code == -199 ? "the reply could not be written"
                                       : scanStatusMeaning(code);
  return "answer sheet not graded: " + std::to_string(code) + ", " + meaning;
}

int handleProcessImageRequest(std::string_view imgdata, const std::string& callback, bool spentText) {
  ScanResults results;
  int status;
  try {
    status = processImageData(imgdata, &results, spentText);
  } catch (const std::exception& e) {
    // Nothing of a photo may take the host down; the browser hears nothing.
    platform::debugOutput(std::string("processImage() failed: ") + e.what());
    status = -1;
  } catch (...) {
    platform::debugOutput("processImage() failed.");
    status = -1;
  }
  const int code = replyToScan(status, results, callback);
  // The browser hears nothing for such a photo; the log says why.
  if (code < 1) platform::debugOutput(unansweredPhotoLine(code));
  // The photo's buffers, freed on the scanner's threads too, go back to the
  // system now that the reply is out. A small photo's stay for the next one
  // (faulting them in again cost a tenth of its time); a large photo's
  // would only add to the next one's peak.
  platform::returnFreeMemory(g_photoPixels <= kSmallPhotoPixels ? kKeptForSmallPhotos : 0);
  return code;
}
