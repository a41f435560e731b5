// Rewrites a PE32+ image so that every section's raw data sits at the file
// offset equal to its RVA (file alignment == section alignment == 32).
// The launcher writes bytes back into the loaded core at the offsets it
// found them in the file, which only works with this layout.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "sim/byte_order.h"
#include "sim/pe_file.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"

namespace {

constexpr uint32_t kAlign = 32;

uint32_t AlignUp(uint32_t v) {
  return (v + kAlign - 1) & ~(kAlign - 1);
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "pe_flatten: %s\n", msg.c_str());
  return 1;
}

const char kUsage[] =
    "usage: pe_flatten IN.efi OUT.efi\n"
    "       pe_flatten --help | --version\n"
    "\n"
    "Rewrites a PE32+ image so that every section's raw data lies at the file offset\n"
    "equal to its RVA.\n";

int Flatten(const std::string& inPath, const std::string& outPath);

}  // namespace

int main(int argc, char** argv) {
  std::string inPath, outPath;
  try {
    const tools::ParsedOptions a =
        tools::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), {});
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.version) {
      std::fputs(tools::VersionLine("pe_flatten").c_str(), stdout);
      return 0;
    }
    if (a.positional.size() != 2) throw tools::UsageError("pe_flatten needs IN.efi and OUT.efi");
    inPath = a.positional[0];
    outPath = a.positional[1];
  } catch (const tools::UsageError& e) {
    std::fputs(tools::UsageErrorLine("pe_flatten", e.what()).c_str(), stderr);
    return 2;
  }
  try {
    return Flatten(inPath, outPath);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

namespace {

int Flatten(const std::string& inPath, const std::string& outPath) {
  tools::CheckOutputPath(outPath, {{"IN.efi", inPath}});
  const std::vector<uint8_t> src = tools::ReadInputFile(inPath, "IN.efi");
  sim::PeImage pe;
  std::string why;
  if (sim::ParsePe(src.data(), src.size(), &pe, &why) != sim::PeResult::kOk ||
      sim::CheckLoadable(pe, src.size(), &why) != sim::PeResult::kOk)
    return Fail(inPath + ": " + why);

  // ParsePe has checked that the headers and the section table lie in the file.
  const size_t opt = pe.peOffset + 24;
  const size_t sect = opt + sim::Load16(&src[pe.peOffset + 20]);
  const size_t headerEnd = sect + pe.sections.size() * 40;

  // The sections must be ascending, aligned and clear of the headers.
  uint32_t imageEnd = 0;
  for (const sim::PeSection& s : pe.sections) {
    if (s.virtualAddress % kAlign != 0) return Fail("section RVA not 32-byte aligned");
    if (s.virtualAddress < imageEnd) return Fail("sections overlap or are out of order");
    imageEnd = AlignUp(s.virtualAddress + std::max(s.virtualSize, s.sizeOfRawData));
  }
  if (pe.sections.front().virtualAddress < headerEnd)
    return Fail("no room for the headers before the first section");

  std::vector<uint8_t> out(imageEnd, 0);
  std::memcpy(out.data(), src.data(), headerEnd);
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const sim::PeSection& s = pe.sections[i];
    const uint32_t copy =
        s.sizeOfRawData < s.virtualSize || s.virtualSize == 0 ? s.sizeOfRawData : s.virtualSize;
    std::memcpy(&out[s.virtualAddress], &src[s.pointerToRawData], copy);
    const uint32_t size = AlignUp(std::max(s.virtualSize, s.sizeOfRawData));
    uint8_t* header = &out[sect + i * 40];
    sim::Store32(header + 8, size);               // VirtualSize: all of it materialised
    sim::Store32(header + 16, size);              // SizeOfRawData
    sim::Store32(header + 20, s.virtualAddress);  // PointerToRawData == RVA
  }
  sim::Store32(&out[pe.peOffset + 8], 0);  // no COFF symbol table
  sim::Store32(&out[pe.peOffset + 12], 0);
  sim::Store32(&out[opt + 32], kAlign);                              // SectionAlignment
  sim::Store32(&out[opt + 36], kAlign);                              // FileAlignment
  sim::Store32(&out[opt + 56], imageEnd);                            // SizeOfImage
  sim::Store32(&out[opt + 60], pe.sections.front().virtualAddress);  // SizeOfHeaders
  sim::Store32(&out[opt + 64], 0);  // CheckSum: not used by UEFI loaders

  tools::WriteOutputFile(outPath, out);
  return 0;
}

}  // namespace
