// A read thread on a HID-to-UART bridge (the PELM RF and QEL IR links).
#pragma once

#include "platform/hid_uart.h"
#include "receivers/protocol/read_thread.h"

class QELBridgeReadThread : public QELReadThread<HidUartDevice> {
 protected:
  using QELReadThread::QELReadThread;

  // A bridge that is plugged in answers a request for its product string;
  // an unplugged one answers nothing.
  bool deviceAnswers() override {
    char product[HID_UART_STRING_BUFFER_SIZE] = {};
    return HidUart_GetProductString(m_hDevice, product, nullptr) == HID_UART_SUCCESS;
  }
};
