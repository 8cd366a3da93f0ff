// The answer-sheet bridge: a "processImage" photo in, the graded sheet out.
#pragma once

#include "scanner/scan_types.h"

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

class GrayImage;
class ProcessorFacade;

// Photos larger than this are refused before they are decoded: phone photos
// reach about 50 megapixels, and the sheet finder keeps coordinates in 16 bits.
inline constexpr uint64_t kMaxPhotoPixels = 64ull * 1024 * 1024;
inline constexpr uint32_t kMaxPhotoSide = 32767;
// The decoder holds the photo in its own colour type before it turns it grey:
// a 16-bit RGBA photo takes 8 bytes a pixel. Photos whose decoded pixels
// would take more than this are refused too (a 64-megapixel photo in 8-bit
// RGBA still fits, in 16-bit RGBA only half as many pixels do).
inline constexpr uint64_t kMaxPhotoDecodedBytes = 256ull * 1024 * 1024;

// An accepted "processImage" request: grades the photo and answers it.
// Returns the request's result code.
// imgdata is read where it lies (a photo-sized request is never copied).
// With spentText, imgdata lies in a buffer of platform::allocateLargeBuffer
// that nothing reads again once the photo is decoded: its pages go back to
// the system then, while the sheet is graded.
int handleProcessImageRequest(std::string_view imgdata, const std::string& callback, bool spentText = false);

// The log line of a photo that gets no reply: its result code and what it
// means, "answer sheet not graded: -700, no sheet found in the photo".
std::string unansweredPhotoLine(int code);

// Runs one sheet. imgdata loses its 22-character data-URL prefix in place.
// Returns the scan's status, or -1 when the photo does not decode; out gets
// a copy of the results when the status is above 0.
int processImage(std::string& imgdata, ScanResults* out);

// The same, with imgdata left as it is: its 22-character prefix is skipped.
// spentText as for handleProcessImageRequest.
int processImageData(std::string_view imgdata, ScanResults* out, bool spentText = false);

// The reply after processImage: sends the graded sheet under callback.
// Returns the request's result code: the status when nothing is sent, 1 when
// the reply was written, -199 when writing it failed.
int replyToScan(int status, const ScanResults& results, const std::string& callback);

// The kept photo's PNG, encoded on the scanner's threads while the sheet is
// graded. Its destructor cancels a PNG not taken and waits for the encoding.
class KeptPng {
 public:
  KeptPng() = default;
  ~KeptPng();
  KeptPng(const KeptPng&) = delete;
  KeptPng& operator=(const KeptPng&) = delete;

  // Starts encoding the frame (when storing is on), which must stay as it
  // is until the encoding ends.
  void start(const GrayImage& frame);
  bool started() const { return m_png.valid(); }
  // Waits for the PNG; empty when it could not be made or was cancelled.
  std::vector<std::vector<uint8_t>> take();
  // The photo will not be kept: the encoding stops at its next row.
  void cancel() { m_cancelled = true; }

 private:
  std::atomic<bool> m_cancelled{false};
  std::future<std::vector<std::vector<uint8_t>>> m_png;
};

// Keeps a PNG of the facade's photo when storing is on and the sheet was
// graded: the one started, when there is one, else encoded now.
void storeKeptFrame(ProcessorFacade& facade, const ScanResults& results, KeptPng* started = nullptr);

// The "results" of the reply: the sheet header, then the answers per question.
Json::Value scanResultsToJSONVal(ScanResults results);

// "StudentID" of the first map; empty when there is none.
std::string extractStudentID(ScanResults results);

// The PNG bytes as 8-bit grey, in a buffer from malloc that the caller frees;
// null, with a diagnostic, when the photo does not decode, is too large, or
// its pixel data inflates beyond what its header's size holds.
uint8_t* decodePhoto(const std::string& png, unsigned* width, unsigned* height);

// Standard base64 with "=" padding, as a data URL holds it.
std::string base64Encode(const std::string& bytes);

// Standard base64; stops at the first "=" or character outside the alphabet.
std::string base64Decode(std::string_view text);

// The scanner's message callback: its text goes to the debugger output.
void onProcessorError(void* user, int code, const char* text);
