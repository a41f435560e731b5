// Comparison of the test bed's 80 x 25 screen with a console box drawn from
// row 0: the box rows in white on red, every other cell blank in the
// screen's attribute, the cursor at the start of the row below the box's
// last (wrapped) row and the attribute back to 0x0F afterwards. An empty
// box means nothing was written and the attribute is untouched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/uefi/console_out.h"

namespace testbox {

constexpr uint8_t kBoxAttribute = 0x4F;
constexpr uint8_t kAfterBoxAttribute = 0x0F;

// Empty when the screen shows Box as described above; else the first
// difference.
inline std::string BoxScreenDifference(const sim::ConsoleOut& screen,
                                       const std::vector<std::u16string>& box,
                                       uint8_t screenAttribute) {
  for (int row = 0; row < sim::ConsoleOut::kRows; ++row) {
    const bool inBox = static_cast<size_t>(row) < box.size();
    for (int col = 0; col < sim::ConsoleOut::kColumns; ++col) {
      const char16_t want = inBox ? box[row].at(col) : u' ';
      const uint8_t wantAttr = inBox ? kBoxAttribute : screenAttribute;
      if (screen.CharAt(col, row) != want || screen.AttrAt(col, row) != wantAttr) {
        char where[96];
        std::snprintf(where, sizeof where,
                      "cell (%d, %d): 0x%04X attr 0x%02X, expected 0x%04X attr 0x%02X", col, row,
                      unsigned{screen.CharAt(col, row)}, screen.AttrAt(col, row), unsigned{want},
                      wantAttr);
        return std::string(where) + "\nrow shown: \"" + screen.RowText(row) + "\"";
      }
    }
  }
  const int cursorRow = box.empty() ? 0 : static_cast<int>(box.size()) + 1;
  if (screen.CursorColumn() != 0 || screen.CursorRow() != cursorRow) {
    return "cursor at (" + std::to_string(screen.CursorColumn()) + ", " +
           std::to_string(screen.CursorRow()) + "), expected (0, " + std::to_string(cursorRow) +
           ")";
  }
  const uint8_t attribute = box.empty() ? screenAttribute : kAfterBoxAttribute;
  if (screen.Attribute() != attribute) {
    char text[64];
    std::snprintf(text, sizeof text, "attribute afterwards 0x%02X, expected 0x%02X",
                  screen.Attribute(), attribute);
    return text;
  }
  return "";
}

}  // namespace testbox
