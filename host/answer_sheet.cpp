#include "host/answer_sheet.h"

#include "host/host_state.h"
#include "host/message_writer.h"
#include "host/photo_luma.h"
#include "host/png_store.h"
#include "platform/beep.h"
#include "platform/debug_output.h"
#include "scanner/processor_facade.h"

#include <lodepng.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

const std::string m_base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr size_t kDataUrlPrefix = 22;  // "data:image/png;base64,"

// A character's value is its place in the alphabet; -1 for any other character.
int base64Value(char c) {
  static const std::array<int8_t, 256> values = [] {
    std::array<int8_t, 256> v;
    v.fill(-1);
    for (size_t i = 0; i < m_base64Chars.size(); ++i) v[static_cast<uint8_t>(m_base64Chars[i])] = static_cast<int8_t>(i);
    return v;
  }();
  return values[static_cast<uint8_t>(c)];
}

void logDecodeError(unsigned error, unsigned width, unsigned height) {
  platform::debugOutput(std::string("|||||||||||  lodepng_decode_memory() returned: ") + lodepng_error_text(error) +
                        ", width: " + std::to_string(width) + ", and height: " + std::to_string(height));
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
  state.decoder.read_text_chunks = 0;  // nothing of the text is used
  // LodePNG's own colour-to-grey keeps only the red channel, so red ink
  // would vanish: colour photos are decoded in colour and greyed by luma.
  // Grey photos are decoded as grey, unchanged.
  const LodePNGColorType stored = state.info_png.color.colortype;
  const bool colour = stored == LCT_RGB || stored == LCT_RGBA || stored == LCT_PALETTE;
  const bool alpha = stored != LCT_RGB;  // a palette may hold alpha
  const int channels = colour ? (alpha ? 4 : 3) : 1;
  state.info_raw.colortype = colour ? (alpha ? LCT_RGBA : LCT_RGB) : LCT_GREY;
  state.info_raw.bitdepth = 8;

  unsigned char* decoded = nullptr;
  w = h = 0;
  error = lodepng_decode(&decoded, &w, &h, &state, data, png.size());
  lodepng_state_cleanup(&state);
  if (error) {
    logDecodeError(error, w, h);
    std::free(decoded);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(w) * h;
  auto* grey = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (grey && channels == 1) std::memcpy(grey, decoded, n);
  if (grey && channels > 1) lumaOfColour(decoded, n, channels, grey);
  std::free(decoded);
  if (!grey) {
    platform::debugOutput("|||||||||||  no memory for the grey pixels of a photo of " + std::to_string(w) + " x " +
                          std::to_string(h));
    return nullptr;
  }
  *width = w;
  *height = h;
  return grey;
}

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
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4];
  int n = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) break;  // "=", a blank, a line break or any other character ends the data
    group[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2)));
      out.push_back(static_cast<char>(((group[2] & 3) << 6) | group[3]));
      n = 0;
    }
  }
  if (n >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
  if (n == 3) out.push_back(static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2)));
  return out;
}

void onProcessorError(void* /*user*/, int code, const char* text) {
  if (!text || std::strlen(text) >= 2048) return;
  platform::debugOutput("Error code: " + std::to_string(code) + " -- Msg:  " + text + "\r\n");
}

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

void storeKeptFrame(ProcessorFacade& facade, const ScanResults& results) {
  if (m_bStoreLocalImages == 0 || results.size() <= 1 || !facade.hasFrame()) return;
  const int size = facade.getFrameSize();
  if (size <= 0) return;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))),
                                                         &std::free);
  int width = 0, height = 0;
  if (!buffer || !facade.getSheetFrame(buffer.get(), &width, &height)) {
    platform::debugOutputW(L"getSheetFrame() failed.");
    return;
  }
  std::unique_ptr<GrayBitmap> bitmap = createBitmapFromGrayscale(buffer.get(), width, height);
  if (bitmap && !saveImageToDisk(bitmap.get())) {
    platform::debugOutputW(std::wstring(28, L'@') + L"  saveImageToDisk() returned false (failure)");
  }
}

namespace {

// base64 is the photo without its data-URL prefix.
int gradePhoto(std::string_view base64, ScanResults* out) {
  unsigned width = 0, height = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> grey(nullptr, &std::free);
  {
    const std::string png = base64Decode(base64);
    grey.reset(decodePhoto(png, &width, &height));
  }
  if (!grey) return -1;

  ProcessorCallbacks callbacks;
  callbacks.messageCallback = onProcessorError;

  ProcessorFacade facade;
  facade.setKeepFrame(true);
  facade.setCallback(&callbacks);
  facade.setLastStudentID(m_lastStudentId);
  {
    auto settings = std::make_unique<ProcessorSettings>();
    facade.setImage(grey.release(), static_cast<int>(width), static_cast<int>(height), settings.get());
  }
  const int status = facade.process();
  if (status > 0) {
    if (out) *out = *facade.getResults();
    storeKeptFrame(facade, out ? *out : *facade.getResults());
  }
  return status;
}

}  // namespace

int processImage(std::string& imgdata, ScanResults* out) {
  imgdata.erase(0, std::min(kDataUrlPrefix, imgdata.size()));
  return gradePhoto(imgdata, out);
}

int processImageData(std::string_view imgdata, ScanResults* out) {
  imgdata.remove_prefix(std::min(kDataUrlPrefix, imgdata.size()));
  return gradePhoto(imgdata, out);
}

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

int handleProcessImageRequest(std::string_view imgdata, const std::string& callback) {
  ScanResults results;
  int status;
  try {
    status = processImageData(imgdata, &results);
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
  return code;
}
