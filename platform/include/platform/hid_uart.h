// The HID-to-UART bridge (CP2110): find, open and configure a bridge and move
// UART bytes through it. Every operation returns a status, HID_UART_SUCCESS
// meaning success; a device is an opaque handle, null meaning none.
//
// The Linux backend drives the chip through hidapi's C functions but does not
// link hidapi itself: the program links the real library, tests link a
// stand-in that serves virtual devices.
//
// Threads: one thread may read (and flush) while another writes; a device is
// closed only after its reader has stopped. Calls on an unknown or closed
// handle return HID_UART_INVALID_DEVICE_OBJECT, never touch freed memory.
#pragma once

#include <cstdint>

struct HidUartDeviceObject;
using HidUartDevice = HidUartDeviceObject*;
using HidUartStatus = uint8_t;

inline constexpr HidUartStatus HID_UART_SUCCESS = 0x00;
inline constexpr HidUartStatus HID_UART_DEVICE_NOT_FOUND = 0x01;
inline constexpr HidUartStatus HID_UART_INVALID_HANDLE = 0x02;
inline constexpr HidUartStatus HID_UART_INVALID_DEVICE_OBJECT = 0x03;
inline constexpr HidUartStatus HID_UART_INVALID_PARAMETER = 0x04;
inline constexpr HidUartStatus HID_UART_INVALID_REQUEST_LENGTH = 0x05;
inline constexpr HidUartStatus HID_UART_READ_ERROR = 0x10;
inline constexpr HidUartStatus HID_UART_WRITE_ERROR = 0x11;
inline constexpr HidUartStatus HID_UART_READ_TIMED_OUT = 0x12;
inline constexpr HidUartStatus HID_UART_WRITE_TIMED_OUT = 0x13;
inline constexpr HidUartStatus HID_UART_DEVICE_IO_FAILED = 0x14;
inline constexpr HidUartStatus HID_UART_DEVICE_ACCESS_ERROR = 0x15;
inline constexpr HidUartStatus HID_UART_DEVICE_NOT_SUPPORTED = 0x16;

// UART settings.
inline constexpr uint8_t HID_UART_FIVE_DATA_BITS = 0;
inline constexpr uint8_t HID_UART_SIX_DATA_BITS = 1;
inline constexpr uint8_t HID_UART_SEVEN_DATA_BITS = 2;
inline constexpr uint8_t HID_UART_EIGHT_DATA_BITS = 3;
inline constexpr uint8_t HID_UART_NO_PARITY = 0;
inline constexpr uint8_t HID_UART_ODD_PARITY = 1;
inline constexpr uint8_t HID_UART_EVEN_PARITY = 2;
inline constexpr uint8_t HID_UART_MARK_PARITY = 3;
inline constexpr uint8_t HID_UART_SPACE_PARITY = 4;
inline constexpr uint8_t HID_UART_SHORT_STOP_BIT = 0;  // one stop bit
inline constexpr uint8_t HID_UART_LONG_STOP_BIT = 1;   // 1.5 with five data bits, else two
inline constexpr uint8_t HID_UART_NO_FLOW_CONTROL = 0;
inline constexpr uint8_t HID_UART_RTS_CTS_FLOW_CONTROL = 1;
inline constexpr uint32_t HID_UART_MIN_BAUD_RATE = 300;
inline constexpr uint32_t HID_UART_MAX_BAUD_RATE = 1000000;

// Largest single read and write.
inline constexpr uint32_t HID_UART_MAX_READ_SIZE = 32768;
inline constexpr uint32_t HID_UART_MAX_WRITE_SIZE = 4096;
// The string buffers must hold this many bytes; texts are zero-terminated,
// 8-bit (the low byte of each UTF-16 unit), at most 62 characters for the
// manufacturer and product strings and 30 for the serial string.
inline constexpr uint32_t HID_UART_STRING_BUFFER_SIZE = 64;

// Time-outs of a newly opened device, in milliseconds.
inline constexpr uint32_t HID_UART_DEFAULT_READ_TIMEOUT = 1000;
inline constexpr uint32_t HID_UART_DEFAULT_WRITE_TIMEOUT = 1000;

// Number of attached bridges with this vendor and product;
// HID_UART_DEVICE_ACCESS_ERROR when the HID layer cannot be started.
HidUartStatus HidUart_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid);

// Opens the bridge at deviceNum (0-based, in the order GetNumDevices counts
// them) and switches its UART on.
HidUartStatus HidUart_Open(HidUartDevice* device, uint32_t deviceNum, uint16_t vid, uint16_t pid);

// Releases the handle.
HidUartStatus HidUart_Close(HidUartDevice device);

// Waits until numBytesToRead bytes have arrived or the read time-out has
// passed; on a time-out returns what came with HID_UART_READ_TIMED_OUT.
// Bytes beyond the request are kept for the next read.
HidUartStatus HidUart_Read(HidUartDevice device, uint8_t* buffer, uint32_t numBytesToRead,
                           uint32_t* numBytesRead);

// For an owner that stops its read thread: a read in progress returns within
// a few tens of milliseconds with what it has (HID_UART_READ_TIMED_OUT), and
// so does every later read of this handle, instead of waiting out the read
// time-out. Writes and flushes are not affected.
HidUartStatus HidUart_CancelReads(HidUartDevice device);

// Sends all bytes, or returns HID_UART_WRITE_ERROR (or HID_UART_WRITE_TIMED_OUT
// past the write time-out) with the count that got out.
HidUartStatus HidUart_Write(HidUartDevice device, const uint8_t* buffer, uint32_t numBytesToWrite,
                            uint32_t* numBytesWritten);

// Drops bytes not yet sent and/or not yet read: the chip's FIFOs and, for the
// receive side, what already reached the host. A receive flush waits for a
// read in progress on another thread.
HidUartStatus HidUart_FlushBuffers(HidUartDevice device, bool flushTransmit, bool flushReceive);

HidUartStatus HidUart_SetUartConfig(HidUartDevice device, uint32_t baudRate, uint8_t dataBits,
                                    uint8_t parity, uint8_t stopBits, uint8_t flowControl);

HidUartStatus HidUart_SetTimeouts(HidUartDevice device, uint32_t readTimeoutMs,
                                  uint32_t writeTimeoutMs);

// The chip's USB strings into a buffer of HID_UART_STRING_BUFFER_SIZE bytes;
// length (may be null) gets the number of characters.
HidUartStatus HidUart_GetManufacturingString(HidUartDevice device, char* buffer, uint8_t* length);
HidUartStatus HidUart_GetProductString(HidUartDevice device, char* buffer, uint8_t* length);
HidUartStatus HidUart_GetSerialString(HidUartDevice device, char* buffer, uint8_t* length);
