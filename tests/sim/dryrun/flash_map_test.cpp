// flash-map.svg as it renders: rsvg-convert draws the map, and the pixels of
// known blocks must carry the colour of their reason (or state), the torn
// block its outline; the labels and the legend say the enforced access and
// the counts.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/samples.h"
#include "sim/dryrun/dry_run.h"
#include "sim/dryrun/flash_map.h"
#include "tests/support/packaged_update_run.h"
#include "tests/support/png_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_edit.h"
#include "tests/support/test_bytes.h"

namespace {

using testpng::ColourText;
using testpng::ParseColour;
using testpng::Rgb;

constexpr uint32_t kBlock = 0x1000;

// The colours of the verdict's reasons, from docs/dry-run.md's table ("The
// flash map"): a row "| `#RRGGBB` name | reason |" gives the colour of the
// reasons that start with the reason's text before " (".
struct Colour {
  std::string what;
  std::string hex;
};
std::vector<Colour> DocumentedColours() {
  const std::string doc = testbytes::ReadText(FLASH_SOURCE_DIR "/docs/dry-run.md");
  std::vector<Colour> colours;
  const size_t section = doc.find("## The flash map");
  EXPECT_NE(section, std::string::npos);
  if (section == std::string::npos) return colours;
  const size_t end = doc.find("\n## ", section + 1);
  std::istringstream lines(doc.substr(section, end - section));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `#", 0) != 0) continue;
    const size_t cell = line.find(" | ");
    const size_t close = line.rfind(" |");
    if (cell == std::string::npos || close <= cell) continue;
    std::string what = line.substr(cell + 3, close - cell - 3);
    what = what.substr(0, what.find(" ("));
    colours.push_back({what, line.substr(3, 7)});
  }
  return colours;
}
const std::vector<Colour>& VerdictColours() {
  static const std::vector<Colour> colours = DocumentedColours();
  return colours;
}
// Without a verdict the cells show the blocks' states.
const Colour kStateColours[] = {
    {"written", "#2E9E44"},
    {"reserved", "#7A7A9A"},
    {"unchanged", "#E8E8E8"},
    {"failed", "#D62828"},
};
constexpr const char* kTornOutline = "#FF0000";

std::optional<Rgb> ColourOf(const std::string& what) {
  for (const Colour& c : VerdictColours()) {
    if (what.rfind(c.what, 0) == 0) return ParseColour(c.hex);
  }
  return std::nullopt;
}

const char* StateText(flashsim::BlockState s) {
  switch (s) {
    case flashsim::BlockState::kWritten:
      return "written";
    case flashsim::BlockState::kReserved:
      return "reserved";
    case flashsim::BlockState::kFailed:
      return "failed";
    case flashsim::BlockState::kUnchanged:
      break;
  }
  return "unchanged";
}

// What block i should look like: its verdict reason, or whether the image's
// bytes were written or already there; by state when nothing was judged.
std::string ExpectedClass(const flashsim::DryRunResult& r, size_t i) {
  const flashsim::BlockReport& b = r.blocks[i];
  if (!r.verdict.known) return StateText(b.state);
  for (const flashsim::BlockVerdict& v : r.verdict.differing)
    if (v.offset == b.offset) return v.reason;
  return b.state == flashsim::BlockState::kWritten ? "written, holds the image"
                                                   : "not written, already held the image";
}

Rgb ExpectedColour(const flashsim::DryRunResult& r, const std::string& what) {
  if (!r.verdict.known) {
    for (const Colour& c : kStateColours)
      if (what == c.what) return ParseColour(c.hex);
  }
  const std::optional<Rgb> colour = ColourOf(what);
  EXPECT_TRUE(colour.has_value()) << "no colour for \"" << what << "\"";
  return colour.value_or(Rgb{});
}

// The map of `r` rendered by rsvg-convert.
std::optional<testpng::PngImage> Render(const flashsim::DryRunResult& r, std::string& svg) {
  const std::string converter = FLASH_RSVG_CONVERT;
  if (converter.empty() || converter.find("NOTFOUND") != std::string::npos) {
    ADD_FAILURE() << "rsvg-convert is not installed (scripts/install-deps.sh installs "
                     "librsvg2-bin)";
    return std::nullopt;
  }
  testfs::TempDir dir("flash_map_test");
  svg = flashsim::FlashMapSvg(r);
  const std::string svgPath = dir.Write("flash-map.svg", svg);
  const std::string pngPath = (dir.Path() / "flash-map.png").string();
  const testprogram::ProgramResult run =
      testprogram::RunProgram({converter, "-o", pngPath, svgPath});
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return std::nullopt;
  std::string error;
  std::optional<testpng::PngImage> png =
      testpng::PngImage::Decode(testbytes::ReadFile(pngPath), error);
  EXPECT_TRUE(png.has_value()) << error;
  return png;
}

// Every block's cell, at its centre, in the colour of its class; and each
// class the case expects is there. Returns the classes seen, with counts.
std::map<std::string, size_t> CheckCells(const flashsim::DryRunResult& r,
                                         const testpng::PngImage& png) {
  std::map<std::string, size_t> seen;
  size_t wrong = 0;
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    const std::string what = ExpectedClass(r, i);
    ++seen[what];
    const flashsim::MapCell cell = flashsim::BlockMapCell(r, i);
    const Rgb pixel = png.At(cell.x + cell.size / 2, cell.y + cell.size / 2);
    const Rgb expected = ExpectedColour(r, what);
    if (pixel != expected && ++wrong <= 5) {
      ADD_FAILURE() << "block 0x" << std::hex << r.blocks[i].offset << " (" << what << ") renders "
                    << ColourText(pixel) << ", not " << ColourText(expected);
    }
  }
  EXPECT_EQ(wrong, 0u);
  return seen;
}

// The legend line of a class: "label: count".
void ExpectLegend(const std::string& svg, const std::map<std::string, size_t>& seen) {
  for (const auto& [what, count] : seen) {
    const std::string line = ">" + what + ": " + std::to_string(count) + "<";
    EXPECT_NE(svg.find(line), std::string::npos) << line;
  }
}

// A result made by hand: 128 blocks of which each verdict reason holds
// one, the rest written or already equal, so that every colour is drawn.
flashsim::DryRunResult EveryReason() {
  flashsim::DryRunResult r;
  r.imagePath = "FlashUpdate.efi";
  r.platformName = "every-reason";
  for (uint32_t i = 0; i < 128; ++i) {
    flashsim::BlockReport b;
    b.offset = i * kBlock;
    b.size = kBlock;
    b.state = i % 3 == 0 ? flashsim::BlockState::kWritten : flashsim::BlockState::kUnchanged;
    r.blocks.push_back(b);
  }
  r.verdict.known = true;
  const std::string reasons[] = {
      flashsim::kReasonPrivateMap,     flashsim::kReasonNvStorage,
      flashsim::kReasonProtectionMap,  flashsim::kReasonUnselected,
      flashsim::kReasonWriteProtected, flashsim::kReasonMeLocked,
      flashsim::kReasonDescriptor,     flashsim::kReasonWriteFailed,
      "torn (power lost at write 9)",  "not reached (power lost at write 9)"};
  uint32_t at = 65;  // the second row, so the grid's left and right columns are tried too
  for (const std::string& reason : reasons) {
    r.verdict.differing.push_back({at * kBlock, reason});
    at += 6;
  }
  r.regions = {{0, 0, 0x1000, 0, 1}, {2, 0x1000, 0x3F000, 0, 0}, {1, 0x40000, 0x40000, 1, 1}};
  r.enforcedRegions = r.regions;
  return r;
}

TEST(FlashMap, EveryReasonRendersInItsOwnColour) {
  const flashsim::DryRunResult r = EveryReason();
  std::string svg;
  const std::optional<testpng::PngImage> png = Render(r, svg);
  ASSERT_TRUE(png.has_value());
  const std::map<std::string, size_t> seen = CheckCells(r, *png);
  // Every documented colour is drawn, and no two reasons share one.
  ASSERT_EQ(VerdictColours().size(), 12u) << "the documented table of colours";
  for (const Colour& c : VerdictColours()) {
    bool drawn = false;
    for (const auto& entry : seen) drawn = drawn || entry.first.rfind(c.what, 0) == 0;
    EXPECT_TRUE(drawn) << c.what;
    for (const Colour& other : VerdictColours()) {
      if (&other != &c) {
        EXPECT_NE(c.hex, other.hex) << c.what << " / " << other.what;
      }
    }
  }
  ExpectLegend(svg, seen);
  for (const char* label :
       {">DESC 0x0-0xFFF: BIOS master read-only<", ">ME 0x1000-0x3FFFF: BIOS master no access<",
        ">BIOS 0x40000-0x7FFFF: BIOS master read/write<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST(FlashMap, WithoutAnImageToJudgeByTheCellsShowTheStates) {
  flashsim::DryRunResult r = EveryReason();
  r.verdict = {};
  r.blocks[3].state = flashsim::BlockState::kReserved;
  r.blocks[4].state = flashsim::BlockState::kFailed;
  r.descriptorLocked = false;
  std::string svg;
  const std::optional<testpng::PngImage> png = Render(r, svg);
  ASSERT_TRUE(png.has_value());
  const std::map<std::string, size_t> seen = CheckCells(r, *png);
  EXPECT_EQ(seen.size(), 4u) << "written, reserved, unchanged, failed";
  ExpectLegend(svg, seen);
  EXPECT_NE(svg.find(">ME 0x1000-0x3FFFF: BIOS master read/write (descriptor unlocked)<"),
            std::string::npos);
}

// Runs of the sample update on boards that give one reason each; the map
// of each run is rendered and every block's pixel checked.
TEST(FlashMap, RunsOnBoardsShowWhyEachBlockDiffers) {
  const std::string sample = testbytes::ReadText(FLASH_SOURCE_DIR "/sim/platforms/sample.json");
  const auto board = [&](const std::string& from, const std::string& to) {
    return testtext::ReplacedOnce(sample, from, to, "sample.json");
  };
  const std::string flash = "\"flash\": {";
  const std::string meSelected = testtext::ReplacedOnce(samples::MakePlatformIni(), "\r\nME=0\r\n",
                                                        "\r\nME=1\r\n", "Platform.ini");
  struct Case {
    const char* what;
    std::string board;
    std::string ini;
    std::optional<uint64_t> powerCut;
    std::vector<std::string> reasons;  // the starts of reasons that must be drawn
    bool tornOutline;
  };
  const Case cases[] = {
      {"the sample on its locked board",
       sample,
       samples::MakePlatformIni(),
       {},
       {"written, holds the image", flashsim::kReasonUnselected},
       false},
      {"a power cut at write 50",
       sample,
       samples::MakePlatformIni(),
       50,
       {"torn (power lost at write 50)", "not reached (power lost at write 50)"},
       true},
      {"a block that does not program",
       board(flash, flash + " \"failingBlocks\": [ \"0x340000\" ],"),
       samples::MakePlatformIni(),
       {},
       {flashsim::kReasonWriteFailed, "not reached (run ended)"},
       false},
      {"an ME-locked range in the BIOS region",
       board(flash, flash + " \"meLockedRanges\": [ { \"offset\": \"0x341000\", \"size\": "
                            "\"0x1000\" } ],"),
       samples::MakePlatformIni(),
       {},
       {flashsim::kReasonMeLocked},
       false},
      {"the ME region selected on a locked descriptor",
       sample,
       meSelected,
       {},
       {flashsim::kReasonDescriptor, flashsim::kReasonProtectionMap},
       false},
      {"a private range",
       board("\"maps\": {",
             "\"maps\": { \"private\": [ { \"offset\": \"0x7F0000\", \"size\": \"0x10000\" } ],"),
       samples::MakePlatformIni(),
       {},
       {flashsim::kReasonPrivateMap},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testfs::TempDir dir("flash_map_test");
    flashsim::DryRunOptions o;
    o.platformPath = dir.Write("board.json", c.board);
    o.imagePath = dir.Write("FlashUpdate.efi", packaged::Package(packaged::SampleBios(), c.ini));
    o.powerCutAtWrite = c.powerCut;
    const flashsim::DryRunResult r = flashsim::RunDry(o);
    ASSERT_TRUE(r.verdict.known);
    std::string svg;
    const std::optional<testpng::PngImage> png = Render(r, svg);
    ASSERT_TRUE(png.has_value());
    const std::map<std::string, size_t> seen = CheckCells(r, *png);
    for (const std::string& reason : c.reasons) {
      bool drawn = false;
      for (const auto& entry : seen) drawn = drawn || entry.first.rfind(reason, 0) == 0;
      EXPECT_TRUE(drawn) << reason;
    }
    ExpectLegend(svg, seen);
    EXPECT_EQ(r.tornBlock.has_value(), c.tornOutline);
    if (r.tornBlock) {
      size_t index = 0;
      while (index < r.blocks.size() && r.blocks[index].offset != *r.tornBlock) ++index;
      ASSERT_LT(index, r.blocks.size());
      const flashsim::MapCell cell = flashsim::BlockMapCell(r, index);
      // The outline, a pixel outside the cell on each side.
      for (const auto& [x, y] :
           {std::pair{cell.x - 2, cell.y + 4}, std::pair{cell.x + cell.size + 1, cell.y + 4},
            std::pair{cell.x + 4, cell.y - 2}, std::pair{cell.x + 4, cell.y + cell.size + 1}})
        EXPECT_EQ(ColourText(png->At(x, y)), kTornOutline) << x << "," << y;
      EXPECT_NE(svg.find("power lost at block write 50: the block at " +
                         flashsim::Hex(*r.tornBlock) + " is torn"),
                std::string::npos);
    }
  }
}

}  // namespace
