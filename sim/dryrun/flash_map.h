// flash-map.svg: one cell per flash block, coloured by why the block is as it
// is after the run (the verdict's reason, or what the block went through when
// the run carries no image to judge by), the descriptor regions with the
// access the platform enforced, the torn block of a power cut, a legend with
// the counts.
#pragma once

#include <cstddef>
#include <string>

#include "sim/dryrun/dry_run.h"

namespace flashsim {

// What a block's cell says: a class name (the cell's SVG class), the
// legend's text and the colour.
struct MapClass {
  const char* id;
  std::string label;
  const char* colour;  // "#RRGGBB"
};
// The class of block `index`: by the verdict's reason when the ROM was
// judged, else by the block's state.
MapClass BlockMapClass(const DryRunResult& r, size_t index);

// Where block `index`'s cell lies in the drawing, in pixels.
struct MapCell {
  int x = 0, y = 0, size = 0;
};
MapCell BlockMapCell(const DryRunResult& r, size_t index);

// The BIOS master's access to a region as the platform enforced it:
// "read/write", "read-only", "write-only" or "no access" under the locked
// descriptor, "read/write (descriptor unlocked)" without a lock.
std::string EnforcedAccessText(const DryRunResult& r, uint8_t regionType);

std::string FlashMapSvg(const DryRunResult& r);

}  // namespace flashsim
