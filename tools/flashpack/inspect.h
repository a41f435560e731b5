// What a file carries: its containers (tag, offset, area size, data size),
// the core's markers, the core inside a launcher's core container with its
// own containers, and the BVDT model name and version of a BIOS payload.
// Reads any file, however damaged: every header is checked against the
// buffer before it is used, and problems are reported, never fatal.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "tools/flashpack/pack.h"

namespace flashpack {

struct MarkerReport {
  SigId id = kDriverVersionMarker;
  size_t offset = 0;
  std::string version;  // the text behind DRIVER_VERSION_MARKER
};

struct Level;

struct ContainerReport {
  Container container;
  std::optional<Bvdt> bvdt;   // a BIOS container's payload
  std::vector<Level> nested;  // the core carried in a launcher's container (0 or 1)
};

struct Level {
  size_t base = 0;  // offset of this level's bytes in the file
  size_t size = 0;
  std::vector<ContainerReport> containers;
  std::vector<MarkerReport> markers;
  std::optional<Bvdt> bvdt;           // a plain BIOS file: no containers at all
  std::vector<std::string> problems;  // broken rules: duplicates, bad headers
};

inline Level InspectLevel(ByteView data, size_t base, int depth) {
  Level level;
  level.base = base;
  level.size = data.size();

  // The launcher's container first: whatever lies in its payload belongs to
  // the carried core, one level down.
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> carried;
  const SignatureHits found = ScanSignatures(data);
  for (size_t at : found[kDriverImageTag]) {
    ContainerReport r{ReadContainer(data, kDriverImageTag, at), {}, {}};
    if (r.container.state == ContainerState::kOk && r.container.dataSize != 0 && depth == 0) {
      r.nested.push_back(InspectLevel(ContainerData(data, r.container),
                                      base + r.container.DataOffset(), depth + 1));
      carried.push_back(
          {r.container.DataOffset(), r.container.DataOffset() + r.container.dataSize});
    }
    level.containers.push_back(std::move(r));
  }
  auto inCarried = [&](size_t at) {
    for (const Range& r : carried)
      if (at >= r.begin && at < r.end) return true;
    return false;
  };

  for (size_t id = 0; id < kSigCount; ++id) {
    const Signature& s = Sig(SigId(id));
    size_t count = id == kDriverImageTag ? found[id].size() : 0;
    for (size_t at : found[id]) {
      if (id == kDriverImageTag || inCarried(at)) continue;
      ++count;
      if (s.kind == SigKind::kMarker) {
        MarkerReport m{SigId(id), at, {}};
        if (id == kDriverVersionMarker)
          m.version = ReadText(data, at + s.bytes.size(), kDriverVersionMaxLength);
        level.markers.push_back(m);
        continue;
      }
      ContainerReport r{ReadContainer(data, SigId(id), at), {}, {}};
      if (id == kBiosImageTag && r.container.state == ContainerState::kOk)
        r.bvdt = FindBvdt(ContainerData(data, r.container));
      level.containers.push_back(std::move(r));
    }
    if (count > 1)
      level.problems.push_back(std::string(s.name) + " occurs " + std::to_string(count) +
                               " times (must occur once)");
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
  if (level.containers.empty() && level.markers.empty()) level.bvdt = FindBvdt(data);
  return level;
}

inline Level Inspect(ByteView file) {
  return InspectLevel(file, 0, 0);
}

// ---------------------------------------------------------------------------
// Text

inline void AppendBvdtText(std::ostringstream& out, const std::string& indent, const Bvdt& b) {
  out << indent << "BVDT at " << Hex(b.offset) << ": model name ";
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

inline void AppendLevelText(std::ostringstream& out, const Level& level,
                            const std::string& indent) {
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
      if (r.bvdt)
        AppendBvdtText(out, indent + "  ", *r.bvdt);
      else
        out << indent << "  no BVDT record\n";
    }
    for (const Level& n : r.nested) {
      out << indent << "  carried image: " << Hex(n.size) << " bytes at file offset " << Hex(n.base)
          << "\n";
      AppendLevelText(out, n, indent + "    ");
    }
  }
  for (const MarkerReport& m : level.markers) {
    out << indent << "marker " << Sig(m.id).name << " at " << Hex(m.offset);
    if (m.id == kDriverVersionMarker) out << ": version \"" << m.version << '"';
    out << "\n";
  }
  if (level.bvdt) AppendBvdtText(out, indent, *level.bvdt);
  for (const std::string& p : level.problems) out << indent << "problem: " << p << "\n";
}

inline std::string InspectText(const std::string& name, const Level& level) {
  std::ostringstream out;
  out << name << ": " << Hex(level.size) << " bytes\n";
  if (level.containers.empty() && level.markers.empty() && !level.bvdt)
    out << "  no containers, markers or BVDT record\n";
  AppendLevelText(out, level, "  ");
  return out.str();
}

// ---------------------------------------------------------------------------
// JSON

inline nlohmann::ordered_json BvdtJson(const Bvdt& b) {
  nlohmann::ordered_json j = {{"offset", b.offset}, {"well_formed", b.WellFormed()}};
  j["model_name"] = b.modelMarker ? nlohmann::ordered_json(b.model) : nlohmann::ordered_json();
  j["version"] = b.versionMarker ? nlohmann::ordered_json(b.version) : nlohmann::ordered_json();
  return j;
}

inline nlohmann::ordered_json LevelJson(const Level& level) {
  nlohmann::ordered_json j;
  j["offset_in_file"] = level.base;
  j["size"] = level.size;
  j["containers"] = nlohmann::ordered_json::array();
  for (const ContainerReport& r : level.containers) {
    const Container& c = r.container;
    nlohmann::ordered_json cj = {
        {"tag", Sig(c.id).name}, {"offset", c.offset}, {"status", StateText(c.state)}};
    if (c.state != ContainerState::kTruncatedHeader) {
      cj["area_size"] = c.areaSize;
      cj["data_size"] = c.dataSize;
    }
    if (c.id == kBiosImageTag && c.state == ContainerState::kOk && c.dataSize != 0)
      cj["bvdt"] = r.bvdt ? BvdtJson(*r.bvdt) : nlohmann::ordered_json();
    if (!r.nested.empty()) cj["carried"] = LevelJson(r.nested[0]);
    j["containers"].push_back(cj);
  }
  j["markers"] = nlohmann::ordered_json::array();
  for (const MarkerReport& m : level.markers) {
    nlohmann::ordered_json mj = {{"name", Sig(m.id).name}, {"offset", m.offset}};
    if (m.id == kDriverVersionMarker) mj["version"] = m.version;
    j["markers"].push_back(mj);
  }
  if (level.bvdt) j["bvdt"] = BvdtJson(*level.bvdt);
  j["problems"] = level.problems;
  return j;
}

// Texts from a file are not necessarily UTF-8; the dump replaces what is not.
inline std::string InspectJson(const std::string& name, const Level& level) {
  nlohmann::ordered_json j = LevelJson(level);
  j["file"] = name;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace flashpack
