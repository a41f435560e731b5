// Rewrites a PE32+ image so that every section's raw data sits at the file
// offset equal to its RVA (file alignment == section alignment == 32).
// The launcher writes bytes back into the loaded core at the offsets it
// found them in the file, which only works with this layout. Zero-filled
// space at the end of the image (the trailing .bss, the tail of the last
// section with file bytes) stays out of the file: the loader zero-fills
// whatever lies past a section's raw data.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "host/pe_file.h"
#include "host/command_line.h"
#include "host/file_io.h"

namespace {

constexpr uint32_t kAlign = 32;
constexpr size_t kSectionHeaderSize = 40;

uint64_t AlignUp(uint64_t v) {
  return (v + kAlign - 1) & ~uint64_t(kAlign - 1);
}

bool Refuse(std::string* why, const std::string& what) {
  *why = what;
  return false;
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

// Lays out src (a loadable PE32+ file) flat into *out; false with *why set
// when the sections cannot be laid out that way.
bool Flatten(const std::vector<uint8_t>& src, std::vector<uint8_t>* out, std::string* why) {
  host::PeImage pe;
  if (host::ParsePe(src.data(), src.size(), &pe, why) != host::PeResult::kOk ||
      host::CheckLoadable(pe, src.size(), why) != host::PeResult::kOk)
    return false;

  // ParsePe has checked that the headers and the section table lie in the file.
  const size_t opt = pe.peOffset + 24;
  const size_t sect = opt + ReadLe16(&src[pe.peOffset + 20]);
  const size_t headerEnd = sect + pe.sections.size() * kSectionHeaderSize;
  const size_t count = pe.sections.size();

  // A section keeps zero-filled space out of the file when no later section
  // has file bytes: nothing after it needs a file offset. Any other section
  // is stored whole, its tail as zeros.
  std::vector<uint64_t> fileBytes(count);
  bool laterHasFileBytes = false;
  for (size_t i = count; i-- > 0;) {
    const host::PeSection& s = pe.sections[i];
    const uint64_t loaded = std::min(s.sizeOfRawData, s.MappedSize());
    fileBytes[i] = laterHasFileBytes ? AlignUp(s.MappedSize()) : AlignUp(loaded);
    if (loaded != 0) laterHasFileBytes = true;
  }

  // The sections must be ascending, aligned and clear of the headers.
  // CheckLoadable keeps each section within SizeOfImage, below 4 GiB.
  uint64_t imageEnd = 0;
  uint64_t fileEnd = pe.sections.front().virtualAddress;
  for (size_t i = 0; i < count; ++i) {
    const host::PeSection& s = pe.sections[i];
    if (s.virtualAddress % kAlign != 0) return Refuse(why, "section RVA not 32-byte aligned");
    if (s.virtualAddress < imageEnd) return Refuse(why, "sections overlap or are out of order");
    imageEnd = AlignUp(uint64_t(s.virtualAddress) + s.MappedSize());
    if (fileBytes[i] != 0) fileEnd = std::max(fileEnd, s.virtualAddress + fileBytes[i]);
  }
  if (pe.sections.front().virtualAddress < headerEnd)
    return Refuse(why, "no room for the headers before the first section");
  if (imageEnd > UINT32_MAX) return Refuse(why, "the aligned image reaches 4 GiB");

  out->assign(fileEnd, 0);
  std::memcpy(out->data(), src.data(), headerEnd);
  for (size_t i = 0; i < count; ++i) {
    const host::PeSection& s = pe.sections[i];
    const uint32_t copy = std::min(s.sizeOfRawData, s.MappedSize());
    if (copy != 0) std::memcpy(&(*out)[s.virtualAddress], &src[s.pointerToRawData], copy);
    const auto raw = static_cast<uint32_t>(fileBytes[i]);
    uint8_t* header = &(*out)[sect + i * kSectionHeaderSize];
    WriteLe32(header + 8, static_cast<uint32_t>(AlignUp(s.MappedSize())));  // VirtualSize
    WriteLe32(header + 16, raw);                                            // SizeOfRawData
    WriteLe32(header + 20, raw != 0 ? s.virtualAddress : 0);  // PointerToRawData == RVA
  }
  WriteLe32(&(*out)[pe.peOffset + 8], 0);  // no COFF symbol table
  WriteLe32(&(*out)[pe.peOffset + 12], 0);
  WriteLe32(&(*out)[opt + 32], kAlign);                              // SectionAlignment
  WriteLe32(&(*out)[opt + 36], kAlign);                              // FileAlignment
  WriteLe32(&(*out)[opt + 56], static_cast<uint32_t>(imageEnd));     // SizeOfImage
  WriteLe32(&(*out)[opt + 60], pe.sections.front().virtualAddress);  // SizeOfHeaders
  WriteLe32(&(*out)[opt + 64], 0);  // CheckSum: not used by UEFI loaders

  // The result must be what a loader accepts.
  host::PeImage flat;
  std::string check;
  if (host::ParsePe(out->data(), out->size(), &flat, &check) != host::PeResult::kOk ||
      host::CheckLoadable(flat, out->size(), &check) != host::PeResult::kOk)
    return Refuse(why, "the flat layout does not load: " + check);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string inPath, outPath;
  try {
    const host::ParsedOptions a =
        host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), {});
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.version) {
      std::fputs(host::VersionLine("pe_flatten").c_str(), stdout);
      return 0;
    }
    if (a.positional.size() != 2) throw host::UsageError("pe_flatten needs IN.efi and OUT.efi");
    inPath = a.positional[0];
    outPath = a.positional[1];
  } catch (const host::UsageError& e) {
    std::fputs(host::UsageErrorLine("pe_flatten", e.what()).c_str(), stderr);
    return 2;
  }
  try {
    host::CheckOutputPath(outPath, {{"IN.efi", inPath}});
    const std::vector<uint8_t> src = host::ReadInputFile(inPath, "IN.efi");
    std::vector<uint8_t> out;
    std::string why;
    if (!Flatten(src, &out, &why)) return Fail(inPath + ": " + why);
    host::WriteOutputFile(outPath, out);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
