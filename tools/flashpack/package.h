// Packages: one shell application file (FlashShell.efi) with blocks behind
// its own content that the core reads from the running application file:
//
//   "$ROM_PACK" UINT32 offset, UINT32 size          the first BIOS image
//   "$EXT_PACK" UINT32 0, UINT8 count, name NUL      count and first name
//   "$ROM_Pnn_" UINT32 offset, UINT32 size, name NUL image nn (01..count-1)
//   "$INI_PACK" UINT32 offset, UINT32 size          the settings text
//   "$EXT_RESRC" UINT16 0x55AA, UINT32 size, name[48], data   each resource
//
// Offsets count from the block's own signature; fields are little-endian.
// The offsets, sizes and signatures are package_layout.h's, which the core
// and the shell tool read the blocks with. The core finds each block by the first occurrence of its
// signature in the whole file, and looks at every "$EXT_RESRC" of the file. So the builder writes
// every image and settings header first and every data area behind all of them: a signature inside
// a BIOS image or a resource then lies behind the block it names. It then checks its result: each
// signature's first occurrence is its block and no "$EXT_RESRC" occurs outside a resource block; an
// input that breaks this (a shell that already holds a package signature, a BIOS image or resource
// that holds "$EXT_RESRC") is refused with the input named.
//
// InspectPackage reads a file the way the core does and lists what it
// finds, with the problems that would make the core misread or refuse it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_line.h"
#include "host/file_io.h"
#include "host/containers.h"
#include "package_layout.h"

namespace flashpack {

// Limits of the blocks as the core reads them (package_layout.h).
constexpr size_t kPackImageNameMax = kPackImageNameChars - 1;        // the core compares 63 at most
constexpr size_t kPackResourceNameMax = kPackResourceNameBytes - 1;  // with its terminator
constexpr size_t kPackMaxImages =
    kPackMaxFurtherImage + 1;  // the first, "$ROM_P01_" to "$ROM_P99_"

// A block's signature: its template with '$' for the '#'.
template <size_t N>
struct PackSignature {
  char text[N - 1] = {};
  constexpr explicit PackSignature(const char (&Template)[N]) {
    text[0] = '$';
    for (size_t i = 1; i + 1 < N; ++i) text[i] = Template[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};
inline constexpr PackSignature kRomPackSigText(kRomPackTemplate);
inline constexpr PackSignature kExtPackSigText(kExtPackTemplate);
inline constexpr PackSignature kIniPackSigText(kIniPackTemplate);
inline constexpr PackSignature kResourceSigText(kResourceTemplate);
inline constexpr std::string_view kRomPackSig = kRomPackSigText.View();
inline constexpr std::string_view kExtPackSig = kExtPackSigText.View();
inline constexpr std::string_view kIniPackSig = kIniPackSigText.View();
inline constexpr std::string_view kResourceSig = kResourceSigText.View();

// "$ROM_P" nn "_" for image nn of the package (1 to 99).
inline std::string FurtherImageSig(size_t n) {
  constexpr PackSignature<sizeof(kFurtherImageTemplate)> kTemplate(kFurtherImageTemplate);
  std::string text(kTemplate.View());
  text[6] = static_cast<char>('0' + n % 100 / 10);
  text[7] = static_cast<char>('0' + n % 10);
  return text;
}

struct PackageImage {
  std::string name;
  Bytes data;
};

struct PackageResource {
  std::string name;
  Bytes data;
};

struct PackageInputs {
  Bytes shell;                       // the application the blocks go behind
  std::vector<PackageImage> images;  // the first is the "$ROM_PACK" image
  std::optional<Bytes> ini;
  std::vector<PackageResource> resources;
};

namespace package_detail {

inline bool Printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

inline std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The core's rule for a file it writes: not empty, none of '\', '/', ':'
// and "..".
inline bool PlainFileName(const std::string& s) {
  return !s.empty() && s.find_first_of("\\/:") == std::string::npos &&
         s.find("..") == std::string::npos;
}

inline void Append(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

inline void AppendU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline std::optional<size_t> FindFirst(ByteView data, std::string_view pattern) {
  const std::vector<size_t> at = FindAll(data, pattern);
  if (at.empty()) return std::nullopt;
  return at[0];
}

// A part of the built file, for messages that name the input at fault.
struct Region {
  size_t begin, end;
  std::string what;
};

inline std::string RegionAt(const std::vector<Region>& regions, size_t at) {
  for (const Region& r : regions)
    if (at >= r.begin && at < r.end) return r.what;
  return "the block headers";
}

}  // namespace package_detail

// Refuses what the core would misread: no image, an image or name it cannot
// tell apart or choose, a resource name that is not a plain file name of at
// most 47 characters or that another resource has already (the core
// compares them without regard to case), more than 100 images, an empty
// BIOS image, a file of 4 GiB or more.
inline void CheckPackageInputs(const PackageInputs& in) {
  using package_detail::Printable;
  if (in.images.empty()) throw Error("a package needs at least one BIOS image (--rom)");
  if (in.images.size() > kPackMaxImages)
    throw Error(std::to_string(in.images.size()) + " BIOS images: a package holds at most " +
                std::to_string(kPackMaxImages) +
                " (\"$ROM_P01_\" to \"$ROM_P99_\" behind the first)");
  std::set<std::string> names;
  for (const PackageImage& image : in.images) {
    const std::string q = "BIOS image name '" + image.name + "'";
    if (image.name.empty()) throw Error("a BIOS image needs a name (--rom NAME=FILE)");
    if (image.name.size() > kPackImageNameMax)
      throw Error(q + " has " + std::to_string(image.name.size()) +
                  " characters: the core compares at most " + std::to_string(kPackImageNameMax));
    if (!Printable(image.name)) throw Error(q + " holds a character that is not printable ASCII");
    // [MULTI_FD] entries split their fields at ',' and trim blanks: such a
    // name could never be chosen.
    if (image.name.find(',') != std::string::npos || image.name.front() == ' ' ||
        image.name.back() == ' ')
      throw Error(q + " holds a ',' or starts or ends with a blank: a [MULTI_FD] entry cannot " +
                  "name it");
    if (!names.insert(image.name).second)
      throw Error(q + " is given twice: the core would always take the first");
    if (image.data.empty()) throw Error("BIOS image '" + image.name + "' is empty");
  }
  std::set<std::string> resourceNames;
  for (const PackageResource& r : in.resources) {
    const std::string q = "resource name '" + r.name + "'";
    if (r.name.size() > kPackResourceNameMax)
      throw Error(q + " has " + std::to_string(r.name.size()) + " characters: at most " +
                  std::to_string(kPackResourceNameMax) + " fit the block");
    if (!Printable(r.name) || !package_detail::PlainFileName(r.name))
      throw Error(q + " is not a plain file name (no '\\', '/', ':' or \"..\"): the core " +
                  "writes the resource to a file of that name");
    if (!resourceNames.insert(package_detail::Lower(r.name)).second)
      throw Error(q + " is given twice (names are compared without regard to case)");
  }
}

// The shell must carry a core it can load: its core container holds a
// boot-service driver (FlashShellBare.efi and the launcher's template have
// an empty one).
inline void CheckShellCarriesCore(ByteView shell) {
  const SignatureHits hits = ScanSignatures(shell);
  const std::string tag = Sig(kDriverImageTag).name;
  if (hits[kDriverImageTag].empty())
    throw Error("the shell (--shell) has no core container (" + tag + ")");
  const Container c = ReadContainer(shell, kDriverImageTag, hits[kDriverImageTag][0]);
  if (c.state != ContainerState::kOk)
    throw Error("the shell's core container (" + tag + ") is " + StateText(c.state));
  if (c.dataSize == 0)
    throw Error("the shell's core container (" + tag +
                ") is empty: fill it first (flashpack shell --core FlashCore.efi)");
  ParseImage(ContainerData(shell, c), "the core in the shell (--shell)",
             host::kPeSubsystemEfiBootServiceDriver);
}

// The package file: the shell, the headers, the resources, then the data.
inline Bytes BuildPackage(const PackageInputs& in) {
  using namespace package_detail;
  CheckPackageInputs(in);
  ParseImage(in.shell, "--shell", host::kPeSubsystemEfiApplication);
  CheckShellCarriesCore(in.shell);

  // Offsets and the core's file reads are 32-bit: refused before anything
  // is laid out.
  uint64_t total = in.shell.size() + kPackImageHeaderBytes * in.images.size() +
                   kPackFirstImageNameField + (in.ini ? kPackImageHeaderBytes + in.ini->size() : 0);
  for (const PackageImage& image : in.images) total += image.name.size() + 1 + image.data.size();
  for (const PackageResource& r : in.resources) total += kPackResourceHeaderBytes + r.data.size();
  if (total > UINT32_MAX)
    throw Error("the package would have " + std::to_string(total) +
                " bytes: its offsets and the core's file reads are 32-bit");

  Bytes out = in.shell;
  out.reserve(size_t(total));
  std::vector<Region> regions = {{0, in.shell.size(), "the shell (--shell)"}};
  // Header positions, and the fields that receive the data offsets.
  struct Pending {
    size_t header;
    const Bytes* data;
    std::string what;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<std::string, size_t>> firstOccurrence;  // signature, its block

  auto imageHeader = [&](std::string_view sig, const Bytes& data, const std::string& what) {
    const size_t at = out.size();
    Append(out, sig);
    AppendU32(out, 0);  // offset, filled in below
    AppendU32(out, uint32_t(data.size()));
    pending.push_back({at, &data, what});
    firstOccurrence.emplace_back(std::string(sig), at);
    return at;
  };
  imageHeader(kRomPackSig, in.images[0].data, "BIOS image '" + in.images[0].name + "' (--rom)");
  firstOccurrence.emplace_back(std::string(kExtPackSig), out.size());
  Append(out, kExtPackSig);
  AppendU32(out, 0);
  out.push_back(uint8_t(in.images.size()));
  Append(out, in.images[0].name);
  out.push_back(0);
  for (size_t n = 1; n < in.images.size(); ++n) {
    imageHeader(FurtherImageSig(n), in.images[n].data,
                "BIOS image '" + in.images[n].name + "' (--rom)");
    Append(out, in.images[n].name);
    out.push_back(0);
  }
  if (in.ini) imageHeader(kIniPackSig, *in.ini, "the settings (--ini)");

  std::set<size_t> resourceBlocks;
  for (const PackageResource& r : in.resources) {
    resourceBlocks.insert(out.size());
    Append(out, kResourceSig);
    out.push_back(uint8_t(kPackResourceVerifyCode));
    out.push_back(uint8_t(kPackResourceVerifyCode >> 8));
    AppendU32(out, uint32_t(r.data.size()));
    Bytes name(kPackResourceHeaderBytes - kPackResourceNameField, 0);
    std::copy(r.name.begin(), r.name.end(), name.begin());
    out.insert(out.end(), name.begin(), name.end());
    regions.push_back({out.size(), out.size() + r.data.size(), "resource '" + r.name + "'"});
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  for (const Pending& p : pending) {
    WriteU32(out, p.header + kPackDataOffsetField, uint32_t(out.size() - p.header));
    regions.push_back({out.size(), out.size() + p.data->size(), p.what});
    out.insert(out.end(), p.data->begin(), p.data->end());
  }

  for (const auto& [sig, block] : firstOccurrence) {
    const size_t first = *FindFirst(out, sig);
    if (first != block)
      throw Error(RegionAt(regions, first) + " holds \"" + sig + "\" at file offset " + Hex(first) +
                  ", before its block at " + Hex(block) + ": the core takes the first occurrence");
  }
  for (size_t at : FindAll(out, kResourceSig))
    if (resourceBlocks.count(at) == 0)
      throw Error(RegionAt(regions, at) + " holds \"" + std::string(kResourceSig) +
                  "\" at file offset " + Hex(at) + ": the core would read it as a resource block");
  // Without --ini no settings block is written: any "$INI_PACK" is one the
  // core would take as the package's settings.
  if (!in.ini)
    if (const std::optional<size_t> at = FindFirst(out, kIniPackSig))
      throw Error(RegionAt(regions, *at) + " holds \"" + std::string(kIniPackSig) +
                  "\" at file offset " + Hex(*at) +
                  ": the core would read it as the package's settings");
  return out;
}

// ---------------------------------------------------------------------------
// Inspection

struct PackageImageReport {
  std::string block;        // its signature
  size_t header = 0;        // where the signature starts
  uint64_t dataOffset = 0;  // in the file
  uint32_t dataSize = 0;
  std::string name;
  bool found = false;
};

struct PackageResourceReport {
  size_t header = 0;
  uint16_t verifyCode = 0;
  uint32_t dataSize = 0;
  std::string name;
  bool cut = false;  // header runs past the end
};

struct PackageReport {
  std::optional<PackageImageReport> first;  // "$ROM_PACK"
  std::optional<size_t> extPack;            // where "$EXT_PACK" starts
  unsigned biosCount = 0;
  std::vector<PackageImageReport> further;  // images 01 to count-1, found or not
  std::optional<PackageImageReport> ini;
  std::vector<PackageResourceReport> resources;
  std::vector<std::string> problems;
  // What the core reads as it is meant but a builder would not write: a
  // resource with a bad verify code, which the core skips.
  std::vector<std::string> warnings;
};

namespace package_detail {

// The image block at At (with the name behind its header when withName);
// *headerEnd is the first byte behind the header and name. Problems are
// named after label.
inline void ReadImageBlock(ByteView file, size_t at, bool withName, PackageImageReport& r,
                           const std::string& label, std::vector<std::string>& problems,
                           size_t* headerEnd) {
  r.header = at;
  r.found = true;
  *headerEnd = at + kPackImageHeaderBytes;
  if (at + kPackImageHeaderBytes > file.size()) {
    problems.push_back(label + " at " + Hex(at) + ": header cut short by the end of the file");
    return;
  }
  if (withName) {
    size_t i = *headerEnd;
    while (i < file.size() && file[i] != 0) ++i;
    r.name.assign(file.begin() + std::ptrdiff_t(*headerEnd), file.begin() + std::ptrdiff_t(i));
    if (i >= file.size())
      problems.push_back(label + " at " + Hex(at) + ": name not terminated before the end");
    *headerEnd = std::min(i + 1, file.size());
  }
  r.dataOffset = at + uint64_t(ReadU32(file, at + kPackDataOffsetField));
  r.dataSize = ReadU32(file, at + kPackDataSizeField);
  if (r.dataSize == 0)
    problems.push_back(label + " at " + Hex(at) + ": no data (size 0)");
  else if (r.dataOffset + r.dataSize > file.size())
    problems.push_back(label + " at " + Hex(at) + ": data " + Hex(r.dataOffset) + "+" +
                       Hex(r.dataSize) + " runs past the end of the file (" + Hex(file.size()) +
                       ")");
  else if (r.dataOffset < *headerEnd)
    problems.push_back(label + " at " + Hex(at) + ": data starts inside its own header");
}

inline void CheckImageName(const std::string& name, const std::string& label,
                           std::vector<std::string>& problems) {
  if (name.empty()) problems.push_back(label + ": empty name");
  if (name.size() > kPackImageNameMax)
    problems.push_back(label + ": name of " + std::to_string(name.size()) +
                       " characters; the core compares only the first " +
                       std::to_string(kPackImageNameMax));
}

}  // namespace package_detail

// The package blocks of a file, read as the core reads them; nullopt when
// the file holds no package signature at all.
inline std::optional<PackageReport> InspectPackage(ByteView file) {
  using namespace package_detail;
  const std::optional<size_t> rom = FindFirst(file, kRomPackSig);
  const std::optional<size_t> ext = FindFirst(file, kExtPackSig);
  const std::optional<size_t> ini = FindFirst(file, kIniPackSig);
  const std::vector<size_t> resources = FindAll(file, kResourceSig, 1);
  if (!rom && !ext && !ini && resources.empty()) return std::nullopt;

  PackageReport p;
  struct Span {
    uint64_t begin, end;
    std::string what;
  };
  std::vector<Span> spans;
  auto addImage = [&](const PackageImageReport& r, size_t headerEnd, const std::string& label) {
    spans.push_back({r.header, headerEnd, label + " header"});
    if (r.dataSize != 0 && r.dataOffset + r.dataSize <= file.size() && r.dataOffset >= headerEnd)
      spans.push_back({r.dataOffset, r.dataOffset + r.dataSize, label + " data"});
  };

  if (!rom) {
    p.problems.push_back("no \"$ROM_PACK\" block: the core takes no image from this file");
  } else {
    PackageImageReport r;
    r.block = kRomPackSig;
    size_t end = 0;
    ReadImageBlock(file, *rom, false, r, "\"$ROM_PACK\"", p.problems, &end);
    addImage(r, end, "\"$ROM_PACK\"");
    p.first = r;
  }
  if (ext) {
    p.extPack = *ext;
    size_t end = *ext + kPackFirstImageNameField;
    if (end > file.size()) {
      p.problems.push_back("\"$EXT_PACK\" at " + Hex(*ext) + ": cut short by the end of the file");
    } else {
      p.biosCount = file[*ext + kPackBiosCountField];
      size_t i = end;
      while (i < file.size() && file[i] != 0) ++i;
      const std::string name(file.begin() + std::ptrdiff_t(end), file.begin() + std::ptrdiff_t(i));
      if (i >= file.size())
        p.problems.push_back("\"$EXT_PACK\" at " + Hex(*ext) +
                             ": first name not terminated before the end");
      if (p.first) p.first->name = name;
      CheckImageName(name, "image 00", p.problems);
      end = std::min(i + 1, file.size());
      if (p.biosCount == 0)
        p.problems.push_back("\"$EXT_PACK\": BIOS count 0 (the first image counts)");
      if (p.biosCount > kPackMaxImages)
        p.problems.push_back("\"$EXT_PACK\": BIOS count " + std::to_string(p.biosCount) +
                             "; blocks behind \"$ROM_P99_\" cannot be named");
    }
    spans.push_back({*ext, end, "\"$EXT_PACK\""});
  } else if (FindFirst(file, FurtherImageSig(1))) {
    p.problems.push_back(
        "\"$ROM_P01_\" without \"$EXT_PACK\": the core only ever takes the first "
        "image");
  }

  std::map<std::string, std::string> names;  // name -> the block that has it
  if (p.first && p.extPack) names[p.first->name] = "image 00";
  const size_t last = std::min<size_t>(p.biosCount, kPackMaxImages);
  for (size_t n = 1; n < last; ++n) {
    PackageImageReport r;
    r.block = FurtherImageSig(n);
    const std::string label = "\"" + r.block + "\"";
    const std::optional<size_t> at = FindFirst(file, r.block);
    if (!at) {
      p.problems.push_back("image " + std::to_string(n) + " of " + std::to_string(p.biosCount) +
                           ": no " + label + " block");
      p.further.push_back(r);
      continue;
    }
    size_t end = 0;
    ReadImageBlock(file, *at, true, r, label, p.problems, &end);
    CheckImageName(r.name, label, p.problems);
    const auto [it, added] = names.emplace(r.name, label);
    if (!added)
      p.problems.push_back(label + ": name '" + r.name + "' already belongs to " + it->second +
                           " (the core takes the first)");
    addImage(r, end, label);
    p.further.push_back(r);
  }
  if (ini) {
    PackageImageReport r;
    r.block = kIniPackSig;
    size_t end = 0;
    ReadImageBlock(file, *ini, false, r, "\"$INI_PACK\"", p.problems, &end);
    addImage(r, end, "\"$INI_PACK\"");
    p.ini = r;
  }

  std::set<std::string> resourceNames;
  for (size_t at : resources) {
    PackageResourceReport r;
    r.header = at;
    const std::string label = "resource at " + Hex(at);
    if (at + kPackResourceHeaderBytes > file.size()) {
      r.cut = true;
      p.problems.push_back(label + ": header cut short by the end of the file");
      p.resources.push_back(r);
      continue;
    }
    r.verifyCode =
        uint16_t(file[at + kPackResourceCodeField] | file[at + kPackResourceCodeField + 1] << 8);
    r.dataSize = ReadU32(file, at + kPackResourceSizeField);
    size_t n = 0;
    while (n < kPackResourceHeaderBytes - kPackResourceNameField &&
           file[at + kPackResourceNameField + n] != 0)
      ++n;
    r.name.assign(file.begin() + std::ptrdiff_t(at + kPackResourceNameField),
                  file.begin() + std::ptrdiff_t(at + kPackResourceNameField + n));
    p.resources.push_back(r);
    if (r.verifyCode != kPackResourceVerifyCode) {
      p.warnings.push_back(label + ": bad verify code " + Hex(r.verifyCode) +
                           " (not 0x55aa): the core skips this resource");
      continue;
    }
    if (n >= kPackResourceHeaderBytes - kPackResourceNameField)
      p.problems.push_back(label + ": name not terminated in its 48 bytes");
    else if (!PlainFileName(r.name))
      p.problems.push_back(label + ": name '" + r.name +
                           "' is not a plain file name (holds a path, ':' or \"..\")");
    else if (!resourceNames.insert(Lower(r.name)).second)
      p.problems.push_back(label + ": name '" + r.name +
                           "' given before (the core takes the first)");
    const uint64_t end = uint64_t(at) + kPackResourceHeaderBytes + r.dataSize;
    if (end > file.size())
      p.problems.push_back(label + ": data of " + Hex(r.dataSize) +
                           " bytes runs past the end of the file");
    spans.push_back({at, std::min<uint64_t>(end, file.size()), "resource '" + r.name + "'"});
  }

  // One sweep in file order: a span that starts before the furthest end
  // seen so far overlaps the span that reaches there.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const Span* reach = nullptr;
  for (const Span& s : spans) {
    if (s.end == s.begin) continue;
    if (reach != nullptr && s.begin < reach->end)
      p.problems.push_back(s.what + " at " + Hex(s.begin) + " overlaps " + reach->what + " at " +
                           Hex(reach->begin));
    if (reach == nullptr || s.end > reach->end) reach = &s;
  }
  return p;
}

inline void AppendPackageText(std::ostream& out, const std::string& indent,
                              const PackageReport& p) {
  const size_t images = p.first ? 1 + p.further.size() : p.further.size();
  out << indent << "package: " << images << " BIOS image" << (images == 1 ? "" : "s");
  if (p.extPack) out << " (BIOS count " << p.biosCount << ")";
  out << ", " << p.resources.size() << " resource" << (p.resources.size() == 1 ? "" : "s")
      << (p.ini ? ", settings" : "") << "\n";
  auto image = [&](const std::string& label, const PackageImageReport& r) {
    out << indent << "  " << label;
    if (!r.name.empty()) out << " '" << r.name << "'";
    if (!r.found) {
      out << ": no " << r.block << " block\n";
      return;
    }
    out << ": " << r.block << " at " << Hex(r.header) << ", data at " << Hex(r.dataOffset) << ", "
        << Hex(r.dataSize) << " bytes\n";
  };
  if (p.first) image("image 00", *p.first);
  for (size_t n = 0; n < p.further.size(); ++n) {
    image(std::string(n + 1 < 10 ? "image 0" : "image ") + std::to_string(n + 1), p.further[n]);
  }
  if (p.ini) image("settings", *p.ini);
  for (const PackageResourceReport& r : p.resources) {
    out << indent << "  resource '" << r.name << "': $EXT_RESRC at " << Hex(r.header);
    if (r.cut) {
      out << ", header cut short\n";
      continue;
    }
    out << ", data at " << Hex(r.header + kPackResourceHeaderBytes) << ", " << Hex(r.dataSize)
        << " bytes, verify code " << Hex(r.verifyCode) << "\n";
  }
}

inline std::string PackageJson(const PackageReport& p) {
  using J = nlohmann::ordered_json;
  auto image = [](const PackageImageReport& r) {
    J j = {{"block", r.block}, {"found", r.found}, {"name", r.name}};
    if (r.found) {
      j["offset"] = r.header;
      j["data_offset"] = r.dataOffset;
      j["data_size"] = r.dataSize;
    }
    return j;
  };
  J j = J::object();
  j["images"] = J::array();
  if (p.first) j["images"].push_back(image(*p.first));
  for (const PackageImageReport& r : p.further) j["images"].push_back(image(r));
  j["bios_count"] = p.extPack ? J(p.biosCount) : J();
  j["settings"] = p.ini ? image(*p.ini) : J();
  j["resources"] = J::array();
  for (const PackageResourceReport& r : p.resources) {
    J rj = {{"name", r.name}, {"offset", r.header}, {"cut", r.cut}};
    if (!r.cut) {
      rj["verify_code"] = r.verifyCode;
      rj["data_offset"] = r.header + kPackResourceHeaderBytes;
      rj["data_size"] = r.dataSize;
    }
    j["resources"].push_back(rj);
  }
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// The command line: options repeat, so the command reads its own.

inline const char kPackageUsage[] =
    "usage:\n"
    "  flashpack package --shell FlashShell.efi --rom [NAME=]BIOS.bin [--rom [NAME=]BIOS.bin ...]\n"
    "                  [--ini Platform.ini] [--resource [NAME=]FILE ...] -o PKG.efi\n"
    "\n"
    "package puts the blocks of a package behind the shell application: the first\n"
    "--rom is the image taken when no [MULTI_FD] entry names another; NAME is what\n"
    "a [MULTI_FD] entry names (at most 63 characters, default: the file's name).\n"
    "--ini is the package's settings; each --resource is a file the core writes\n"
    "out when the settings ask for it (NAME: a plain file name of at most 47\n"
    "characters, default: the file's name). At most 100 images.\n";

struct PackageArgs {
  std::string shell, output;
  std::optional<std::string> ini;
  std::vector<std::pair<std::string, std::string>> roms, resources;  // name, path
  bool help = false, version = false;
};

// "NAME=PATH", or PATH whose base name is the name.
inline std::pair<std::string, std::string> NamedPath(const std::string& value) {
  const size_t eq = value.find('=');
  if (eq != std::string::npos) return {value.substr(0, eq), value.substr(eq + 1)};
  const size_t slash = value.find_last_of('/');
  return {slash == std::string::npos ? value : value.substr(slash + 1), value};
}

inline PackageArgs ParsePackageArgs(const std::vector<std::string>& args) {
  PackageArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> value;
    if (option == "--help" || option == "-h") {
      a.help = true;
      continue;
    }
    if (option == "--version") {
      a.version = true;
      continue;
    }
    if (option.rfind("--", 0) == 0 && option.find('=') != std::string::npos) {
      value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
    }
    static const std::set<std::string> kKnown = {"--shell",    "--rom", "--ini",
                                                 "--resource", "-o",    "--output"};
    if (kKnown.count(option) == 0)
      throw host::UsageError(option.rfind("-", 0) == 0 ? "unknown option '" + option + "'"
                                                       : "unexpected argument '" + option + "'");
    if (!value) {
      if (i + 1 >= args.size()) throw host::UsageError(option + " needs a value");
      value = args[++i];
    }
    if (value->empty()) throw host::UsageError(option + " needs a value");
    auto once = [&](std::string& field) {
      if (!field.empty()) throw host::UsageError(option + " given twice");
      field = *value;
    };
    if (option == "--shell") {
      once(a.shell);
    } else if (option == "-o" || option == "--output") {
      once(a.output);
    } else if (option == "--ini") {
      if (a.ini) throw host::UsageError("--ini given twice");
      a.ini = *value;
    } else {
      const auto named = NamedPath(*value);
      if (named.second.empty()) throw host::UsageError(option + " " + *value + " names no file");
      (option == "--rom" ? a.roms : a.resources).push_back(named);
    }
  }
  if (a.help || a.version) return a;
  if (a.shell.empty()) throw host::UsageError("package needs --shell");
  if (a.roms.empty()) throw host::UsageError("package needs --rom");
  if (a.output.empty()) throw host::UsageError("package needs -o");
  return a;
}

// flashpack package ARGS: the exit status (0 written, 1 refused, 2 usage).
inline int RunPackageCommand(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  try {
    const PackageArgs a = ParsePackageArgs(args);
    if (a.help) {
      out << kPackageUsage;
      return 0;
    }
    if (a.version) {
      out << host::VersionLine("flashpack");
      return 0;
    }
    std::vector<std::pair<std::string, std::string>> inputs = {{"--shell", a.shell}};
    if (a.ini) inputs.emplace_back("--ini", *a.ini);
    for (const auto& r : a.roms) inputs.emplace_back("--rom", r.second);
    for (const auto& r : a.resources) inputs.emplace_back("--resource", r.second);
    host::CheckOutputPath(a.output, inputs);

    PackageInputs in;
    in.shell = host::ReadInputFile(a.shell, "--shell");
    for (const auto& [name, path] : a.roms)
      in.images.push_back({name, host::ReadInputFile(path, "--rom " + name)});
    if (a.ini) in.ini = host::ReadInputFile(*a.ini, "--ini");
    for (const auto& [name, path] : a.resources)
      in.resources.push_back({name, host::ReadInputFile(path, "--resource " + name)});
    const Bytes package = BuildPackage(in);
    host::WriteOutputFile(a.output, package);
    out << "flashpack: wrote " << a.output << " (" << package.size() << " bytes, "
        << in.images.size() << " BIOS image" << (in.images.size() == 1 ? "" : "s") << ", "
        << in.resources.size() << " resource" << (in.resources.size() == 1 ? "" : "s") << ")\n";
    return 0;
  } catch (const host::UsageError& e) {
    err << host::UsageErrorLine("flashpack", e.what());
    return 2;
  } catch (const std::exception& e) {
    err << "flashpack: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace flashpack
