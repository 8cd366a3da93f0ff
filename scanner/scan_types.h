// What one scan produces: its status, its results and its settings.
#pragma once

#include <map>
#include <string>
#include <vector>

// The sheet header {"StudentID", "type"} first, then one map per question.
using ScanResults = std::vector<std::map<std::string, std::string>>;

// The letters of a row's choices, A the leftmost; the result keys begin with them.
inline constexpr char kChoiceLetters[] = "ABCDE";

// Read once by Processor::setImage: "MinRectangleWidth", "MinRectangleHeight".
using ProcessorSettings = std::map<std::string, std::string>;

// The outcome of a scan: 1 graded; every other value names the step that failed.
using ScanStatus = int;
enum : ScanStatus {
  kScanGraded = 1,
  kScanNoSheet = -700,          // no sheet rectangle in the photo
  kScanUnknownSheetType = -701,  // a sheet type without a layout
  kScanNoSheetType = -702,      // no type in the QR code, nor in the mirrored photo
  kScanRepeatedStudent = -703,  // the StudentID is the one reported last
  kScanLayoutFailed = -705,     // an exception left the layout step
  kScanTooFewRows = -708,       // a question column has fewer rows than its layout
  kScanRowFailed = -709,        // a row could not be placed
  kScanRowsMisaligned = -710,   // bubbles of one choice do not line up
  kScanNoAnswers = -711,        // the answer decision wrote no answer
  kScanGradingFailed = -712,    // grading could not be finished (no memory, a singular rectification)
};

// What a status means, in a few words for a log line ("no sheet found in the
// photo"); an unknown status gives "unknown status".
const char* scanStatusMeaning(ScanStatus status);
