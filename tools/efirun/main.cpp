// efirun IMAGE.efi [--fs DIR]
//
// Runs a UEFI image in the hosted test bed: loads and starts it with the
// file system served from DIR (or a fresh temporary directory), then prints
// the console transcript, the final 80 x 25 screen and anything the test bed
// reported as misuse. Exits 0 when the image returned EFI_SUCCESS and the
// test bed saw no misuse, 1 otherwise (with the status), 2 for a usage error.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "console/format.h"
#include "sim/console_out.h"
#include "sim/image_loader.h"
#include "sim/testbed.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"

namespace {

const char kUsage[] =
    "usage: efirun IMAGE.efi [--fs DIR]\n"
    "       efirun --help | --version\n"
    "\n"
    "Runs a UEFI image in the hosted test bed, with the file system served from DIR\n"
    "(or from a fresh temporary directory), and prints its console transcript and\n"
    "final screen. Exit status 0 when the image returned EFI_SUCCESS and used the\n"
    "services correctly, 1 otherwise, 2 for a usage error.\n";

std::string StatusText(EFI_STATUS status) {
  CHAR8 text[64];
  FormatA(text, sizeof text, reinterpret_cast<const CHAR8*>("%r (0x%llx)"), status,
          static_cast<unsigned long long>(status));
  return reinterpret_cast<const char*>(text);
}

// UTF-16 to UTF-8; CR is dropped so CR LF prints as one line break, and an
// unpaired surrogate becomes U+FFFD.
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
  return out;
}

int Run(const std::string& imagePath, const std::string& fsRoot) {
  const std::vector<uint8_t> image = tools::ReadInputFile(imagePath, "IMAGE");
  sim::TestBedOptions options;
  options.fsRoot = fsRoot;
  sim::TestBed bed(options);

  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bed.images().Load(image.data(), image.size(), bed.HostImageHandle(),
                                        bed.FileSystemHandle(), &handle);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "efirun: LoadImage of %s failed: %s: %s\n", imagePath.c_str(),
                 StatusText(status).c_str(), bed.images().LastLoadError().c_str());
    return 1;
  }
  status = bed.images().StartImage(handle, nullptr, nullptr);

  std::printf("--- console transcript ---\n%s", ToUtf8(bed.conOut().Transcript()).c_str());
  if (!bed.conOut().Transcript().empty() && bed.conOut().Transcript().back() != u'\n')
    std::printf("\n");
  std::printf("--- screen (80 x 25) ---\n%s\n", bed.conOut().ScreenText().c_str());
  for (const std::string& error : bed.Errors()) {
    std::fprintf(stderr, "efirun: test bed error: %s\n", error.c_str());
  }
  std::printf("--- image returned %s ---\n", StatusText(status).c_str());
  if (status != EFI_SUCCESS) return 1;
  if (!bed.Errors().empty()) {
    std::fprintf(stderr, "efirun: the image succeeded, but misused the services %zu time(s)\n",
                 bed.Errors().size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image, fsRoot;
  try {
    const tools::ParsedOptions a =
        tools::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), {{"fs", 0, true}});
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.version) {
      std::fputs(tools::VersionLine("efirun").c_str(), stdout);
      return 0;
    }
    if (a.positional.empty()) throw tools::UsageError("no IMAGE.efi given");
    if (a.positional.size() > 1)
      throw tools::UsageError("unexpected argument '" + a.positional[1] + "'");
    image = a.positional[0];
    if (const std::string* fs = a.Value("fs")) fsRoot = *fs;
  } catch (const tools::UsageError& e) {
    std::fputs(tools::UsageErrorLine("efirun", e.what()).c_str(), stderr);
    return 2;
  }
  try {
    return Run(image, fsRoot);
  } catch (const std::exception& e) {  // an unreadable image, a --fs path that is no directory
    std::fprintf(stderr, "efirun: %s\n", e.what());
    return 1;
  }
}
