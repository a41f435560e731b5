// Damage done to a built package by the fuzz entries of the two package
// readers (the core's and the shell tool's): values from Edge in some of
// its offset and size fields, a count byte, a name without its terminator,
// a signature again at the end, a cut anywhere and a changed byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fuzz_rng.h"
#include "tests/support/package_builder.h"

namespace test_package {

// Edge(rng, size) gives a value for a field of a package of size bytes.
template <typename EDGE>
void Damage(testfuzz::Rng& rng, const Package& p, const Layout& l, Bytes& b, EDGE Edge) {
  std::vector<size_t> fields = {l.romPack + 9, l.romPack + 13};
  for (size_t at : l.furtherBlocks) {
    fields.push_back(at + 9);
    fields.push_back(at + 13);
  }
  if (!p.ini.empty()) {
    fields.push_back(l.iniPack + 9);
    fields.push_back(l.iniPack + 13);
  }
  for (size_t at : l.resourceBlocks) fields.push_back(at + 12);
  const size_t changes = rng.Below(3);
  for (size_t i = 0; i < changes; ++i)
    PutLe32(b, fields[rng.Below(fields.size())], Edge(rng, b.size()));
  if (rng.OneIn(8) && p.withExtPack) b[l.extPack + 13] = rng.Byte();  // the BIOS count
  if (rng.OneIn(8)) {  // a name without its terminator
    std::vector<size_t> nuls;
    for (size_t i = 0; i < b.size(); ++i)
      if (b[i] == 0) nuls.push_back(i);
    if (!nuls.empty()) b[nuls[rng.Below(nuls.size())]] = 'n';
  }
  if (rng.OneIn(6)) {  // a signature again, whole or half, at the end
    const char* signs[] = {"$ROM_PACK", "$EXT_PACK", "$ROM_P01_", "$EXT_RESRC", "$INI_PACK"};
    const std::string s = signs[rng.Below(5)];
    AppendText(b, s.substr(0, 1 + rng.Below(s.size())));
  }
  if (rng.OneIn(4)) b.resize(rng.Below(b.size() + 1));  // cut anywhere
  if (rng.OneIn(6) && !b.empty()) b[rng.Below(b.size())] = rng.Byte();
}

}  // namespace test_package
