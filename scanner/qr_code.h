// Reading the sheet's QR code: its fields and which way the sheet is turned.
#pragma once

#include "scanner/imaging/gray_image.h"

#include <map>
#include <string>
#include <vector>

// The text's pieces between commas, as line reading with ',' for the line
// end splits it: a final comma adds no empty piece.
std::vector<std::string> splitQRText(const std::string& text);

// Decodes the QR code inside the box [left, right) x [top, bottom) of the
// image: {"StudentID", "type"} from the first two pieces of its text, or an
// empty map. orientation: where the code's top left corner lies, seen from
// its centre: 0 up left (also when nothing was decoded), 3 up right, 2 down
// right, 1 down left. mirrored, when given: whether the code was read as
// its mirror image. A box that does not fit inside the image is not decoded.
// The box searched for the code: the bounding box of the sheet's corners
// (top left, top right, bottom left, bottom right), whichever way the sheet
// is turned: left of the left corners, right of the right ones, top of the
// top ones, bottom of the bottom ones, truncated. False when a bound is not
// finite or no int holds it.
bool qrSearchBox(const float* corners, int* left, int* right, int* top, int* bottom);

// How the box is read: as the reader reads by default (its local-average
// binarizer), with the global-histogram binarizer, or searched for every
// code in it (the first with two pieces wins).
enum class QRReading { Plain, GlobalHistogram, Every };
std::map<std::string, std::string>* decodeQRCode(const ImageHandle* image, int left, int right, int top, int bottom,
                                                 int* orientation, bool* mirrored = nullptr,
                                                 QRReading reading = QRReading::Plain);
