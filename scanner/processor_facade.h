// The host's one way into the scanner: one facade per photo.
#pragma once

#include "scanner/processor.h"

#include <memory>
#include <string>

class ProcessorFacade {
 public:
  ProcessorFacade() : m_processor(std::make_unique<Processor>()) {}

  void setKeepFrame(bool keep) { m_processor->setKeepFrame(keep); }
  void setCallback(ProcessorCallbacks* callbacks) { m_processor->m_callbacks = callbacks; }
  bool setLastStudentID(std::string id) {
    m_processor->m_lastStudentId = std::move(id);
    return true;
  }
  // grey (from malloc) becomes the processor's; settings stay the caller's.
  bool setImage(uint8_t* grey, int width, int height, ProcessorSettings* settings) {
    m_processor->setImage(grey, width, height, settings);
    return true;
  }
  ScanStatus process() { return m_processor->process(); }
  // The processor's own list, valid until the facade is deleted.
  ScanResults* getResults() { return m_processor->m_results.get(); }
  bool hasFrame() const { return m_processor->m_frame != nullptr; }
  // Bytes of the kept frame; -1 without one.
  int getFrameSize() const;
  bool getSheetFrame(uint8_t* buffer, int* width, int* height) const {
    return m_processor->getSheetFrame(buffer, width, height);
  }

  // Called on this thread with the kept frame as soon as the sheet is found.
  void setFrameListener(std::function<void(const GrayImage&)> listener) {
    m_processor->m_onFrameKept = std::move(listener);
  }
  // The kept frame itself; null without one.
  const GrayImage* frame() const { return m_processor->m_frame ? m_processor->m_frame->m_image : nullptr; }

  Processor* processor() { return m_processor.get(); }

 private:
  std::unique_ptr<Processor> m_processor;
};
