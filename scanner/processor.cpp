#include "scanner/processor.h"

#include "scanner/map_values.h"
#include "scanner/pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int kDefaultRectanglePercent = 30;

// percent of the photo's shorter side, in 32-bit range. Measured against
// the height alone, a sheet lying sideways in a portrait photo was refused
// while it spanned most of the width.
int32_t percentOfShorterSide(int32_t width, int32_t height, int percent) {
  long long v = static_cast<long long>(std::min(width, height)) * percent / 100;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

Processor::Processor()
    : m_results(std::make_unique<ScanResults>()),
      m_qrFields(std::make_unique<std::map<std::string, std::string>>()) {}

Processor::~Processor() = default;

void Processor::setImage(uint8_t* grey, int width, int height, ProcessorSettings* settings) {
  m_input.reset();
  try {
    m_input.reset(wrapImage(grey, width, height, true));
  } catch (...) {
    // wrapImage has freed the buffer; without an input the run finds no sheet.
  }

  const ProcessorSettings empty;
  const ProcessorSettings* s = settings ? settings : &empty;
  int pW = 0, pH = 0;
  getMapInt(s, "MinRectangleWidth", &pW);
  getMapInt(s, "MinRectangleHeight", &pH);
  if (pW == 0) pW = kDefaultRectanglePercent;
  if (pH == 0) pH = kDefaultRectanglePercent;
  m_minRectWidth = percentOfShorterSide(width, height, pW);
  m_minRectHeight = percentOfShorterSide(width, height, pH);

  m_numQuestions = 60;
  m_numColumns = 3;
}

ScanStatus Processor::process() {
  if (!m_input || !m_input->m_image) return kScanNoSheet;
  // m_orientation goes by reference and keeps its value when reading the QR code throws.
  return runScanPipeline(*this, m_orientation);
}

bool Processor::getSheetFrame(uint8_t* buffer, int* width, int* height) const {
  if (!m_frame || !m_frame->m_image) return false;
  const GrayImage& f = *m_frame->m_image;
  if (width) *width = f.width();
  if (height) *height = f.height();
  // With a null buffer the caller gets the dimensions alone, enough to size one for a second call.
  if (buffer) f.copyTo(buffer);
  return true;
}

void Processor::setQRFields(std::map<std::string, std::string>* fields) { m_qrFields.reset(fields); }
