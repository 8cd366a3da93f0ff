// The layout step: the sheet type from the QR fields (once more from the
// mirrored photo when there is none), the layout of that type, and the
// refusal of the student reported last.
#include "scanner/map_values.h"
#include "scanner/processor.h"
#include "scanner/sheet_layouts.h"

namespace {

const char kNoCodeError[] = "QR Code Not Detected.  Processing Halted.";

}  // namespace

void Processor::mirrorInputAndCorners() {
  if (!m_input || !m_input->m_image) return;
  GrayImage& image = *m_input->m_image;
  image.mirror();
  // x flips, and left and right corners trade places so that the first
  // pair is still the top-left corner of the mirrored photo.
  const float last = static_cast<float>(image.width() - 1);
  float* c = m_corners;
  const float tl[2] = {last - c[2], c[3]}, tr[2] = {last - c[0], c[1]};
  const float bl[2] = {last - c[6], c[7]}, br[2] = {last - c[4], c[5]};
  c[0] = tl[0], c[1] = tl[1], c[2] = tr[0], c[3] = tr[1];
  c[4] = bl[0], c[5] = bl[1], c[6] = br[0], c[7] = br[1];
}

int Processor::readSheetLayout() {
  m_sheetType = -1;
  int type = -1;
  const bool found = getMapInt(m_qrFields.get(), "type", &type);
  // A code read only as a mirror image means a mirrored photo: it is read
  // again, the right way round, from the mirrored photo, exactly as when
  // nothing was read at all.
  if (!found || m_qrMirrored) {
    type = -1;
    mirrorInputAndCorners();
    m_orientation = readQRCode();
    if (m_qrMirrored || !getMapInt(m_qrFields.get(), "type", &type)) {
      type = -1;
      mirrorInputAndCorners();
    }
  }
  m_sheetType = type;

  if (const SheetLayoutRow* row = findSheetLayout(type)) {
    m_layoutWidth = row->layoutWidth;
    m_layoutHeight = row->layoutHeight;
    m_bubbleWidth = row->bubbleWidth;
    m_bubbleHeight = row->bubbleHeight;
    m_numQuestions = row->numQuestions;
    m_numColumns = row->numColumns;
    for (int i = 0; i < 3; ++i) m_columnQuestions[i] = row->columnQuestions[i];
    m_numChoices = row->numChoices;
    m_sheetWidth = (m_fftSize * row->widthFactor) / 512;
  }

  if (type == -1) {
    if (m_results) m_results->push_back({{"Error", kNoCodeError}});
    return kScanNoSheetType;
  }
  // A type without a layout cannot be graded.
  if (!findSheetLayout(type)) return kScanUnknownSheetType;

  std::string sid;
  getMapString(m_qrFields.get(), "StudentID", &sid);
  if (!m_lastStudentId.empty() && sid == m_lastStudentId) return kScanRepeatedStudent;

  const float ringHeight = m_bubbleHeight + 2.5f;
  m_bubbleRadius = static_cast<float>(static_cast<double>(ringHeight) * 0.5 * m_sheetWidth / m_layoutHeight);
  return kScanGraded;
}
