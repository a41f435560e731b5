// mksamples OUTDIR: writes the packager's sample inputs (BIOS.bin,
// Platform.ini, CER.bin) into OUTDIR, the same bytes on every run.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "tools/flashpack/cli.h"
#include "tools/flashpack/samples.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::cerr << "usage: mksamples OUTDIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "mksamples: cannot create '" << dir.string() << "': " << ec.message() << "\n";
    return 1;
  }
  try {
    for (const samples::SampleFile& f : samples::MakeSamples()) {
      const std::string path = (dir / f.name).string();
      flashpack::WriteOutputAtomic(path, f.data);
      std::cout << "mksamples: wrote " << path << " (" << f.data.size() << " bytes)\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "mksamples: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
