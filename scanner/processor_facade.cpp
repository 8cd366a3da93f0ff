/*
 * Counts the kept frame's pixels in 64 bits, so a size beyond int gives -1 instead of overflowing.
 */
#include "scanner/processor_facade.h"

#include <limits>

int ProcessorFacade::getFrameSize() const {
  const ImageHandle* frame = m_processor->m_frame.get();
  if (!frame || !frame->m_image) return -1;
  long long size = static_cast<long long>(frame->m_image->width()) * frame->m_image->height();
  return size > std::numeric_limits<int>::max() ? -1 : static_cast<int>(size);
}
