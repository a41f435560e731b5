// Rewrites a PE32+ image so that every section's raw data sits at the file
// offset equal to its RVA (file alignment == section alignment == 32).
// The launcher writes bytes back into the loaded core at the offsets it
// found them in the file, which only works with this layout.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/byte_order.h"
#include "sim/pe_file.h"

namespace {

constexpr uint32_t kAlign = 32;

uint32_t AlignUp(uint32_t v) {
  return (v + kAlign - 1) & ~(kAlign - 1);
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "pe_flatten: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: pe_flatten IN.efi OUT.efi");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  std::vector<uint8_t> src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::PeImage pe;
  std::string why;
  if (sim::ParsePe(src.data(), src.size(), &pe, &why) != sim::PeResult::kOk ||
      sim::CheckLoadable(pe, src.size(), &why) != sim::PeResult::kOk)
    return Fail(std::string(argv[1]) + ": " + why);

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

  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!o) return Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
