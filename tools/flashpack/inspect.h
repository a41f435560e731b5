// What a file carries: its containers (tag, offset, area size, data size),
// the core's markers, the core inside a launcher's core container with its
// own containers, the BVDT model name and version of a BIOS payload, and
// the flash layout (descriptor regions, firmware volumes) of the BIOS image
// the file carries. Reads any file, however damaged: every header is checked
// against the buffer before it is used, and problems are reported, never
// fatal.
//
// Time and memory are linear in the file: the file is scanned once for
// every signature, each occurrence is listed once (in the carried core when
// it lies inside one), and BVDT records are looked up in one sorted list of
// their signatures.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/flashpack/flash_layout.h"
#include "host/containers.h"
#include "tools/flashpack/package.h"

namespace flashpack {

struct MarkerReport {
  SigId id = kDriverVersionMarker;
  size_t offset = 0;
  std::string version;  // the text behind DRIVER_VERSION_MARKER
};

struct Level;

struct ContainerReport {
  Container container;
  std::shared_ptr<const Bvdt> bvdt;     // a BIOS container's payload (shared by equal records)
  std::vector<Level> nested;            // the core carried in a launcher's container (0 or 1)
  std::shared_ptr<FlashLayout> layout;  // the BIOS image the file carries: its first BIOS container
  size_t bvdtOffset =
      0;  // of bvdt in this container's payload (a shared record's own is another's)
};

struct Level {
  size_t base = 0;  // offset of this level's bytes in the file
  size_t size = 0;
  std::vector<ContainerReport> containers;
  std::vector<MarkerReport> markers;
  std::optional<Bvdt> bvdt;              // a plain BIOS file: no containers at all
  std::shared_ptr<FlashLayout> layout;   // a plain BIOS file
  std::vector<std::string> problems;     // broken rules: duplicates, bad headers, bad layout
  std::vector<std::string> warnings;     // read as meant, but not as a builder writes it
  std::optional<PackageReport> package;  // the top level of a file with package blocks
};

namespace detail {

// Every signature hit and every "$BVDT" of the file, in file offsets.
struct FileScan {
  SignatureHits hits;
  std::vector<size_t> bvdts;                            // ascending
  std::map<size_t, std::shared_ptr<const Bvdt>> whole;  // records read without a cut
  // The first BIOS tag of the file: the BIOS image the file carries (the
  // one a first-occurrence search finds); its layout is listed.
  size_t firstBiosTag = SIZE_MAX;
};

// The first BVDT record inside [begin, end) of the file, read inside that
// range, and its file offset in *FileOffset. Records that the range does not
// cut are shared.
inline std::shared_ptr<const Bvdt> BvdtIn(ByteView file, FileScan& scan, size_t begin, size_t end,
                                          size_t* fileOffset) {
  auto it = std::lower_bound(scan.bvdts.begin(), scan.bvdts.end(), begin);
  if (it == scan.bvdts.end() || *it + kBvdtSignature.size() > end) return nullptr;
  const size_t at = *it;
  *fileOffset = at;
  const bool whole = end - at >= kBvdtWindow;
  if (whole) {
    auto known = scan.whole.find(at);
    if (known != scan.whole.end()) return known->second;
  }
  auto record = std::make_shared<Bvdt>(BvdtAt(file.subspan(begin, end - begin), at - begin));
  if (whole) scan.whole[at] = record;
  return record;
}

inline std::shared_ptr<FlashLayout> LayoutOf(ByteView bios, Level& level, size_t base,
                                             const std::string& where) {
  auto layout = std::make_shared<FlashLayout>(ReadFlashLayout(bios));
  for (const std::string& p : layout->problems)
    level.problems.push_back(where + " at " + Hex(base) + ": " + p);
  return layout;
}

// One level: the hits in [base, base + size) that belong to it (hits of the
// carried levels are taken out by the caller).
inline Level BuildLevel(ByteView file, FileScan& scan, size_t base, size_t size,
                        const std::array<std::vector<size_t>, kSigCount>& mine, bool carried) {
  Level level;
  level.base = base;
  level.size = size;
  const ByteView data = file.subspan(base, size);
  for (size_t id = 0; id < kSigCount; ++id) {
    const Signature& s = Sig(SigId(id));
    for (size_t fileAt : mine[id]) {
      const size_t at = fileAt - base;
      if (s.kind == SigKind::kMarker) {
        MarkerReport m{SigId(id), at, {}};
        if (id == kDriverVersionMarker)
          m.version = ReadText(data, at + s.bytes.size(), kDriverVersionMaxLength);
        level.markers.push_back(m);
        continue;
      }
      ContainerReport r{ReadContainer(data, SigId(id), at), nullptr, {}, nullptr};
      const Container& c = r.container;
      if (id == kBiosImageTag && c.state == ContainerState::kOk && c.dataSize != 0) {
        size_t bvdtAt = 0;
        r.bvdt =
            BvdtIn(file, scan, base + c.DataOffset(), base + c.DataOffset() + c.dataSize, &bvdtAt);
        if (r.bvdt) r.bvdtOffset = bvdtAt - (base + c.DataOffset());
        if (fileAt == scan.firstBiosTag)
          r.layout =
              LayoutOf(ContainerData(data, c), level, base + c.DataOffset(), "the BIOS image");
      }
      level.containers.push_back(std::move(r));
    }
    if (mine[id].size() > 1)
      level.problems.push_back(std::string(s.name) + " occurs " + std::to_string(mine[id].size()) +
                               " times (must occur once)");
    if (carried && id == kDriverImageTag && !mine[id].empty())
      level.problems.push_back(std::string("the carried core holds the launcher's tag ") + s.name);
  }
  for (const ContainerReport& r : level.containers)
    if (r.container.state != ContainerState::kOk)
      level.problems.push_back(std::string("container ") + Sig(r.container.id).name + " at " +
                               Hex(r.container.offset) + ": " + StateText(r.container.state));
  std::sort(level.containers.begin(), level.containers.end(),
            [](const ContainerReport& a, const ContainerReport& b) {
              return a.container.offset < b.container.offset;
            });
  std::sort(level.markers.begin(), level.markers.end(),
            [](const MarkerReport& a, const MarkerReport& b) { return a.offset < b.offset; });
  return level;
}

}  // namespace detail

inline Level Inspect(ByteView file) {
  detail::FileScan scan;
  scan.hits = ScanSignatures(file);
  scan.bvdts = FindAll(file, kBvdtSignature);
  if (!scan.hits[kBiosImageTag].empty()) scan.firstBiosTag = scan.hits[kBiosImageTag][0];

  // The launcher's containers that carry a core: sound, not empty, and not
  // inside the core carried by an earlier one.
  struct Carried {
    size_t tagIndex;  // in hits[kDriverImageTag]
    size_t begin, end;
  };
  std::vector<Carried> carried;
  const std::vector<size_t>& drv = scan.hits[kDriverImageTag];
  for (size_t i = 0; i < drv.size(); ++i) {
    if (!carried.empty() && drv[i] < carried.back().end) continue;
    const Container c = ReadContainer(file, kDriverImageTag, drv[i]);
    if (c.state == ContainerState::kOk && c.dataSize != 0)
      carried.push_back({i, c.DataOffset(), c.DataOffset() + c.dataSize});
  }

  // Each hit goes to the carried core it lies wholly in, or to the top
  // level (one that runs past a core's end is not the core's): one walk over
  // hits and ranges, both ascending.
  using Hits = std::array<std::vector<size_t>, kSigCount>;
  Hits top;
  std::vector<Hits> inner(carried.size());
  for (size_t id = 0; id < kSigCount; ++id) {
    const size_t length = Sig(SigId(id)).bytes.size();
    size_t k = 0;
    for (size_t at : scan.hits[id]) {
      while (k < carried.size() && at >= carried[k].end) ++k;
      if (k < carried.size() && at >= carried[k].begin && length <= carried[k].end - at)
        inner[k][id].push_back(at);
      else
        top[id].push_back(at);
    }
  }

  Level level = detail::BuildLevel(file, scan, 0, file.size(), top, false);
  // The containers are sorted by offset, and no two tags start at one offset.
  for (size_t k = 0; k < carried.size(); ++k) {
    const size_t tagAt = drv[carried[k].tagIndex];
    const auto it = std::lower_bound(
        level.containers.begin(), level.containers.end(), tagAt,
        [](const ContainerReport& r, size_t at) { return r.container.offset < at; });
    if (it != level.containers.end() && it->container.offset == tagAt)
      it->nested.push_back(detail::BuildLevel(file, scan, carried[k].begin,
                                              carried[k].end - carried[k].begin, inner[k], true));
  }
  level.package = InspectPackage(file);
  if (level.package) {
    for (const std::string& p : level.package->problems) level.problems.push_back("package: " + p);
    for (const std::string& w : level.package->warnings) level.warnings.push_back("package: " + w);
    // The package's shell starts the core it carries: without one nothing
    // can run.
    const std::vector<size_t>& tags = scan.hits[kDriverImageTag];
    const Container core =
        tags.empty() ? Container{} : ReadContainer(file, kDriverImageTag, tags[0]);
    if (tags.empty() || (core.state == ContainerState::kOk && core.dataSize == 0))
      level.problems.push_back(
          std::string("package: the shell's core container ") + Sig(kDriverImageTag).name +
          (tags.empty() ? " is missing" : " is empty") + ": the tool has no core to load");
  }
  if (level.containers.empty() && level.markers.empty() && !level.package) {
    level.bvdt = FindBvdt(file);
    level.layout = detail::LayoutOf(file, level, 0, "the BIOS image");
  }
  return level;
}

// Every problem of the file, the carried core's included.
inline bool HasProblems(const Level& level) {
  if (!level.problems.empty()) return true;
  for (const ContainerReport& r : level.containers)
    for (const Level& n : r.nested)
      if (HasProblems(n)) return true;
  return false;
}

// The flash layout of the BIOS image the file carries, if any.
inline const FlashLayout* CarriedLayout(const Level& level) {
  if (level.layout) return level.layout.get();
  for (const ContainerReport& r : level.containers) {
    if (r.layout) return r.layout.get();
    for (const Level& n : r.nested)
      if (const FlashLayout* l = CarriedLayout(n)) return l;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text

// Offset: where the record lies in what is listed (a shared record serves
// several payloads).
inline void AppendBvdtText(std::ostream& out, const std::string& indent, const Bvdt& b,
                           size_t offset) {
  out << indent << "BVDT at " << Hex(offset) << ": model name ";
  if (b.modelMarker)
    out << '"' << b.model << '"';
  else
    out << "(no '$' marker)";
  out << ", version ";
  if (b.versionMarker)
    out << '"' << b.version << '"';
  else
    out << "(no '$' marker)";
  out << "\n";
}

inline void AppendLayoutText(std::ostream& out, const std::string& indent, const FlashLayout& l) {
  if (!l.descriptor)
    out << indent << "no flash descriptor\n";
  else if (l.regions.empty())
    out << indent << "flash descriptor: no region in use\n";
  for (const FlashRegion& r : l.regions)
    out << indent << "region " << r.name << " (FLREG" << r.index << "): " << Hex(r.base) << "-"
        << Hex(r.limit) << "\n";
  for (const FirmwareVolume& v : l.volumes)
    out << indent << "volume " << v.name << " at " << Hex(v.offset) << ": " << Hex(v.length)
        << " bytes, " << v.kind << " " << v.fileSystem << "\n";
}

// A BVDT record shared by several containers is written out once; later
// containers refer to it.
using SeenBvdts = std::map<const Bvdt*, bool>;

inline void AppendLevelText(std::ostream& out, const Level& level, const std::string& indent,
                            SeenBvdts& seen) {
  for (const ContainerReport& r : level.containers) {
    const Container& c = r.container;
    out << indent << "container " << Sig(c.id).name << " at " << Hex(c.offset);
    if (c.state == ContainerState::kTruncatedHeader) {
      out << ": header truncated\n";
      continue;
    }
    out << ": area " << Hex(c.areaSize) << ", data " << Hex(c.dataSize);
    if (c.state != ContainerState::kOk) out << " (" << StateText(c.state) << ")";
    out << "\n";
    if (c.id == kBiosImageTag && c.state == ContainerState::kOk && c.dataSize != 0) {
      if (!r.bvdt)
        out << indent << "  no BVDT record\n";
      else if (seen.emplace(r.bvdt.get(), true).second)
        AppendBvdtText(out, indent + "  ", *r.bvdt, r.bvdtOffset);
      else
        out << indent << "  BVDT at " << Hex(r.bvdtOffset) << ": the record listed above\n";
    }
    if (r.layout) AppendLayoutText(out, indent + "  ", *r.layout);
    for (const Level& n : r.nested) {
      out << indent << "  carried image: " << Hex(n.size) << " bytes at file offset " << Hex(n.base)
          << "\n";
      AppendLevelText(out, n, indent + "    ", seen);
    }
  }
  for (const MarkerReport& m : level.markers) {
    out << indent << "marker " << Sig(m.id).name << " at " << Hex(m.offset);
    if (m.id == kDriverVersionMarker) out << ": version \"" << m.version << '"';
    out << "\n";
  }
  if (level.bvdt) AppendBvdtText(out, indent, *level.bvdt, level.bvdt->offset);
  if (level.layout) AppendLayoutText(out, indent, *level.layout);
  if (level.package) AppendPackageText(out, indent, *level.package);
  for (const std::string& p : level.problems) out << indent << "problem: " << p << "\n";
  for (const std::string& w : level.warnings) out << indent << "warning: " << w << "\n";
}

inline void WriteInspectText(std::ostream& out, const std::string& name, const Level& level) {
  out << name << ": " << Hex(level.size) << " bytes\n";
  const bool layoutShown =
      level.layout && (level.layout->descriptor || !level.layout->volumes.empty());
  if (level.containers.empty() && level.markers.empty() && !level.bvdt && !layoutShown &&
      !level.package) {
    out << "  no containers, markers, BVDT record or flash layout\n";
    for (const std::string& p : level.problems) out << "  problem: " << p << "\n";
    return;
  }
  SeenBvdts seen;
  AppendLevelText(out, level, "  ", seen);
}

inline std::string InspectText(const std::string& name, const Level& level) {
  std::ostringstream out;
  WriteInspectText(out, name, level);
  return out.str();
}

// ---------------------------------------------------------------------------
// JSON, written one container at a time (a DOM of a file with many
// containers would take many times its size).

using Json = nlohmann::ordered_json;

inline std::string Dump(const Json& j) {
  // Texts from a file are not necessarily UTF-8; the dump replaces what is not.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline Json BvdtJson(const Bvdt& b) {
  Json j = {{"offset", b.offset}, {"well_formed", b.WellFormed()}};
  j["model_name"] = b.modelMarker ? Json(b.model) : Json();
  j["version"] = b.versionMarker ? Json(b.version) : Json();
  return j;
}

inline void WriteLevelJson(std::ostream& out, const Level& level, const std::string* file);

inline Json LayoutJson(const FlashLayout& l) {
  Json j = {{"descriptor", l.descriptor}, {"regions", Json::array()}, {"volumes", Json::array()}};
  for (const FlashRegion& r : l.regions)
    j["regions"].push_back(
        {{"name", r.name}, {"index", r.index}, {"base", r.base}, {"limit", r.limit}});
  for (const FirmwareVolume& v : l.volumes)
    j["volumes"].push_back({{"name", v.name},
                            {"offset", v.offset},
                            {"length", v.length},
                            {"file_system", v.fileSystem},
                            {"kind", v.kind}});
  return j;
}

// A text of the file as a JSON string.
inline std::string JsonString(const std::string& text) {
  return Dump(Json(text));
}

// One container's members, written directly: a file may hold a container
// every 24 bytes.
inline void WriteContainerJson(std::ostream& out, const ContainerReport& r) {
  const Container& c = r.container;
  out << "{\"tag\":\"" << Sig(c.id).name << "\",\"offset\":" << c.offset << ",\"status\":\""
      << StateText(c.state) << '"';
  if (c.state != ContainerState::kTruncatedHeader)
    out << ",\"area_size\":" << c.areaSize << ",\"data_size\":" << c.dataSize;
  if (c.id == kBiosImageTag && c.state == ContainerState::kOk && c.dataSize != 0) {
    out << ",\"bvdt\":";
    if (!r.bvdt) {
      out << "null";
    } else {
      const Bvdt& b = *r.bvdt;
      out << "{\"offset\":" << r.bvdtOffset
          << ",\"well_formed\":" << (b.WellFormed() ? "true" : "false")
          << ",\"model_name\":" << (b.modelMarker ? JsonString(b.model) : "null")
          << ",\"version\":" << (b.versionMarker ? JsonString(b.version) : "null") << "}";
    }
  }
  if (r.layout) out << ",\"flash_layout\":" << Dump(LayoutJson(*r.layout));
  if (!r.nested.empty()) {
    out << ",\"carried\":";
    WriteLevelJson(out, r.nested[0], nullptr);
  }
  out << "}";
}

// file: the name written as the top level's last member; nullptr in a
// carried level.
inline void WriteLevelJson(std::ostream& out, const Level& level, const std::string* file) {
  out << "{\"offset_in_file\":" << level.base << ",\"size\":" << level.size << ",\"containers\":[";
  bool first = true;
  for (const ContainerReport& r : level.containers) {
    if (!first) out << ",";
    WriteContainerJson(out, r);
    first = false;
  }
  out << "],\"markers\":[";
  first = true;
  for (const MarkerReport& m : level.markers) {
    if (!first) out << ",";
    out << "{\"name\":\"" << Sig(m.id).name << "\",\"offset\":" << m.offset;
    if (m.id == kDriverVersionMarker) out << ",\"version\":" << JsonString(m.version);
    out << "}";
    first = false;
  }
  out << "]";
  if (level.bvdt) out << ",\"bvdt\":" << Dump(BvdtJson(*level.bvdt));
  if (level.layout) out << ",\"flash_layout\":" << Dump(LayoutJson(*level.layout));
  if (level.package) out << ",\"package\":" << PackageJson(*level.package);
  // A list of texts under key.
  const auto texts = [&out](const char* key, const std::vector<std::string>& list) {
    out << ",\"" << key << "\":[";
    for (size_t i = 0; i < list.size(); ++i) out << (i == 0 ? "" : ",") << JsonString(list[i]);
    out << "]";
  };
  texts("problems", level.problems);
  if (!level.warnings.empty()) texts("warnings", level.warnings);
  if (file != nullptr) out << ",\"file\":" << JsonString(*file);
  out << "}";
}

inline void WriteInspectJson(std::ostream& out, const std::string& name, const Level& level) {
  WriteLevelJson(out, level, &name);
  out << "\n";
}

inline std::string InspectJson(const std::string& name, const Level& level) {
  std::ostringstream out;
  WriteInspectJson(out, name, level);
  return out.str();
}

}  // namespace flashpack
