// The printed answer sheets, one layout per sheet type, and where every
// printed element sits on them.
//
// Sheet coordinates are layout units (millimetres on paper) of the upright
// sheet: x runs across the short side, y down the long side, and the centre
// line of the dark outline is the rectangle [0, across] x [0, along].
#pragma once

#include <string>
#include <vector>

namespace sheetgen {

struct SheetLayout {
  int type = 0;
  float along = 0;   // the long side, top to bottom
  float across = 0;  // the short side, left to right
  float bubbleWidth = 0;   // horizontal pitch of the choices
  float bubbleHeight = 0;  // the ring's size
  int questions = 0;
  int columns = 0;
  int perColumn[3] = {};
  int choices = 0;
  int rectifiedWidth = 0;  // pixels across the straightened sheet
  float qrBoxAlong = 0;    // the QR box: 50 across by this along, bottom right
};

// The sheet types there are layouts for, in ascending order.
const std::vector<SheetLayout>& sheetLayouts();
// Null for a type without a layout.
const SheetLayout* findLayout(int type);

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct BubblePlace {
  int question = 0;  // from 1
  int choice = 0;    // 0 is A
  Point centre;
};

// Where everything is printed on one sheet type.
struct SheetGeometry {
  SheetLayout layout;
  int rectifiedHeight = 0;  // pixels along the straightened sheet
  double pixelsAcross = 0;  // of the straightened sheet, per unit
  double pixelsAlong = 0;
  double outlineStroke = 1.2;  // width of the outline's stroke
  double ringOuter = 0;        // the printed ring lies between these radii
  double ringInner = 0;
  double clearRadius = 0;  // no other ink comes this close to a bubble's centre
  double rowPitch = 0;     // vertical distance of the question rows
  std::vector<BubblePlace> bubbles;  // question by question, A first
  std::vector<Rect> rowMarks;        // one per question, left of its A
  Rect qrBox;                        // the QR box of the layout
  Rect qrCode;                       // the printed code, quiet zone excluded
  double paperMargin = 8;            // paper beyond the outline on every side
};

SheetGeometry layoutGeometry(const SheetLayout& layout);

// The geometry as a printer that is a little off prints it: the rings of a
// row pitch times as far apart (about the row's middle), size times as large
// and their stroke stroke times as wide. 1, 1, 1 gives the layout's own.
SheetGeometry printedGeometry(const SheetGeometry& layout, double pitch, double size, double stroke);

// The text of the sheet's QR code.
std::string qrText(const std::string& studentId, int type);

}  // namespace sheetgen
