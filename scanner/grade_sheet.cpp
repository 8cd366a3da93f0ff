// The grading step: straighten the sheet, filter its bubble grid, turn it
// upright, measure it column by column and decide the answers.
#include "scanner/grid_geometry.h"
#include "scanner/processor.h"

namespace {

constexpr int32_t kMargin = 8;              // cut from every side of the upright sheet
constexpr int32_t kThresholdPercent = 95;

}  // namespace

int Processor::gradeSheet() {
  m_threshold.reset();  // the finder's, of the whole photo: grading thresholds the rectified sheet
  m_results = std::make_unique<ScanResults>();
  const int32_t K = m_sheetWidth;
  const int32_t Hr = rectifiedHeight(K, m_layoutWidth, m_layoutHeight);

  // The corners are taken as found: the refitted sides put them on the
  // outline's centre line in every orientation (moving the bottom right one
  // 3 px out on upright sheets put it 3 px off).

  // Quarter-turned sheets are rectified lying down, so that every image is
  // K x Hr once it is upright.
  int32_t rw = 0, rh = 0;
  rectifiedSize(m_orientation, K, Hr, &rw, &rh);
  const float* c = m_corners;
  ImagePtr rectified(m_input->m_image->warpPerspective(static_cast<float>(rw), static_cast<float>(rh), c[0], c[1], c[2],
                                                       c[3], c[4], c[5], c[6], c[7]));
  ImagePtr mean(rectified->m_image->localMeanImage());
  ImagePtr threshold(rectified->m_image->thresholdAgainstMean(mean.get(), kThresholdPercent));
  ImagePtr grid(prepareGrid(rectified.get(), mean.get(), threshold.get()));
  rectified.reset();
  mean.reset();

  if (const char* message = orientationMessage(m_orientation)) sendMessage(m_orientation, message);
  if (uprightTurn(m_orientation) != 0) {
    threshold.reset(turnUpright(threshold.get(), m_orientation));
    grid.reset(turnUpright(grid.get(), m_orientation));
  }
  threshold.reset(cropImage(threshold.get(), kMargin, kMargin, K - kMargin, Hr - kMargin));
  grid.reset(cropImage(grid.get(), kMargin, kMargin, K - kMargin, Hr - kMargin));

  ImagePtr gridStrip(columnStrip(grid.get(), 0, m_numColumns));
  ImagePtr thresholdStrip(columnStrip(threshold.get(), 0, m_numColumns));
  ImagePtr rowImage(makeIdealRowImage());
  ImagePtr bubbleImage(makeIdealBubbleImage());

  int status = measureColumn(gridStrip.get(), thresholdStrip.get(), rowImage.get(), bubbleImage.get(),
                             m_columnQuestions[0]);
  if (status < 1) {
    m_results->clear();
    return status;
  }
  // Later columns only while questions are left; a layout never has more than three.
  for (int32_t k = 1; k < m_numColumns && k < 3; ++k) {
    if (static_cast<int32_t>(m_results->size()) >= m_numQuestions) break;
    gridStrip.reset(columnStrip(grid.get(), k, m_numColumns));
    thresholdStrip.reset(columnStrip(threshold.get(), k, m_numColumns));
    status = measureColumn(gridStrip.get(), thresholdStrip.get(), rowImage.get(), bubbleImage.get(),
                           m_columnQuestions[k]);
    if (status < 1) {
      m_results->clear();
      return status;
    }
  }

  status = decideAnswers();
  return status >= 1 ? kScanGraded : status;
}
