// Steps of the run that are still to come. Until each lands in a file of its
// own, it reports that it found nothing, so a run ends with "no sheet" and
// the host sends nothing.
#include "scanner/processor.h"

bool Processor::findSheet() { return false; }

int Processor::readQRCode() {
  setQRFields(new std::map<std::string, std::string>());
  return 0;
}
