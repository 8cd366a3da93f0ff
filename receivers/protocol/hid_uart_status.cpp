/*
 * Maps each known status code to a fixed text for the log.
 */
#include "receivers/protocol/hid_uart_status.h"

std::string hidUartStatusText(int status) {
  switch (status) {
    case 0x00: return "Success";
    case 0x01: return "Device not found";
    case 0x02: return "Invalid device handle";
    case 0x03: return "Invalid device object";
    case 0x04: return "Invalid parameter";
    case 0x05: return "Invalid request length";
    case 0x10: return "Read error";
    case 0x11: return "Write error";
    case 0x12: return "Read timed out";
    case 0x14: return "Device IO failed";
    case 0x15: return "Device access error";
    case 0x16: return "Device not supported";
    // The codes have gaps, so 0x13, like a negative value or one above 0x16, ends up here instead
    // of returning no text.
    default: return "Unknown error";
  }
}
