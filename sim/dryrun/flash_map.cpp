#include "sim/dryrun/flash_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace flashsim {
namespace {

constexpr int kColumns = 64, kCellPitch = 10, kLeft = 90, kLineHeight = 15;
constexpr int kGridWidth = kColumns * kCellPitch;

// A block the firmware refused or that did not take the image: also the
// class of a reason the table does not know.
constexpr const char* kWriteFailedColour = "#B71C1C";

// A differing block's class, by the start of its reason.
struct ReasonClass {
  const char* reasonStart;
  const char* id;
  const char* colour;
};
const ReasonClass kReasonClasses[] = {
    {kReasonPrivateMap, "private-map", "#7B1FA2"},
    {kReasonNvStorage, "nv-storage", "#1E88E5"},
    {kReasonProtectionMap, "protection-map", "#FBC02D"},
    {kReasonUnselected, "unselected", "#BDBDBD"},
    {kReasonWriteProtected, "write-protected", "#EF6C00"},
    {kReasonMeLocked, "me-locked", "#6D4C41"},
    {kReasonDescriptor, "descriptor", "#D81B60"},
    {kReasonWriteFailed, "write-failed", kWriteFailedColour},
    {"torn", "torn", "#000000"},
    {"not reached", "not-reached", "#90A4AE"},
};
// Blocks that hold the image after the run.
const MapClass kWrittenEqual = {"written", "written, holds the image", "#2E9E44"};
const MapClass kAlreadyEqual = {"equal", "not written, already held the image", "#C5E1A5"};
constexpr const char* kTornMarkColour = "#FF0000";

const char* RegionName(uint8_t type) {
  static const char* const kNames[] = {"DESC", "BIOS", "ME", "GbE", "PLATFORM_DATA"};
  return type < 5 ? kNames[type] : "region";
}

const char* RegionColour(uint8_t type) {
  static const char* const kColours[] = {"#F4A261", "#4D96FF", "#B5838D", "#6BCB77", "#FFD93D"};
  return type < 5 ? kColours[type] : "#CCCCCC";
}

MapClass StateClass(BlockState s) {
  switch (s) {
    case BlockState::kUnchanged:
      return {"unchanged", "unchanged", "#E8E8E8"};
    case BlockState::kReserved:
      return {"reserved", "reserved", "#7A7A9A"};
    case BlockState::kWritten:
      return {"written", "written", "#2E9E44"};
    case BlockState::kFailed:
      return {"failed", "failed", "#D62828"};
  }
  return {"unchanged", "unchanged", "#E8E8E8"};
}

std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The verdict's reason for the block at `offset`, when it differs.
const std::string* DifferingReason(const Verdict& v, uint32_t offset) {
  const auto it =
      std::lower_bound(v.differing.begin(), v.differing.end(), offset,
                       [](const BlockVerdict& b, uint32_t at) { return b.offset < at; });
  return it != v.differing.end() && it->offset == offset ? &it->reason : nullptr;
}

std::optional<size_t> TornIndex(const DryRunResult& r) {
  if (!r.tornBlock) return std::nullopt;
  for (size_t i = 0; i < r.blocks.size(); ++i)
    if (r.blocks[i].offset == *r.tornBlock) return i;
  return std::nullopt;
}

// The drawing's rows from the top: the title, the power cut's line, the
// region bands and their labels, the grid, the legend.
struct Layout {
  int powerLine = 0;  // 0: no power cut
  int bandTop = 0;
  int regionLabels = 0;
  int gridTop = 0;
  int rows = 0;
  int legendTop = 0;
};

Layout LayOut(const DryRunResult& r) {
  Layout l;
  int y = 40;
  if (r.powerLostAtWrite != 0) {
    l.powerLine = y - 4;
    y += kLineHeight + 4;
  }
  l.bandTop = y;
  y += 16 + 16;
  l.regionLabels = y;
  y += static_cast<int>(r.regions.size()) * kLineHeight + 10;
  l.gridTop = y;
  l.rows = static_cast<int>((r.blocks.size() + kColumns - 1) / kColumns);
  l.legendTop = l.gridTop + l.rows * kCellPitch + 20;
  return l;
}

MapCell CellAt(const Layout& l, size_t index) {
  const int column = static_cast<int>(index % kColumns), row = static_cast<int>(index / kColumns);
  return {kLeft + column * kCellPitch, l.gridTop + row * kCellPitch, kCellPitch - 1};
}

std::string Attr(const char* name, double v) {
  char text[48];
  std::snprintf(text, sizeof text, " %s=\"%.1f\"", name, v);
  return text;
}

std::string Attr(const char* name, int v) {
  return std::string(" ") + name + "=\"" + std::to_string(v) + "\"";
}

}  // namespace

MapClass BlockMapClass(const DryRunResult& r, size_t index) {
  const BlockReport& b = r.blocks[index];
  if (!r.verdict.known) return StateClass(b.state);
  if (const std::string* reason = DifferingReason(r.verdict, b.offset)) {
    for (const ReasonClass& c : kReasonClasses) {
      if (reason->compare(0, std::strlen(c.reasonStart), c.reasonStart) == 0)
        return {c.id, *reason, c.colour};
    }
    return {"write-failed", *reason, kWriteFailedColour};
  }
  return b.state == BlockState::kWritten ? kWrittenEqual : kAlreadyEqual;
}

MapCell BlockMapCell(const DryRunResult& r, size_t index) {
  return CellAt(LayOut(r), index);
}

std::string EnforcedAccessText(const DryRunResult& r, uint8_t regionType) {
  if (!r.descriptorLocked) return "read/write (descriptor unlocked)";
  for (const sim::vfw::RegionEntry& e : r.enforcedRegions) {
    if (e.type != regionType) continue;
    if (e.read && e.access) return "read/write";
    if (e.read) return "read-only";
    return e.access ? "write-only" : "no access";
  }
  return "read/write (not in the locked descriptor)";
}

std::string FlashMapSvg(const DryRunResult& r) {
  const Layout l = LayOut(r);
  std::vector<MapClass> classes;
  classes.reserve(r.blocks.size());
  for (size_t i = 0; i < r.blocks.size(); ++i) classes.push_back(BlockMapClass(r, i));
  // The legend: each class present, in the order of first appearance, with its count.
  std::vector<std::pair<MapClass, uint64_t>> legend;
  for (const MapClass& c : classes) {
    auto it = std::find_if(legend.begin(), legend.end(), [&](const auto& e) {
      return std::strcmp(e.first.id, c.id) == 0 && e.first.label == c.label;
    });
    if (it == legend.end())
      legend.push_back({c, 1});
    else
      ++it->second;
  }
  const int height = l.legendTop + static_cast<int>(legend.size()) * (kLineHeight + 1) + 10;

  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\"" +
                  Attr("width", kLeft + kGridWidth + 20) + Attr("height", height) +
                  " font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n";
  uint64_t romSize = 0;
  for (const auto& b : r.blocks) romSize += b.size;
  s += "<text x=\"10\" y=\"18\" font-size=\"14\">" + XmlText(r.imagePath) + " on " +
       XmlText(r.platformName) + ": " + std::to_string(r.blocks.size()) + " blocks, " +
       Hex(romSize) + " bytes, descriptor " + (r.descriptorLocked ? "locked" : "unlocked") +
       "</text>\n";
  const std::optional<size_t> torn = TornIndex(r);
  if (l.powerLine != 0) {
    std::string line = "power lost at block write " + std::to_string(r.powerLostAtWrite);
    if (torn) line += ": the block at " + Hex(r.blocks[*torn].offset) + " is torn (outlined)";
    s += "<text id=\"power-cut\" x=\"10\"" + Attr("y", l.powerLine) + " fill=\"#C00000\">" +
         XmlText(line) + "</text>\n";
  }

  // The descriptor regions as bands over the ROM, to scale, and a line for
  // each with the BIOS master's access as the platform enforced it.
  s += "<g id=\"regions\">\n";
  int labelY = l.regionLabels;
  std::vector<sim::vfw::RegionEntry> regions = r.regions;
  std::stable_sort(regions.begin(), regions.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (const auto& region : regions) {
    const std::string access = EnforcedAccessText(r, region.type);
    const std::string label = std::string(RegionName(region.type)) + " " + Hex(region.offset) +
                              "-" + Hex(uint64_t{region.offset} + region.size - 1) +
                              ": BIOS master " + access;
    if (romSize != 0 && region.size != 0) {
      s += "<rect class=\"region\"" +
           Attr("x", kLeft + double(region.offset) * kGridWidth / romSize) + Attr("y", l.bandTop) +
           Attr("width", double(region.size) * kGridWidth / romSize) + " height=\"16\" fill=\"" +
           RegionColour(region.type) + "\" stroke=\"#333333\"><title>" + XmlText(label) +
           "</title></rect>\n";
    }
    s += "<rect" + Attr("x", kLeft) + Attr("y", labelY - 10) +
         " width=\"12\" height=\"12\" fill=\"" + RegionColour(region.type) +
         "\" stroke=\"#333333\"/>\n";
    s += "<text class=\"region-label\"" + Attr("x", kLeft + 18) + Attr("y", labelY) + ">" +
         XmlText(label) + "</text>\n";
    labelY += kLineHeight;
  }

  s += "</g>\n<g id=\"blocks\">\n";
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    const MapCell cell = CellAt(l, i);
    if (i % kColumns == 0)
      s += "<text x=\"4\"" + Attr("y", cell.y + 9) + " font-size=\"9\">" +
           Hex(r.blocks[i].offset, 7) + "</text>\n";
    const MapClass& c = classes[i];
    s += std::string("<rect class=\"") + c.id + "\" data-state=\"" +
         StateClass(r.blocks[i].state).id + "\"" + Attr("x", cell.x) + Attr("y", cell.y) +
         Attr("width", cell.size) + Attr("height", cell.size) + " fill=\"" + c.colour +
         "\"><title>" + Hex(r.blocks[i].offset) + ": " + XmlText(c.label) + "</title></rect>\n";
  }
  if (torn) {
    const MapCell cell = CellAt(l, *torn);
    s += "<rect id=\"torn-block\"" + Attr("x", cell.x - 2) + Attr("y", cell.y - 2) +
         Attr("width", cell.size + 4) + Attr("height", cell.size + 4) + " fill=\"none\" stroke=\"" +
         kTornMarkColour + "\" stroke-width=\"2\"><title>" + Hex(r.blocks[*torn].offset) +
         ": torn, power lost at block write " + std::to_string(r.powerLostAtWrite) +
         "</title></rect>\n";
  }

  s += "</g>\n<g id=\"legend\">\n";
  int y = l.legendTop;
  for (const auto& [c, count] : legend) {
    s += std::string("<rect class=\"legend-") + c.id + "\"" + Attr("x", kLeft) + Attr("y", y) +
         " width=\"12\" height=\"12\" fill=\"" + c.colour + "\" stroke=\"#333333\"/>\n";
    s += "<text" + Attr("x", kLeft + 18) + Attr("y", y + 10) + ">" + XmlText(c.label) + ": " +
         std::to_string(count) + "</text>\n";
    y += kLineHeight + 1;
  }
  return s + "</g>\n</svg>\n";
}

}  // namespace flashsim
