/*
 * Maps each named scan status to a fixed English phrase through one switch, keeping no state.
 */
#include "scanner/scan_types.h"

// The phrases are string literals, so the pointer stays valid for the whole run and is not to be
// freed.
const char* scanStatusMeaning(ScanStatus status) {
  switch (status) {
    case kScanGraded: return "graded";
    case kScanNoSheet: return "no sheet found in the photo";
    case kScanUnknownSheetType: return "the QR code names a sheet type without a layout";
    case kScanNoSheetType: return "no sheet type read from the QR code";
    case kScanRepeatedStudent: return "the same student as the sheet answered last";
    case kScanLayoutFailed: return "the sheet's layout could not be set";
    case kScanTooFewRows: return "a question column has fewer rows than its layout";
    case kScanRowFailed: return "a question row could not be placed";
    case kScanRowsMisaligned: return "the bubbles of one choice do not line up";
    case kScanNoAnswers: return "no answers were decided";
    case kScanGradingFailed: return "grading could not be finished";
    // ScanStatus is a plain int, so values without a name, such as 0 or -704, end here, as does a
    // new status until it gets its own case.
    default: return "unknown status";
  }
}
