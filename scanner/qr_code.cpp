#include "scanner/qr_code.h"

#include "scanner/processor.h"
#include "scanner/zxing_compat.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Widths of the straightened copies read when nothing else gave a type.
constexpr int kStraightenedWidths[] = {1000, 500, 250};

int orientationOf(const ZXing::Position& position) {
  // The centre as the midpoint of the bottom-left and top-right corners.
  const double mx = (position.bottomLeft().x + position.topRight().x) * 0.5;
  const double my = (position.bottomLeft().y + position.topRight().y) * 0.5;
  const double a = std::atan2(my - position.topLeft().y, position.topLeft().x - mx);  // y grows downward
  if (a >= kHalfPi) return 0;
  if (a > 0) return 3;
  if (a > -kHalfPi) return 2;
  return 1;
}

// The corner coordinate as a box bound; false when no int holds it.
bool toBound(float v, int* out) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::map<std::string, std::string>* Processor::decodeRectifiedSheet(int width, int* orientation,
                                                                   bool* mirrored) const {
  if (!m_input || !m_input->m_image) return nullptr;
  const float* c = m_corners;
  for (int i = 0; i < 8; ++i) {
    if (!std::isfinite(c[i])) return nullptr;
  }
  const double top = std::hypot(c[2] - c[0], c[3] - c[1]), bottom = std::hypot(c[6] - c[4], c[7] - c[5]);
  const double left = std::hypot(c[4] - c[0], c[5] - c[1]), right = std::hypot(c[6] - c[2], c[7] - c[3]);
  double w = std::round((top + bottom) * 0.5), h = std::round((left + right) * 0.5);
  // No larger than the photo itself: the corners of a found sheet lie in it.
  const GrayImage& g = *m_input->m_image;
  if (!(w >= 21 && h >= 21 && w <= g.width() + g.height() && h <= g.width() + g.height())) return nullptr;
  if (width > 0) {
    if (width >= w) return nullptr;  // no smaller than the sheet's own: read already
    h = std::max(21.0, std::round(h * width / w));
    w = width;
  }
  std::unique_ptr<ImageHandle> sheet(g.warpPerspective(static_cast<float>(w), static_cast<float>(h), c[0], c[1], c[2],
                                                       c[3], c[4], c[5], c[6], c[7]));
  if (!sheet || !sheet->m_image) return nullptr;
  int o = 0;
  bool m = false;
  std::unique_ptr<std::map<std::string, std::string>> fields(
      decodeQRCode(sheet.get(), 0, sheet->m_image->width(), 0, sheet->m_image->height(), &o, &m));
  if (!fields->count("type")) return nullptr;
  // The rectified image keeps the corners' frame, so the code's turn in it is its turn in the photo.
  *orientation = o;
  *mirrored = m;
  return fields.release();
}

std::vector<std::string> splitQRText(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) pieces.push_back(piece);
  return pieces;
}

std::map<std::string, std::string>* decodeQRCode(const ImageHandle* image, int left, int right, int top, int bottom,
                                                 int* orientation, bool* mirrored, QRReading reading) {
  *orientation = 0;
  if (mirrored) *mirrored = false;
  auto fields = std::make_unique<std::map<std::string, std::string>>();
  try {
    if (!image || !image->m_image) return fields.release();
    const GrayImage& g = *image->m_image;
    if (left < 0 || top < 0 || right > g.width() || bottom > g.height() || right <= left || bottom <= top) {
      return fields.release();
    }
    const ZXing::ImageView view(g.pixels() + static_cast<size_t>(top) * g.width() + left, right - left, bottom - top,
                                ZXing::ImageFormat::Lum, g.width());
    QrReaderOptions options;
    options.setFormats(ZXing::BarcodeFormat::QRCode);
    options.setBinarizer(reading == QRReading::GlobalHistogram ? ZXing::Binarizer::GlobalHistogram
                                                               : ZXing::Binarizer::LocalAverage);
    std::vector<ZXing::Result> results;
    if (reading == QRReading::Every) {
      for (const ZXing::Result& r : ZXing::ReadBarcodes(view, options)) results.push_back(r);
    } else {
      results.push_back(ZXing::ReadBarcode(view, options));
    }
    bool first = true;
    for (const ZXing::Result& result : results) {
      if (!result.isValid()) continue;
      const std::vector<std::string> pieces = splitQRText(result.text());
      if (first || pieces.size() >= 2) {
        *orientation = orientationOf(result.position());
        if (mirrored) *mirrored = result.isMirrored();
        first = false;
      }
      if (pieces.size() < 2) continue;
      fields->emplace("StudentID", pieces[0]);
      fields->emplace("type", pieces[1]);
      break;
    }
  } catch (...) {
    // Whatever was read so far stands.
  }
  return fields.release();
}

bool qrSearchBox(const float* c, int* left, int* right, int* top, int* bottom) {
  return toBound(std::min(c[0], c[4]), left) && toBound(std::max(c[2], c[6]), right) &&
         toBound(std::min(c[1], c[3]), top) && toBound(std::max(c[5], c[7]), bottom);
}

int Processor::readQRCode() {
  int left = 0, right = 0, top = 0, bottom = 0;
  const bool box = qrSearchBox(m_corners, &left, &right, &top, &bottom);
  int orientation = 0;
  bool mirrored = false;
  std::unique_ptr<std::map<std::string, std::string>> fields;
  // The readings in a fixed order, each tried only while none gave a type;
  // every one reads at most the box or a straightened copy no larger than it.
  // - the box as it is;
  // - the sheet straightened by its own outline: a small code has no
  //   alignment pattern, so the reader takes it for a parallelogram, and
  //   under strong perspective that guess misses;
  // - the box binarized by its global histogram, and the box searched for
  //   every code in it: a sharp code of large modules can escape the local
  //   average's window;
  // - straightened copies of fixed widths, for codes too large or too small
  //   in the photo for the reader's own scales.
  auto tryReading = [&](auto read) {
    if (fields && fields->count("type")) return;
    int o = 0;
    bool m = false;
    std::unique_ptr<std::map<std::string, std::string>> got;
    try {
      got.reset(read(&o, &m));
    } catch (...) {
      // A reading that fails (a singular straightening) is no reading.
    }
    if (!got) return;
    if (!fields || got->count("type")) {
      fields = std::move(got);
      orientation = o;
      mirrored = m;
    }
  };
  auto inBox = [&](QRReading reading) {
    return [&, reading](int* o, bool* m) {
      return box ? decodeQRCode(m_input.get(), left, right, top, bottom, o, m, reading) : nullptr;
    };
  };
  auto straightened = [&](int width) { return [&, width](int* o, bool* m) { return decodeRectifiedSheet(width, o, m); }; };
  tryReading(inBox(QRReading::Plain));
  tryReading(straightened(0));
  tryReading(inBox(QRReading::GlobalHistogram));
  tryReading(inBox(QRReading::Every));
  for (int width : kStraightenedWidths) tryReading(straightened(width));
  if (!fields) fields = std::make_unique<std::map<std::string, std::string>>();
  m_qrMirrored = mirrored;
  setQRFields(fields.release());
  return orientation;
}
