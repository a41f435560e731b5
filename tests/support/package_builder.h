// Builds package files for tests: some leading content, then the blocks
// in the layout the core reads ("$ROM_PACK" with the first image behind
// its header, "$EXT_PACK" with the BIOS count and the first name, one
// "$ROM_Pnn_" block per further image with its data behind its name,
// "$INI_PACK" with the settings text, one "$EXT_RESRC" block per
// resource). Fields can be changed afterwards through the recorded block
// positions to build hostile packages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test_package {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void AppendLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

struct Image {
  std::string name;
  std::string data;
};

struct Resource {
  std::string name;  // at most 47 characters
  std::string data;
  uint16_t verifyCode = 0x55AA;
};

struct Package {
  std::string lead = "MZ launcher code and data";
  Image first = {"a.bin", "first image"};
  bool withExtPack = true;
  int biosCount = -1;  // -1: 1 + further.size()
  std::vector<Image> further;
  std::string ini;  // empty: no "$INI_PACK" block
  std::vector<Resource> resources;
};

// Where the blocks landed.
struct Layout {
  size_t romPack = 0;
  size_t extPack = 0;
  std::vector<size_t> furtherBlocks;
  size_t iniPack = 0;
  std::vector<size_t> resourceBlocks;
};

inline Bytes Build(const Package& p, Layout* layout = nullptr) {
  Layout l;
  Bytes b;
  AppendText(b, p.lead);
  l.romPack = b.size();
  AppendText(b, "$ROM_PACK");
  AppendLe32(b, 17);
  AppendLe32(b, static_cast<uint32_t>(p.first.data.size()));
  AppendText(b, p.first.data);
  if (p.withExtPack) {
    l.extPack = b.size();
    AppendText(b, "$EXT_PACK");
    AppendLe32(b, 0);
    b.push_back(static_cast<uint8_t>(p.biosCount >= 0 ? p.biosCount : 1 + p.further.size()));
    AppendText(b, p.first.name);
    b.push_back(0);
  }
  for (size_t i = 0; i < p.further.size(); ++i) {
    char sign[32];
    std::snprintf(sign, sizeof(sign), "$ROM_P%02u_", static_cast<unsigned>((i + 1) % 100));
    l.furtherBlocks.push_back(b.size());
    AppendText(b, sign);
    const uint32_t header = static_cast<uint32_t>(17 + p.further[i].name.size() + 1);
    AppendLe32(b, header);
    AppendLe32(b, static_cast<uint32_t>(p.further[i].data.size()));
    AppendText(b, p.further[i].name);
    b.push_back(0);
    AppendText(b, p.further[i].data);
  }
  if (!p.ini.empty()) {
    l.iniPack = b.size();
    AppendText(b, "$INI_PACK");
    AppendLe32(b, 17);
    AppendLe32(b, static_cast<uint32_t>(p.ini.size()));
    AppendText(b, p.ini);
  }
  for (const Resource& r : p.resources) {
    l.resourceBlocks.push_back(b.size());
    AppendText(b, "$EXT_RESRC");
    b.push_back(static_cast<uint8_t>(r.verifyCode));
    b.push_back(static_cast<uint8_t>(r.verifyCode >> 8));
    AppendLe32(b, static_cast<uint32_t>(r.data.size()));
    Bytes name(48, 0);
    for (size_t i = 0; i < r.name.size() && i < 48; ++i) name[i] = static_cast<uint8_t>(r.name[i]);
    b.insert(b.end(), name.begin(), name.end());
    AppendText(b, r.data);
  }
  if (layout != nullptr) *layout = l;
  return b;
}

inline std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace test_package
