// The grading step is still to come: until it lands in a file of its own, a
// found sheet ends with no answers and the host sends nothing.
#include "scanner/processor.h"

int Processor::gradeSheet() { return kScanNoAnswers; }
