#include "scanner/qr_code.h"

#include "scanner/processor.h"
#include "scanner/zxing_compat.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

namespace {


constexpr double kHalfPi = 1.5707963267948966;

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

std::map<std::string, std::string>* Processor::decodeRectifiedSheet(int* orientation, bool* mirrored) const {
  if (!m_input || !m_input->m_image) return nullptr;
  const float* c = m_corners;
  for (int i = 0; i < 8; ++i) {
    if (!std::isfinite(c[i])) return nullptr;
  }
  const double top = std::hypot(c[2] - c[0], c[3] - c[1]), bottom = std::hypot(c[6] - c[4], c[7] - c[5]);
  const double left = std::hypot(c[4] - c[0], c[5] - c[1]), right = std::hypot(c[6] - c[2], c[7] - c[3]);
  const double w = std::round((top + bottom) * 0.5), h = std::round((left + right) * 0.5);
  // No larger than the photo itself: the corners of a found sheet lie in it.
  const GrayImage& g = *m_input->m_image;
  if (!(w >= 21 && h >= 21 && w <= g.width() + g.height() && h <= g.width() + g.height())) return nullptr;
  std::unique_ptr<ImageHandle> sheet(g.warpPerspective(static_cast<float>(w), static_cast<float>(h), c[0], c[1], c[2],
                                                       c[3], c[4], c[5], c[6], c[7]));
  if (!sheet || !sheet->m_image) return nullptr;
  int o = 0;
  bool m = false;
  std::map<std::string, std::string>* fields =
      decodeQRCode(sheet.get(), 0, sheet->m_image->width(), 0, sheet->m_image->height(), &o, &m);
  if (!fields->count("type")) {
    delete fields;
    return nullptr;
  }
  // The rectified image keeps the corners' frame, so the code's turn in it is its turn in the photo.
  *orientation = o;
  *mirrored = m;
  return fields;
}

std::vector<std::string> splitQRText(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) pieces.push_back(piece);
  return pieces;
}

std::map<std::string, std::string>* decodeQRCode(const ImageHandle* image, int left, int right, int top, int bottom,
                                                 int* orientation, bool* mirrored) {
  *orientation = 0;
  if (mirrored) *mirrored = false;
  auto* fields = new std::map<std::string, std::string>();
  try {
    if (!image || !image->m_image) return fields;
    const GrayImage& g = *image->m_image;
    if (left < 0 || top < 0 || right > g.width() || bottom > g.height() || right <= left || bottom <= top) {
      return fields;
    }
    const ZXing::ImageView view(g.pixels() + static_cast<size_t>(top) * g.width() + left, right - left, bottom - top,
                                ZXing::ImageFormat::Lum, g.width());
    QrReaderOptions hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return fields;
    *orientation = orientationOf(result.position());
    if (mirrored) *mirrored = result.isMirrored();
    const std::string text = result.text();
    if (text.empty()) return fields;
    const std::vector<std::string> pieces = splitQRText(text);
    if (pieces.size() >= 2) {
      fields->emplace("StudentID", pieces[0]);
      fields->emplace("type", pieces[1]);
    }
  } catch (...) {
    // Whatever was read so far stands.
  }
  return fields;
}

int Processor::readQRCode() {
  // The bounding box of the four corners, whichever way the sheet is turned.
  const float* c = m_corners;
  int left = 0, right = 0, top = 0, bottom = 0;
  int orientation = 0;
  bool mirrored = false;
  std::map<std::string, std::string>* fields;
  if (toBound(std::min(c[0], c[4]), &left) && toBound(std::max(c[2], c[6]), &right) &&
      toBound(std::min(c[1], c[3]), &top) && toBound(std::max(c[5], c[7]), &bottom)) {
    fields = decodeQRCode(m_input.get(), left, right, top, bottom, &orientation, &mirrored);
  } else {
    fields = new std::map<std::string, std::string>();
  }
  if (!fields->count("type")) {
    // A small code has no alignment pattern, so the reader takes it for a
    // parallelogram; under strong perspective that guess misses and reading
    // fails or succeeds by chance of pixel phase. The sheet's own outline
    // undoes the perspective: read the rectified sheet once more.
    if (std::map<std::string, std::string>* again = decodeRectifiedSheet(&orientation, &mirrored)) {
      delete fields;
      fields = again;
    }
  }
  m_qrMirrored = mirrored;
  setQRFields(fields);
  return orientation;
}
