// The files a dry run writes into --out, and the text it prints.
#pragma once

#include <string>

#include "sim/dryrun/dry_run.h"

namespace flashsim {

// UTF-16 to UTF-8; CR is dropped so CR LF prints as one line break, and an
// unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text);
// The console as a person reads it, in UTF-8 lines: CR LF and LF end a
// line; a CR alone returns to the start of the line and what follows
// writes over it (a progress redraw keeps its last state).
std::string TranscriptLines(const std::u16string& text);
// The final action of 16h in words: "none", "shut down", "reboot".
const char* ActionName(uint8_t action);

// report.json: the outcome, completion, block counts, calls, times, memory.
std::string ReportJson(const DryRunResult& r);
// calls.jsonl: one firmware call a line.
std::string CallsJsonl(const DryRunResult& r);
// screen.svg: the 80 x 25 screen with its colours and box characters.
std::string ScreenSvg(const DryRunResult& r);
// The verdict in one line: "the ROM equals the image", or how many blocks
// differ and why, by reason; "" when the run carries no image to judge by.
std::string VerdictLine(const Verdict& v);
// The short summary printed after the screen.
std::string Summary(const DryRunResult& r, const std::string& outDir);
// What the dry run prints: the console transcript when the image did not
// return or reset, the final screen and the summary.
std::string PrintedReport(const DryRunResult& r, const std::string& outDir);

// Writes rom.bin, ec.bin, screen.txt, screen.svg, console.txt, calls.jsonl,
// report.json and flash-map.svg into dir (created when missing). Throws
// host::FileError.
void WriteOutputs(const DryRunResult& r, const std::string& dir);

}  // namespace flashsim
