// mksamples OUTDIR: writes the sample inputs (BIOS.bin, Platform.ini,
// CER.bin, EC.bin, BIOS_EC.bin, BIOS_RBU.bin) into OUTDIR, the same bytes
// on every run.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "host/command_line.h"
#include "host/file_io.h"
#include "host/samples.h"

namespace {

const char kUsage[] =
    "usage: mksamples OUTDIR\n"
    "       mksamples --help | --version\n"
    "\n"
    "Writes the sample inputs into OUTDIR (created when missing):\n"
    "BIOS.bin (8 MiB, Intel flash-descriptor layout), Platform.ini (the BIOS\n"
    "region selected), ShellPlatform.ini (the shell tool's own, no region selected),\n"
    "CER.bin,\n"
    "EC.bin (128 KiB EC image), BIOS_EC.bin (EC image followed by BIOS.bin)\n"
    "and BIOS_RBU.bin (BIOS.bin wrapped as an RBU image).\n";

}  // namespace

int main(int argc, char** argv) {
  std::string dirName;
  try {
    const host::ParsedOptions a =
        host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), {});
    if (a.help) {
      std::cout << kUsage;
      return 0;
    }
    if (a.version) {
      std::cout << host::VersionLine("mksamples");
      return 0;
    }
    if (a.positional.size() != 1) throw host::UsageError("mksamples needs exactly one OUTDIR");
    dirName = a.positional[0];
    if (dirName.empty()) throw host::UsageError("OUTDIR is empty");
  } catch (const host::UsageError& e) {
    std::cerr << host::UsageErrorLine("mksamples", e.what());
    return 2;
  }
  const std::filesystem::path dir = dirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "mksamples: cannot create '" << dir.string() << "': " << ec.message() << "\n";
    return 1;
  }
  try {
    for (const samples::SampleFile& f : samples::MakeSamples()) {
      const std::string path = (dir / f.name).string();
      host::WriteOutputFile(path, f.data);
      std::cout << "mksamples: wrote " << path << " (" << f.data.size() << " bytes)\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "mksamples: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
