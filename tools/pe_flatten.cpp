// Rewrites a PE32+ image so that every section's raw data sits at the file
// offset equal to its RVA (file alignment == section alignment == 32).
// The launcher writes bytes back into the loaded core at the offsets it
// found them in the file, which only works with this layout.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAlign = 32;

uint16_t Rd16(const std::vector<uint8_t>& b, size_t o) {
  return uint16_t(b[o] | (b[o + 1] << 8));
}
uint32_t Rd32(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
         uint32_t(b[o + 3]) << 24;
}
void Wr32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
}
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
  if (src.size() < 0x40 || src[0] != 'M' || src[1] != 'Z') return Fail("not an MZ image");
  const uint32_t pe = Rd32(src, 0x3C);
  if (uint64_t(pe) + 24 > src.size() || std::memcmp(&src[pe], "PE\0\0", 4) != 0)
    return Fail("no PE signature");
  const uint16_t nsect = Rd16(src, pe + 6);
  const uint16_t optSize = Rd16(src, pe + 20);
  const size_t opt = pe + 24;
  const size_t sect = opt + optSize;
  if (sect + size_t(nsect) * 40 > src.size() || optSize < 112 || Rd16(src, opt) != 0x20B)
    return Fail("truncated or not PE32+");
  const size_t headerEnd = sect + size_t(nsect) * 40;

  // Check the sections are ascending, aligned and clear of the headers.
  uint32_t firstVa = 0, imageEnd = 0;
  for (uint16_t i = 0; i < nsect; ++i) {
    const size_t s = sect + size_t(i) * 40;
    const uint32_t va = Rd32(src, s + 12), vsize = Rd32(src, s + 8);
    const uint32_t rsize = Rd32(src, s + 16), rptr = Rd32(src, s + 20);
    if (va % kAlign != 0) return Fail("section RVA not 32-byte aligned");
    if (i == 0) firstVa = va;
    if (va < imageEnd) return Fail("sections overlap or are out of order");
    if (uint64_t(rptr) + rsize > src.size()) return Fail("section data past end of file");
    imageEnd = AlignUp(va + (vsize > rsize ? vsize : rsize));
  }
  if (nsect == 0 || firstVa < headerEnd)
    return Fail("no room for the headers before the first section");

  std::vector<uint8_t> out(imageEnd, 0);
  std::memcpy(out.data(), src.data(), headerEnd);
  for (uint16_t i = 0; i < nsect; ++i) {
    const size_t s = sect + size_t(i) * 40;
    const uint32_t va = Rd32(src, s + 12), vsize = Rd32(src, s + 8);
    const uint32_t rsize = Rd32(src, s + 16), rptr = Rd32(src, s + 20);
    const uint32_t copy = rsize < vsize || vsize == 0 ? rsize : vsize;
    std::memcpy(&out[va], &src[rptr], copy);
    const uint32_t size = AlignUp(vsize > rsize ? vsize : rsize);
    Wr32(out, s + 8, size);   // VirtualSize: whole aligned span, all materialised
    Wr32(out, s + 16, size);  // SizeOfRawData
    Wr32(out, s + 20, va);    // PointerToRawData == RVA
  }
  Wr32(out, pe + 8, 0);  // no COFF symbol table
  Wr32(out, pe + 12, 0);
  Wr32(out, opt + 32, kAlign);    // SectionAlignment
  Wr32(out, opt + 36, kAlign);    // FileAlignment
  Wr32(out, opt + 56, imageEnd);  // SizeOfImage
  Wr32(out, opt + 60, firstVa);   // SizeOfHeaders
  Wr32(out, opt + 64, 0);         // CheckSum: not used by UEFI loaders

  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!o) return Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
