// flashsim [--platform FILE.json] [--keys TEXT] [--fs DIR] [--out DIR] [--json]
//          [--timeout SECONDS] [--virtual-timeout SECONDS] [--power-cut-at N] [--strict]
//          IMAGE.efi [ARGUMENT...]
//
// The dry run: starts a UEFI image (a packaged FlashUpdate.efi, or the
// shell tool FlashShell.efi with its command line) in the hosted test bed
// on a virtual platform, prints the final screen and a summary, and writes
// what happened into --out (docs/dry-run.md). flashsim's options come
// before IMAGE; everything after it is the image's command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/file_io.h"
#include "sim/dryrun/dry_run.h"
#include "sim/dryrun/outputs.h"

namespace {

const char kUsage[] =
    "usage: flashsim [--platform FILE.json] [--keys TEXT] [--fs DIR] [--out DIR] [--json]\n"
    "                [--timeout SECONDS] [--virtual-timeout SECONDS] [--power-cut-at N]\n"
    "                [--strict] IMAGE.efi [ARGUMENT...]\n"
    "       flashsim --help | --version\n"
    "\n"
    "Runs a UEFI image (a packaged FlashUpdate.efi, or FlashShell.efi with its command\n"
    "line) in the hosted test bed on a virtual platform and shows what it did: the final\n"
    "screen and a summary on standard output, and with --out DIR the files rom.bin,\n"
    "ec.bin, screen.txt, screen.svg, console.txt, calls.jsonl, report.json and\n"
    "flash-map.svg.\n"
    "\n"
    "flashsim's own options come before IMAGE.efi; every argument after it goes to the\n"
    "image as its command line (Argv[1] on), as the UEFI Shell passes it, for example\n"
    "  flashsim --fs DIR FlashShell.efi BIOS.bin -all\n"
    "One of flashsim's options after IMAGE.efi, or arguments for an image that takes no\n"
    "command line (the launcher), are refused with exit status 2.\n"
    "\n"
    "  --platform FILE.json  the board (docs/virtual-platform.md); default: the sample\n"
    "                        platform that fits the sample BIOS of mksamples\n"
    "  --keys TEXT           the keys typed, in order (\\r or \\n Enter, \\e Escape, \\\\ \\)\n"
    "  --fs DIR              the directory served as the file system and the shell's\n"
    "                        current directory (default: an empty one)\n"
    "  --out DIR             where the output files go (created when missing)\n"
    "  --json                print report.json instead of the screen and summary\n"
    "  --timeout SECONDS     wall-clock limit of the run (default 300)\n"
    "  --virtual-timeout SECONDS  virtual-time limit of the run (default 3600)\n"
    "  --power-cut-at N      the power goes at the Nth block write (from 1): that block\n"
    "                        is left half programmed and the run ends there\n"
    "  --strict              exit status 1 when the image reported success but the ROM\n"
    "                        differs from the image where the settings did not ask to\n"
    "                        keep it (the verdict of the summary and report.json)\n"
    "\n"
    "Exit status 0 when the image returned EFI_SUCCESS (or reset the system with it),\n"
    "1 when it returned an error or did not return (a fault, a limit, the key script ran\n"
    "out, a power cut) or, with --strict, when the verdict finds an unexpected\n"
    "difference, 2 when it could not be run (bad arguments, a bad platform file, no\n"
    "image).\n";

const std::vector<host::OptionDef> kOptions = {{"platform", 0, true},
                                               {"keys", 0, true},
                                               {"fs", 0, true},
                                               {"out", 0, true},
                                               {"json", 0, false},
                                               {"timeout", 0, true},
                                               {"virtual-timeout", 0, true},
                                               {"power-cut-at", 0, true},
                                               {"strict", 0, false}};

// Where IMAGE stands: the first argument that is neither one of flashsim's
// options nor the value of one ("--" ends the options). args.size() when
// there is none.
size_t ImageIndex(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.rfind("--", 0) != 0 || a.find('=') != std::string::npos) continue;
    for (const host::OptionDef& o : kOptions)
      if (o.takesValue && a == std::string("--") + o.name) ++i;
  }
  return args.size();
}

// An argument after IMAGE that is one of flashsim's own options was
// almost certainly meant for flashsim: the image would get it silently.
void RefuseOwnOptionsAfterImage(const std::vector<std::string>& imageArgs) {
  for (const std::string& a : imageArgs) {
    const std::string name = a.substr(0, a.find('='));
    bool own = name == "--help" || name == "--version";
    for (const host::OptionDef& o : kOptions) own = own || name == std::string("--") + o.name;
    if (own)
      throw host::UsageError("'" + a +
                             "' comes after IMAGE.efi, where it would go to the image: put "
                             "flashsim's options before IMAGE.efi");
  }
}

uint64_t Seconds(const std::string& option, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw host::UsageError("--" + option + ": '" + text + "' is not a whole number of seconds");
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v == 0 || v > 1000000)
    throw host::UsageError("--" + option + ": " + text + " is not 1 to 1000000 seconds");
  return v;
}

// --power-cut-at: a block write, counted from 1.
uint64_t BlockWrite(const std::string& text) {
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      errno == ERANGE || v == 0)
    throw host::UsageError("--power-cut-at: '" + text + "' is not a block write from 1 on");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  flashsim::DryRunOptions options;
  std::string outDir;
  bool json = false;
  bool strict = false;
  try {
    const std::vector<std::string> all(argv + 1, argv + argc);
    const size_t image = ImageIndex(all);
    std::vector<std::string> own(all.begin(), all.begin() + std::ptrdiff_t(image));
    if (!own.empty() && own.back() == "--") own.pop_back();
    if (image < all.size()) {
      own.push_back("--");  // IMAGE is taken as it stands, even when it begins with '-'
      own.push_back(all[image]);
      options.args.assign(all.begin() + std::ptrdiff_t(image) + 1, all.end());
    }
    const host::ParsedOptions a = host::ParseOptions(own, kOptions);
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.version) {
      std::fputs(host::VersionLine("flashsim").c_str(), stdout);
      return 0;
    }
    if (a.positional.empty()) throw host::UsageError("no IMAGE.efi given");
    RefuseOwnOptionsAfterImage(options.args);
    options.imagePath = a.positional[0];
    if (const std::string* v = a.Value("platform")) options.platformPath = *v;
    if (const std::string* v = a.Value("fs")) options.fsRoot = *v;
    if (const std::string* v = a.Value("out")) outDir = *v;
    if (const std::string* v = a.Value("keys")) {
      try {
        options.keys = flashsim::ParseKeyScript(*v);
      } catch (const std::invalid_argument& e) {
        throw host::UsageError(std::string("--keys: ") + e.what());
      }
    }
    if (const std::string* v = a.Value("timeout"))
      options.limits.wallMilliseconds = Seconds("timeout", *v) * 1000;
    if (const std::string* v = a.Value("virtual-timeout"))
      options.limits.virtualMicroseconds = Seconds("virtual-timeout", *v) * 1000000;
    if (const std::string* v = a.Value("power-cut-at")) options.powerCutAtWrite = BlockWrite(*v);
    json = a.Has("json");
    strict = a.Has("strict");
    if (!outDir.empty()) host::CheckOutputPath(outDir + "/report.json");
  } catch (const host::UsageError& e) {
    std::fputs(host::UsageErrorLine("flashsim", e.what()).c_str(), stderr);
    return 2;
  } catch (const host::FileError& e) {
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

  if (result.argumentsUnread) {
    std::fputs(host::UsageErrorLine("flashsim",
                                    "the image takes no command line, so the "
                                    "arguments after IMAGE.efi were not used; put "
                                    "flashsim's options before IMAGE.efi")
                   .c_str(),
               stderr);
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
  const std::string printed =
      json ? flashsim::ReportJson(result) : flashsim::PrintedReport(result, outDir);
  std::fputs(printed.c_str(), stdout);
  if (result.end != sim::RunEnd::kReturned)
    std::fprintf(stderr, "flashsim: %s\n", result.OutcomeLine().c_str());
  if (strict && result.ExitCode() == 0 && result.verdict.unexpectedDifference) {
    std::fprintf(stderr, "flashsim: --strict: %s\n", flashsim::VerdictLine(result.verdict).c_str());
    return 1;
  }
  return result.ExitCode();
}
