#include "sim/dryrun/outputs.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host/file_io.h"
#include "sim/dryrun/flash_map.h"

namespace flashsim {
namespace {

using ojson = nlohmann::ordered_json;

std::string FunctionName(uint8_t function) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", function);
  return text;
}

const char* EndName(sim::RunEnd end) {
  switch (end) {
    case sim::RunEnd::kReturned:
      return "returned";
    case sim::RunEnd::kFault:
      return "fault";
    case sim::RunEnd::kWallClock:
      return "wall-clock limit";
    case sim::RunEnd::kVirtualTime:
      return "virtual-time limit";
    case sim::RunEnd::kKeysExhausted:
      return "key script ran out";
    case sim::RunEnd::kReset:
      return "reset";
    case sim::RunEnd::kPowerLost:
      return "power lost";
  }
  return "?";
}

// The EFI text colours as a VGA palette.
const char* Colour(unsigned index) {
  static const char* const kPalette[16] = {
      "#000000", "#0000AA", "#00AA00", "#00AAAA", "#AA0000", "#AA00AA", "#AA5500", "#AAAAAA",
      "#555555", "#5555FF", "#55FF55", "#55FFFF", "#FF5555", "#FF55FF", "#FFFF55", "#FFFFFF"};
  return kPalette[index & 15];
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character for SVG text: XML's specials escaped, control characters
// and surrogates (a cell holds one UTF-16 unit) left out.
std::string SvgChar(char16_t ch) {
  switch (ch) {
    case u'&':
      return "&amp;";
    case u'<':
      return "&lt;";
    case u'>':
      return "&gt;";
    default:
      break;
  }
  if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0) || (ch >= 0xD800 && ch <= 0xDFFF) || ch == 0xFFFE ||
      ch == 0xFFFF)
    return "";
  std::string out;
  AppendUtf8(out, ch);
  return out;
}

}  // namespace

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c == u'\r') continue;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string TranscriptLines(const std::u16string& text) {
  std::string out;
  std::u16string line;
  size_t column = 0;
  const auto flush = [&] {
    out += ToUtf8(line);
    out += '\n';
    line.clear();
    column = 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\n') {
      flush();
    } else if (c == u'\r') {
      // CR LF ends the line; a CR alone returns to its start, and what
      // follows writes over it, as on the console.
      if (i + 1 < text.size() && text[i + 1] == u'\n') continue;
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  if (!line.empty()) flush();
  return out;
}

const char* ActionName(uint8_t action) {
  switch (action) {
    case 0:
      return "none";
    case 1:
      return "shut down";
    case 2:
      return "reboot";
    default:
      return "unknown";
  }
}

std::string ReportJson(const DryRunResult& r) {
  ojson j;
  j["image"] = r.imagePath;
  j["platform"] = r.platformName;
  j["outcome"] = EndName(r.end);
  j["message"] = r.OutcomeLine();
  j["exitCode"] = r.ExitCode();
  if (r.end == sim::RunEnd::kReturned) {
    j["status"] = {{"code", Hex(r.status)}, {"text", StatusText(r.status)}};
  } else {
    j["status"] = nullptr;
  }
  if (r.fault) {
    j["fault"] = {{"kind", r.fault->kind},
                  {"where", r.fault->where},
                  {"rip", Hex(r.fault->rip)},
                  {"address", Hex(r.fault->address)}};
  } else {
    j["fault"] = nullptr;
  }
  if (r.resetType) {
    j["reset"] = {{"type", ResetTypeName(*r.resetType)},
                  {"status", StatusText(r.resetStatus)},
                  {"by", r.resetByFirmware ? "firmware" : "image"}};
  } else {
    j["reset"] = nullptr;
  }
  if (r.end == sim::RunEnd::kPowerLost) {
    j["powerLostAtWrite"] = r.powerLostAtWrite;
  } else {
    j["powerLostAtWrite"] = nullptr;
  }
  if (r.tornBlock) {
    j["tornBlock"] = Hex(*r.tornBlock);
  } else {
    j["tornBlock"] = nullptr;
  }
  if (r.completion) {
    j["completion"] = {{"clearCmos", r.completion->clearCmos},
                       {"action", r.completion->action},
                       {"actionName", ActionName(r.completion->action)},
                       {"completeStatus", r.completion->completeStatus},
                       {"count", r.completionCount}};
  } else {
    j["completion"] = nullptr;
  }
  ojson blocks = {{"total", r.counts.total},
                  {"written", r.counts.written},
                  {"skippedEqual", r.counts.skippedEqual},
                  {"reserved", r.counts.reserved},
                  {"unchanged", r.counts.unchanged},
                  {"failed", r.counts.failed},
                  {"newImageKnown", r.newImageKnown}};
  j["blocks"] = blocks;
  ojson byFunction = ojson::object();
  std::map<uint8_t, uint64_t> counts;
  for (const auto& c : r.calls) ++counts[c.function];
  for (const auto& [function, n] : counts) byFunction[FunctionName(function)] = n;
  j["firmwareCalls"] = {{"total", r.calls.size()}, {"byFunction", byFunction}};
  j["virtualTimeMicroseconds"] = r.virtualMicroseconds;
  j["estimatedFlashMicroseconds"] = r.timing.TotalMicroseconds();
  j["estimate"] = {{"calls", r.timing.calls},
                   {"erases", r.timing.work.erases},
                   {"programmedBytes", r.timing.work.programmedBytes},
                   {"readBytes", r.timing.work.readBytes},
                   {"callMicroseconds", r.timing.callMicroseconds},
                   {"eraseMicroseconds", r.timing.eraseMicroseconds},
                   {"programMicroseconds", r.timing.programMicroseconds},
                   {"readMicroseconds", r.timing.readMicroseconds}};
  j["memory"] = {{"peakPoolBytes", r.peakPoolBytes},
                 {"peakPages", r.peakPages},
                 {"peakPageBytes", r.peakPages * 4096}};
  j["keys"] = {{"given", r.keysGiven}, {"read", r.keysRead}};
  j["testBedErrors"] = r.testBedErrors;
  j["warnings"] = r.warnings;
  if (r.verdict.known) {
    nlohmann::json differing = nlohmann::json::array();
    for (const BlockVerdict& b : r.verdict.differing)
      differing.push_back({{"offset", Hex(b.offset)}, {"reason", b.reason}});
    j["verdict"] = {{"romEqualsImage", r.verdict.romEqualsImage},
                    {"unexpectedDifference", r.verdict.unexpectedDifference},
                    {"differing", differing}};
  } else {
    j["verdict"] = nullptr;
  }
  return j.dump(2) + "\n";
}

std::string CallsJsonl(const DryRunResult& r) {
  std::string out;
  for (const auto& c : r.calls) {
    ojson j;
    j["sequence"] = c.sequence;
    j["function"] = FunctionName(c.function);
    j["call"] = c.callNumber;
    j["in"] = {{"rax", Hex(c.rax)}, {"rbx", Hex(c.rbx)}, {"rcx", Hex(c.rcx)},
               {"rdx", Hex(c.rdx)}, {"rsi", Hex(c.rsi)}, {"rdi", Hex(c.rdi)}};
    j["out"] = {{"rax", Hex(c.raxOut)}, {"rcx", Hex(c.rcxOut)}};
    j["status"] = Hex(c.status, 2);
    j["injected"] = c.injected;
    out += j.dump() + "\n";
  }
  return out;
}

std::string ScreenSvg(const DryRunResult& r) {
  constexpr int kCellW = 9, kCellH = 16, kCols = 80, kRows = 25;
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                  std::to_string(kCols * kCellW) + "\" height=\"" + std::to_string(kRows * kCellH) +
                  "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"14\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
  for (int row = 0; row < kRows && size_t(row) * kCols < r.screen.size(); ++row) {
    // Backgrounds as runs of one colour.
    for (int col = 0; col < kCols;) {
      const unsigned bg = r.screen[row * kCols + col].attr >> 4 & 7;
      int end = col + 1;
      while (end < kCols && (r.screen[row * kCols + end].attr >> 4 & 7) == bg) ++end;
      if (bg != 0)
        s += "<rect x=\"" + std::to_string(col * kCellW) + "\" y=\"" +
             std::to_string(row * kCellH) + "\" width=\"" + std::to_string((end - col) * kCellW) +
             "\" height=\"" + std::to_string(kCellH) + "\" fill=\"" + Colour(bg) + "\"/>\n";
      col = end;
    }
    for (int col = 0; col < kCols; ++col) {
      const auto& cell = r.screen[row * kCols + col];
      if (cell.ch == u' ') continue;
      const std::string glyph = SvgChar(cell.ch);
      if (glyph.empty()) continue;
      s += "<text x=\"" + std::to_string(col * kCellW) + "\" y=\"" +
           std::to_string(row * kCellH + 12) + "\" fill=\"" + Colour(cell.attr & 15) + "\">" +
           glyph + "</text>\n";
    }
  }
  return s + "</svg>\n";
}

std::string VerdictLine(const Verdict& v) {
  if (!v.known) return "";
  if (v.romEqualsImage) return "the ROM equals the image";
  std::vector<std::pair<std::string, size_t>> reasons;
  for (const BlockVerdict& b : v.differing) {
    auto it = std::find_if(reasons.begin(), reasons.end(),
                           [&](const auto& r) { return r.first == b.reason; });
    if (it == reasons.end()) {
      reasons.push_back({b.reason, 1});
    } else {
      ++it->second;
    }
  }
  std::string line = std::to_string(v.differing.size()) + " block(s) differ from the image: ";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(reasons[i].second) + " " + reasons[i].first;
  }
  return line;
}

std::string Summary(const DryRunResult& r, const std::string& outDir) {
  char line[256];
  std::string s = "flashsim: " + r.imagePath + " on platform \"" + r.platformName +
                  "\": " + r.OutcomeLine() + "\n";
  if (r.completion) {
    std::snprintf(line, sizeof line,
                  "  completion (16h): clear CMOS %u, action %u (%s), status %u (%llu call(s))\n",
                  r.completion->clearCmos, r.completion->action, ActionName(r.completion->action),
                  r.completion->completeStatus, static_cast<unsigned long long>(r.completionCount));
    s += line;
  } else {
    s += "  completion (16h): not received\n";
  }
  s += "  blocks: " + std::to_string(r.counts.total) + " (written " +
       std::to_string(r.counts.written) + ", skipped as equal " +
       std::to_string(r.counts.skippedEqual) + ", reserved " + std::to_string(r.counts.reserved) +
       ", failed " + std::to_string(r.counts.failed) + ")\n";
  std::snprintf(line, sizeof line,
                "  firmware calls: %zu; virtual time %.3f s; estimated flash time %.3f s\n",
                r.calls.size(), double(r.virtualMicroseconds) / 1e6,
                double(r.timing.TotalMicroseconds()) / 1e6);
  s += line;
  s += "  peak memory: pool " + std::to_string(r.peakPoolBytes) + " bytes, pages " +
       std::to_string(r.peakPages) + " (" + std::to_string(r.peakPages * 4) + " KiB)\n";
  if (const std::string verdict = VerdictLine(r.verdict); !verdict.empty())
    s += "  verdict: " + verdict + "\n";
  for (const std::string& w : r.warnings) s += "  warning: " + w + "\n";
  for (const std::string& e : r.testBedErrors) s += "  test bed error: " + e + "\n";
  if (!outDir.empty()) {
    const std::filesystem::path dir = outDir;
    s += "  report: " + (dir / "report.json").string() + "\n";
    s += "  flash map: " + (dir / "flash-map.svg").string() + "\n";
  }
  return s;
}

std::string PrintedReport(const DryRunResult& r, const std::string& outDir) {
  std::string text;
  if (r.end != sim::RunEnd::kReturned && r.end != sim::RunEnd::kReset) {
    text += "--- console transcript so far ---\n";
    text += TranscriptLines(r.transcript);
  }
  text += "--- screen (80 x 25) ---\n";
  text += r.screenText;
  text += "\n--- summary ---\n";
  text += Summary(r, outDir);
  return text;
}

void WriteOutputs(const DryRunResult& r, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw host::FileError("cannot create '" + dir + "': " + ec.message());
  const std::filesystem::path d = dir;
  auto text = [](const std::string& t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  host::WriteOutputFile((d / "rom.bin").string(), r.rom);
  host::WriteOutputFile((d / "ec.bin").string(), r.ec);
  host::WriteOutputFile((d / "screen.txt").string(), text(r.screenText + "\n"));
  host::WriteOutputFile((d / "screen.svg").string(), text(ScreenSvg(r)));
  host::WriteOutputFile((d / "console.txt").string(), text(TranscriptLines(r.transcript)));
  host::WriteOutputFile((d / "calls.jsonl").string(), text(CallsJsonl(r)));
  host::WriteOutputFile((d / "report.json").string(), text(ReportJson(r)));
  host::WriteOutputFile((d / "flash-map.svg").string(), text(FlashMapSvg(r)));
}

}  // namespace flashsim
