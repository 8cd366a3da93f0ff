// The order of a scan's steps and what an exception in each of them means.
// Steps is anything with the four step operations (the Processor in
// production, a scripted stand-in in tests).
#pragma once

#include "scanner/scan_types.h"

template <class Steps>
ScanStatus runScanPipeline(Steps& steps, int& orientation) {
  // Sheet: not found ends the run; an exception goes on with the corners as they stand.
  try {
    if (!steps.findSheet()) return kScanNoSheet;
  } catch (...) {
  }
  // QR code: an exception keeps the orientation.
  try {
    orientation = steps.readQRCode();
  } catch (...) {
  }
  ScanStatus status;
  try {
    status = steps.readSheetLayout();
  } catch (...) {
    status = kScanLayoutFailed;
  }
  if (status != kScanGraded) return status;
  // Grading: an exception (a singular rectification, no memory) means the
  // sheet was not graded, whatever had been stored before it.
  try {
    return steps.gradeSheet();
  } catch (...) {
    return kScanGradingFailed;
  }
}
