// One answer sheet's run: the photo, every piece of state the steps share,
// and the pipeline over them.
#pragma once

#include "scanner/bubble_record.h"
#include "scanner/imaging/fft.h"
#include "scanner/imaging/gray_image.h"
#include "scanner/processor_callbacks.h"
#include "scanner/scan_types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct BubbleKernels;

struct ChoicePoint {
  double x = 0;
  double y = 0;
};

class Processor : public CQELCallbackCaller {
 public:
  Processor();
  virtual ~Processor();

  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void setKeepFrame(bool keep) { m_keepFrame = keep; }

  // grey (width x height bytes from malloc) becomes the processor's, also
  // when taking it fails (then the run finds no sheet). The settings stay
  // the caller's; null reads as an empty map.
  void setImage(uint8_t* grey, int width, int height, ProcessorSettings* settings);

  ScanStatus process();

  // The kept photo: false, and nothing written, when there is none.
  bool getSheetFrame(uint8_t* buffer, int* width, int* height) const;

  // Takes ownership of fields, dropping the map held before.
  void setQRFields(std::map<std::string, std::string>* fields);

  // The steps of the run, in their order.
  bool findSheet();       // the sheet's outline and corners
  int readQRCode();       // QR fields; returns the orientation
  // The QR fields read from the sheet rectified by its corners, with the
  // code's orientation and mirroring; null when none are read.
  std::map<std::string, std::string>* decodeRectifiedSheet(int width, int* orientation, bool* mirrored) const;
  int readSheetLayout();  // layout of the sheet type; the repeat check
  int gradeSheet();       // rectify, measure, decide

  // The bubble grid of the rectified sheet R (with its local mean M and
  // threshold T): filled bubbles filtered into bright blobs, R's size.
  ImageHandle* prepareGrid(const ImageHandle* rectified, const ImageHandle* mean, const ImageHandle* threshold);
  // Fills m_ringRadii for the bubble height and draws the disc kernel into A
  // and the outline kernel into B (both N x N, zeroed), then transforms them.
  void computeBubbleRadii(float bubbleHeight, ComplexPlane* discKernel, ComplexPlane* ringKernel);
  // The same radii, and the kernels' transforms kept for the next sheet of
  // this size and radii, shared and never changed.
  std::shared_ptr<const BubbleKernels> bubbleKernels(float bubbleHeight);
  // Locates the bubbles on the threshold image of the rectified sheet into
  // m_choicePoints, in coordinates of the upright, uncropped sheet.
  void locateGridTrial(const ImageHandle* threshold);

  // Mirrors m_input left to right in place, and m_corners with it.
  void mirrorInputAndCorners();

  // Templates of one empty row and one empty bubble, drawn from the layout
  // and shown to the image callback; the caller owns them. The row image
  // refills m_rowBubbleCentres, so it is drawn before any row is measured.
  ImageHandle* makeIdealRowImage();
  ImageHandle* makeIdealBubbleImage();

  // Measures the question rows of one column strip (grid and threshold
  // strips of one size) into m_results: 1, or -708, -709, -710.
  int measureColumn(const ImageHandle* grid, const ImageHandle* threshold, const ImageHandle* rowImage,
                    const ImageHandle* bubbleImage, int expectedRows);
  // One row, y0 <= y < y1; false when it cannot be placed.
  bool measureRow(const ImageHandle* grid, const ImageHandle* threshold, const ImageHandle* rowImage,
                  const ImageHandle* bubbleImage, int y0, int y1);
  // The same location without measuring: only the bubble centres, offset
  // into the caller's frame, are appended to m_choicePoints (never cleared here).
  int measureColumnTrial(const ImageHandle* threshold, const ImageHandle* rowImage,
                         const ImageHandle* bubbleImage, int expectedRows, int xOffset, int yOffset);
  bool measureRowTrial(const ImageHandle* threshold, const ImageHandle* rowImage, const ImageHandle* bubbleImage,
                       int y0, int y1, int xOffset, int yOffset);

  // Marks the bubbles of m_results, writes "answer" and "answerOrdinals" and
  // puts the QR fields in front: 1, -711 when no question was answered,
  // kScanGradingFailed when the clustering could not run.
  int decideAnswers();
  // One record per bubble of features (Score, Dim3, Max per bubble) with its
  // label; null when an input is missing or dim is not 3.
  std::unique_ptr<std::vector<BubbleRecord>> buildBubbleRecords(const std::vector<int32_t>* features, int32_t dim,
                                                                const std::vector<int32_t>* labels) const;

  bool m_keepFrame = false;
  std::unique_ptr<ScanResults> m_results;
  std::vector<float> m_rowBubbleCentres;
  float m_corners[8] = {};  // top left, top right, bottom left, bottom right (x, y each)
  float m_bubbleRadius = 0;
  std::array<std::vector<ChoicePoint>, 5> m_choicePoints;
  int32_t m_fftSize = 512;
  int32_t m_fftLog2 = 9;
  int32_t m_sheetWidth = 0;
  std::unique_ptr<ImageHandle> m_input;
  std::unique_ptr<ImageHandle> m_frame;
  std::unique_ptr<ImageHandle> m_threshold;
  int32_t m_orientation = 4;  // 0 to 3; 4 undefined
  int32_t m_numQuestions = 0;
  int32_t m_numColumns = 0;
  int32_t m_columnQuestions[3] = {};
  int32_t m_numChoices = 5;
  float m_layoutWidth = 0;
  float m_layoutHeight = 0;
  float m_bubbleWidth = 0;
  float m_bubbleHeight = 0;
  std::string m_lastStudentId = "Nobody";
  std::unique_ptr<std::map<std::string, std::string>> m_qrFields;
  int32_t m_minRectWidth = 0;
  int32_t m_minRectHeight = 0;
  int32_t m_sheetType = -1;
  float m_ringRadii[6] = {};
  bool m_qrMirrored = false;  // the last QR reading found the code as a mirror image
  // Told of the kept frame as soon as it is taken, so that its keeping can
  // begin while the sheet is graded. The frame stays as it is until the
  // processor is destroyed.
  std::function<void(const GrayImage& frame)> m_onFrameKept;
};
