// Grading generated photos: a sheetgen photo run through the processor, with
// the sheet finder's and the QR reader's work taken from the ground truth
// or done by the real steps, and the answers compared with the truth.
#pragma once

#include "scanner/processor.h"
#include "tools/sheetgen/sheetgen.h"

#include <string>
#include <vector>

struct GradedPhoto {
  int status = 0;
  std::vector<std::string> answers;  // per graded question, "-" for none
  ScanResults results;
  std::vector<std::string> messages;  // from the message callback
  std::vector<std::string> images;    // names handed to the image callback
  float corners[8] = {};              // the processor's after the run
  int orientation = 0;
};

// Sets the layout of type into the processor by running the layout step.
void setLayout(Processor& p, int type);

// Grades with the truth's corners and orientation, and the layout set
// directly: only the grading step runs.
GradedPhoto gradeWithTruth(const sheetgen::Photo& photo, bool withCallbacks = true);

// The whole pipeline, as the host runs it.
GradedPhoto gradeWholeRun(const sheetgen::Photo& photo, const std::string& lastStudent = "Nobody");

// Questions whose graded answer differs from the truth, as "q7: B != C".
std::vector<std::string> wrongAnswers(const GradedPhoto& graded, const sheetgen::GroundTruth& truth);

// A photo of a sheet of the type with random answers, taken as the shot says.
sheetgen::Photo makePhoto(int type, const sheetgen::PhotoSpec& shot, uint64_t answerSeed,
                          const sheetgen::MarkStyle& style = {}, const std::string& student = "S1024");
sheetgen::Photo makePhotoWithAnswers(int type, const sheetgen::PhotoSpec& shot,
                                     const std::vector<std::string>& answers, const sheetgen::MarkStyle& style = {},
                                     const std::string& student = "S1024");
