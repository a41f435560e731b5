// flashsim IMAGE.efi [--platform FILE.json] [--keys TEXT] [--fs DIR] [--out DIR]
//                    [--json] [--timeout SECONDS] [--virtual-timeout SECONDS]
//                    [--power-cut-at N]
//
// The dry run: starts a UEFI image (normally a packaged FlashUpdate.efi) in
// the hosted test bed on a virtual platform, prints the final screen and a
// summary, and writes what happened into --out (docs/dry-run.md).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/flashsim/dry_run.h"
#include "tools/flashsim/outputs.h"

namespace {

const char kUsage[] =
    "usage: flashsim IMAGE.efi [--platform FILE.json] [--keys TEXT] [--fs DIR] [--out DIR]\n"
    "                [--json] [--timeout SECONDS] [--virtual-timeout SECONDS]\n"
    "                [--power-cut-at N]\n"
    "       flashsim --help | --version\n"
    "\n"
    "Runs a UEFI image (a packaged FlashUpdate.efi) in the hosted test bed on a virtual\n"
    "platform and shows what it did: the final screen and a summary on standard output,\n"
    "and with --out DIR the files rom.bin, ec.bin, screen.txt, screen.svg, console.txt,\n"
    "calls.jsonl, report.json and flash-map.svg.\n"
    "\n"
    "  --platform FILE.json  the board (docs/virtual-platform.md); default: the sample\n"
    "                        platform that fits the sample BIOS of mksamples\n"
    "  --keys TEXT           the keys typed, in order (\\r or \\n Enter, \\e Escape, \\\\ \\)\n"
    "  --fs DIR              the directory served as the file system (default: empty)\n"
    "  --out DIR             where the output files go (created when missing)\n"
    "  --json                print report.json instead of the screen and summary\n"
    "  --timeout SECONDS     wall-clock limit of the run (default 300)\n"
    "  --virtual-timeout SECONDS  virtual-time limit of the run (default 3600)\n"
    "  --power-cut-at N      the power goes at the Nth block write (from 1): that block\n"
    "                        is left half programmed and the run ends there\n"
    "\n"
    "Exit status 0 when the image returned EFI_SUCCESS (or reset the system with it),\n"
    "1 when it returned an error or did not return (a fault, a limit, the key script ran\n"
    "out, a power cut), 2 when it could not be run (bad arguments, a bad platform file,\n"
    "no image).\n";

uint64_t Seconds(const std::string& option, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw tools::UsageError("--" + option + ": '" + text + "' is not a whole number of seconds");
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v == 0 || v > 1000000)
    throw tools::UsageError("--" + option + ": " + text + " is not 1 to 1000000 seconds");
  return v;
}

// --power-cut-at: a block write, counted from 1.
uint64_t BlockWrite(const std::string& text) {
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      errno == ERANGE || v == 0)
    throw tools::UsageError("--power-cut-at: '" + text + "' is not a block write from 1 on");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  flashsim::DryRunOptions options;
  std::string outDir;
  bool json = false;
  try {
    const tools::ParsedOptions a = tools::ParseOptions(
        std::vector<std::string>(argv + 1, argv + argc), {{"platform", 0, true},
                                                          {"keys", 0, true},
                                                          {"fs", 0, true},
                                                          {"out", 0, true},
                                                          {"json", 0, false},
                                                          {"timeout", 0, true},
                                                          {"virtual-timeout", 0, true},
                                                          {"power-cut-at", 0, true}});
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.version) {
      std::fputs(tools::VersionLine("flashsim").c_str(), stdout);
      return 0;
    }
    if (a.positional.empty()) throw tools::UsageError("no IMAGE.efi given");
    if (a.positional.size() > 1)
      throw tools::UsageError("unexpected argument '" + a.positional[1] + "'");
    options.imagePath = a.positional[0];
    if (const std::string* v = a.Value("platform")) options.platformPath = *v;
    if (const std::string* v = a.Value("fs")) options.fsRoot = *v;
    if (const std::string* v = a.Value("out")) outDir = *v;
    if (const std::string* v = a.Value("keys")) {
      try {
        options.keys = flashsim::ParseKeyScript(*v);
      } catch (const std::invalid_argument& e) {
        throw tools::UsageError(std::string("--keys: ") + e.what());
      }
    }
    if (const std::string* v = a.Value("timeout"))
      options.limits.wallMilliseconds = Seconds("timeout", *v) * 1000;
    if (const std::string* v = a.Value("virtual-timeout"))
      options.limits.virtualMicroseconds = Seconds("virtual-timeout", *v) * 1000000;
    if (const std::string* v = a.Value("power-cut-at")) options.powerCutAtWrite = BlockWrite(*v);
    json = a.Has("json");
    if (!outDir.empty()) tools::CheckOutputPath(outDir + "/report.json");
  } catch (const tools::UsageError& e) {
    std::fputs(tools::UsageErrorLine("flashsim", e.what()).c_str(), stderr);
    return 2;
  } catch (const tools::FileError& e) {
    std::fprintf(stderr, "flashsim: --out: %s\n", e.what());
    return 2;
  }

  flashsim::DryRunResult result;
  try {
    result = flashsim::RunDry(options);
  } catch (const std::exception& e) {  // a bad platform file, an unreadable image, a bad --fs
    std::fprintf(stderr, "flashsim: %s\n", e.what());
    return 2;
  }

  if (!outDir.empty()) {
    try {
      flashsim::WriteOutputs(result, outDir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "flashsim: %s\n", e.what());
      return 2;
    }
  }
  if (json) {
    std::fputs(flashsim::ReportJson(result).c_str(), stdout);
  } else {
    if (result.end != sim::RunEnd::kReturned && result.end != sim::RunEnd::kReset) {
      std::printf("--- console transcript so far ---\n%s",
                  flashsim::ToUtf8(result.transcript).c_str());
      if (!result.transcript.empty() && result.transcript.back() != u'\n') std::printf("\n");
    }
    std::printf("--- screen (80 x 25) ---\n%s\n--- summary ---\n%s", result.screenText.c_str(),
                flashsim::Summary(result, outDir).c_str());
  }
  if (result.end != sim::RunEnd::kReturned)
    std::fprintf(stderr, "flashsim: %s\n", result.OutcomeLine().c_str());
  return result.ExitCode();
}
