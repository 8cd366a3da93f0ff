// One answer sheet's run: the photo, every piece of state the steps share,
// and the pipeline over them.
#pragma once

#include "scanner/imaging/gray_image.h"
#include "scanner/processor_callbacks.h"
#include "scanner/scan_types.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  int readSheetLayout();  // layout of the sheet type; the repeat check
  int gradeSheet();       // rectify, measure, decide

  // Mirrors m_input left to right in place, and m_corners with it.
  void mirrorInputAndCorners();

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
};
