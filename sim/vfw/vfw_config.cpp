#include "sim/vfw/vfw_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "host/file_io.h"
#include "host/utf16_text.h"

namespace sim::vfw {
namespace {

using json = nlohmann::json;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw ConfigError(path + ": " + what);
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Indexed(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// A value of the document together with its path for messages.
class Node {
 public:
  Node(const json& j, std::string path) : j_(j), path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  const json& Raw() const { return j_; }
  [[noreturn]] void Fail(const std::string& what) const { vfw::Fail(path_, what); }

  // Checks that this is an object whose fields are all in `allowed`.
  void Fields(std::initializer_list<const char*> allowed) const {
    if (!j_.is_object()) Fail("expected an object");
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      bool known = false;
      for (const char* name : allowed) known = known || it.key() == name;
      if (!known) vfw::Fail(path_ + "." + it.key(), "unknown field");
    }
  }
  bool Has(const char* key) const { return j_.contains(key); }
  Node operator[](const char* key) const { return Node(j_.at(key), path_ + "." + key); }
  // The length of an array of at most max elements (a longer one is
  // refused before any element is read).
  size_t Elements(size_t max = kMaxListEntries) const {
    if (!j_.is_array()) Fail("expected an array");
    if (j_.size() > max)
      Fail(std::to_string(j_.size()) + " entries, at most " + std::to_string(max));
    return j_.size();
  }
  Node At(size_t i) const { return Node(j_.at(i), Indexed(path_, i)); }

  // A JSON unsigned integer, or a string of hexadecimal digits after "0x".
  uint64_t Unsigned(uint64_t max) const {
    uint64_t v = 0;
    bool hex = false;
    if (j_.is_number_unsigned()) {
      v = j_.get<uint64_t>();
    } else if (j_.is_number_integer() && j_.get<int64_t>() >= 0) {
      v = static_cast<uint64_t>(j_.get<int64_t>());
    } else if (j_.is_string() && IsHexText(j_.get_ref<const std::string&>())) {
      const std::string& s = j_.get_ref<const std::string&>();
      for (size_t i = 2; i < s.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      hex = true;
    } else {
      Fail("expected an unsigned integer");
    }
    if (v > max) {
      Fail((hex ? Hex(v) : std::to_string(v)) + " is out of range (at most " +
           (hex ? Hex(max) : std::to_string(max)) + ")");
    }
    return v;
  }
  bool Boolean() const {
    if (!j_.is_boolean()) Fail("expected true or false");
    return j_.get<bool>();
  }
  std::string String() const {
    if (!j_.is_string()) Fail("expected a string");
    return j_.get<std::string>();
  }

  // "0x" and 1 to 16 hexadecimal digits.
  static bool IsHexText(const std::string& s) {
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    for (size_t i = 2; i < s.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }

 private:
  const json& j_;
  std::string path_;
};

template <class T>
T UnsignedOf(const Node& n) {
  return static_cast<T>(n.Unsigned(std::numeric_limits<T>::max()));
}

template <class T>
void GetU(const Node& o, const char* key, T& out) {
  if (o.Has(key)) out = UnsignedOf<T>(o[key]);
}

template <class T>
void GetOptU(const Node& o, const char* key, std::optional<T>& out) {
  if (o.Has(key)) out = UnsignedOf<T>(o[key]);
}

void GetBool(const Node& o, const char* key, bool& out) {
  if (o.Has(key)) out = o[key].Boolean();
}

void GetString(const Node& o, const char* key, std::string& out) {
  if (o.Has(key)) out = o[key].String();
}

// A string of the platform file as UTF-16.
std::u16string Utf16(const Node& n) {
  try {
    return host::Utf16FromUtf8(n.String());
  } catch (const std::invalid_argument&) {
    n.Fail("not valid UTF-8");
  }
}

std::vector<uint8_t> Bytes(const Node& n) {
  std::vector<uint8_t> out;
  for (size_t i = 0, count = n.Elements(); i < count; ++i)
    out.push_back(UnsignedOf<uint8_t>(n.At(i)));
  return out;
}

// A region type: a number or one of the region names.
uint8_t RegionTypeOf(const Node& n) {
  if (!n.Raw().is_string() || Node::IsHexText(n.Raw().get_ref<const std::string&>()))
    return UnsignedOf<uint8_t>(n);
  std::string name = n.Raw().get<std::string>();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, uint8_t> kNames[] = {
      {"DESC", 0}, {"BIOS", 1},          {"ME", 2},
      {"GBE", 3},  {"PLATFORM_DATA", 4}, {"ME_SUB_REGION_IGNITION", 0x20}};
  for (const auto& [text, type] : kNames) {
    if (name == text) return type;
  }
  n.Fail("unknown region type \"" + n.Raw().get<std::string>() +
         "\" (DESC, BIOS, ME, GbE, PLATFORM_DATA, ME_SUB_REGION_IGNITION or a number)");
}

std::vector<RegionEntry> Regions(const Node& n) {
  std::vector<RegionEntry> out;
  for (size_t i = 0, count = n.Elements(); i < count; ++i) {
    const Node e = n.At(i);
    e.Fields({"type", "offset", "size", "access", "read"});
    for (const char* required : {"type", "offset", "size"}) {
      if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
    }
    RegionEntry r;
    r.type = RegionTypeOf(e["type"]);
    GetU(e, "offset", r.offset);
    GetU(e, "size", r.size);
    GetU(e, "access", r.access);
    GetU(e, "read", r.read);
    out.push_back(r);
  }
  return out;
}

std::vector<RomRange> Ranges(const Node& n) {
  std::vector<RomRange> out;
  for (size_t i = 0, count = n.Elements(); i < count; ++i) {
    const Node e = n.At(i);
    e.Fields({"offset", "size"});
    for (const char* required : {"offset", "size"}) {
      if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
    }
    RomRange r;
    GetU(e, "offset", r.offset);
    GetU(e, "size", r.size);
    out.push_back(r);
  }
  return out;
}

// Exactly one of "offset" (in the ROM) and "address" (physical).
RomLocation Location(const Node& e) {
  const bool offset = e.Has("offset"), address = e.Has("address");
  if (offset == address) e.Fail("give either offset or address");
  return offset ? RomLocation::Offset(UnsignedOf<uint32_t>(e["offset"]))
                : RomLocation::Address(UnsignedOf<uint32_t>(e["address"]));
}

void RequireSize(const Node& e) {
  if (!e.Has("size")) vfw::Fail(e.Path() + ".size", "missing");
}

void ParseSmi(const Node& n, SmiConfig& c) {
  n.Fields({"port", "command", "marker", "markerOffset"});
  GetU(n, "port", c.port);
  GetU(n, "command", c.command);
  GetBool(n, "marker", c.marker);
  GetU(n, "markerOffset", c.markerOffset);
}

void ParseInterface(const Node& n, InterfaceConfig& c) {
  n.Fields({"majorVersion", "minorVersion", "permission", "ac", "batteryCharge", "bound", "help1",
            "help2", "vendorId", "structSize", "skipCheck", "commandFilter"});
  GetU(n, "majorVersion", c.majorVersion);
  GetU(n, "minorVersion", c.minorVersion);
  GetU(n, "permission", c.permission);
  GetU(n, "ac", c.ac);
  GetU(n, "batteryCharge", c.batteryCharge);
  GetU(n, "bound", c.bound);
  GetU(n, "help1", c.help1);
  GetU(n, "help2", c.help2);
  GetU(n, "vendorId", c.vendorId);
  GetU(n, "structSize", c.structSize);
  GetU(n, "skipCheck", c.skipCheck);
  if (n.Has("commandFilter")) {
    const Node f = n["commandFilter"];
    f.Fields({"table", "offset", "declaredLength"});
    if (!f.Has("table")) vfw::Fail(f.Path() + ".table", "missing");
    CommandFilterConfig filter;
    filter.table = Bytes(f["table"]);
    GetU(f, "offset", filter.offset);
    GetOptU(f, "declaredLength", filter.declaredLength);
    c.commandFilter = filter;
  }
}

void ParseIdentity(const Node& n, IdentityConfig& c) {
  n.Fields({"modelName", "modelVersion", "policy", "extension", "antiTheft"});
  if (n.Has("modelName")) c.modelName = Utf16(n["modelName"]);
  if (n.Has("modelVersion")) c.modelVersion = Utf16(n["modelVersion"]);
  GetU(n, "policy", c.policy);
  GetU(n, "extension", c.extension);
  GetU(n, "antiTheft", c.antiTheft);
}

void ParseFlash(const Node& n, FlashConfig& c, const std::filesystem::path& baseDir) {
  n.Fields({"size", "sizeIndex", "sizeSpecified", "vendor", "partType", "deviceId", "blockSize",
            "blocks", "reportedBlockMap", "image", "fill", "descriptor", "descriptorLocked",
            "meLockedRanges", "writeProtectedRanges", "failingBlocks", "powerCutAtWrite"});
  GetU(n, "size", c.size);
  GetOptU(n, "sizeIndex", c.sizeIndex);
  GetOptU(n, "sizeSpecified", c.sizeSpecified);
  GetString(n, "vendor", c.vendor);
  GetString(n, "partType", c.partType);
  GetU(n, "deviceId", c.deviceId);
  if (n.Has("blockSize") && n.Has("blocks")) n.Fail("give either blockSize or blocks");
  GetU(n, "blockSize", c.blockSize);
  if (n.Has("blocks")) {
    const Node list = n["blocks"];
    for (size_t i = 0, count = list.Elements(kMaxBlocks); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"size", "count"});
      for (const char* required : {"size", "count"}) {
        if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
      }
      BlockRun run;
      GetU(e, "size", run.size);
      GetU(e, "count", run.count);
      c.blocks.push_back(run);
    }
  }
  if (n.Has("reportedBlockMap")) {
    const Node list = n["reportedBlockMap"];
    for (size_t i = 0, count = list.Elements(); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"units", "count"});
      for (const char* required : {"units", "count"}) {
        if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
      }
      ReportedMapEntry entry;
      GetU(e, "units", entry.units);
      GetU(e, "count", entry.count);
      c.reportedBlockMap.push_back(entry);
    }
  }
  if (n.Has("image") && n.Has("fill")) n.Fail("give either image or fill");
  GetU(n, "fill", c.fill);
  if (n.Has("image")) {
    const Node image = n["image"];
    std::filesystem::path file = image.String();
    if (file.empty()) image.Fail("empty file name");
    if (file.is_relative()) file = baseDir / file;
    c.imagePath = file.string();
    c.image = ReadPlatformImage(file, image.Path());
  }
  if (n.Has("descriptor")) c.descriptor = Regions(n["descriptor"]);
  GetBool(n, "descriptorLocked", c.descriptorLocked);
  if (n.Has("meLockedRanges")) c.meLockedRanges = Ranges(n["meLockedRanges"]);
  if (n.Has("writeProtectedRanges")) c.writeProtectedRanges = Ranges(n["writeProtectedRanges"]);
  if (n.Has("failingBlocks")) {
    const Node list = n["failingBlocks"];
    for (size_t i = 0, count = list.Elements(kMaxBlocks); i < count; ++i)
      c.failingBlocks.push_back(UnsignedOf<uint32_t>(list.At(i)));
  }
  GetOptU(n, "powerCutAtWrite", c.powerCutAtWrite);
}

void ParseRegionMap(const Node& n, RegionMapConfig& c) {
  n.Fields({"current", "new"});
  if (n.Has("current")) c.current = Regions(n["current"]);
  if (n.Has("new")) c.next = Regions(n["new"]);
}

void ParseMaps(const Node& n, MapsConfig& c) {
  n.Fields({"protection", "private", "bios"});
  if (n.Has("protection")) {
    const Node list = n["protection"];
    for (size_t i = 0, count = list.Elements(); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"type", "offset", "address", "size"});
      if (!e.Has("type")) vfw::Fail(e.Path() + ".type", "missing");
      RequireSize(e);
      ProtectEntry p;
      p.type = UnsignedOf<uint8_t>(e["type"]);
      p.where = Location(e);
      GetU(e, "size", p.size);
      c.protection.push_back(p);
    }
  }
  if (n.Has("private")) {
    const Node list = n["private"];
    for (size_t i = 0, count = list.Elements(); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"offset", "address", "size"});
      RequireSize(e);
      PrivateEntry p;
      p.where = Location(e);
      GetU(e, "size", p.size);
      c.privateMap.push_back(p);
    }
  }
  if (n.Has("bios")) {
    const Node list = n["bios"];
    for (size_t i = 0, count = list.Elements(); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"type", "offset", "address", "size", "attribute"});
      if (!e.Has("type")) vfw::Fail(e.Path() + ".type", "missing");
      RequireSize(e);
      BiosMapEntry b;
      b.type = UnsignedOf<uint8_t>(e["type"]);
      b.where = Location(e);
      GetU(e, "size", b.size);
      GetU(e, "attribute", b.attribute);
      c.bios.push_back(b);
    }
  }
}

void ParseTiming(const Node& n, TimingConfig& c) {
  n.Fields({"eraseMicrosecondsPerBlock", "programBytesPerSecond", "readBytesPerSecond",
            "callOverheadMicroseconds", "advanceClock"});
  GetU(n, "eraseMicrosecondsPerBlock", c.spi.eraseMicrosecondsPerBlock);
  GetU(n, "programBytesPerSecond", c.spi.programBytesPerSecond);
  GetU(n, "readBytesPerSecond", c.spi.readBytesPerSecond);
  GetU(n, "callOverheadMicroseconds", c.spi.callOverheadMicroseconds);
  GetBool(n, "advanceClock", c.advanceClock);
}

// The board's PCI functions and their configuration dwords.
std::vector<PciFunctionConfig> PciFunctions(const Node& n) {
  std::vector<PciFunctionConfig> out;
  for (size_t i = 0, count = n.Elements(); i < count; ++i) {
    const Node e = n.At(i);
    e.Fields({"bus", "device", "function", "registers"});
    PciFunctionConfig f;
    GetU(e, "bus", f.bus);
    GetU(e, "device", f.device);
    GetU(e, "function", f.function);
    if (e.Has("registers")) {
      const Node list = e["registers"];
      for (size_t k = 0, registers = list.Elements(); k < registers; ++k) {
        const Node r = list.At(k);
        r.Fields({"offset", "value"});
        for (const char* required : {"offset", "value"}) {
          if (!r.Has(required)) vfw::Fail(r.Path() + "." + required, "missing");
        }
        PciRegisterConfig reg;
        GetU(r, "offset", reg.offset);
        GetU(r, "value", reg.value);
        f.registers.push_back(reg);
      }
    }
    out.push_back(f);
  }
  return out;
}

std::vector<IoPortConfig> IoPorts(const Node& n) {
  std::vector<IoPortConfig> out;
  for (size_t i = 0, count = n.Elements(); i < count; ++i) {
    const Node e = n.At(i);
    e.Fields({"port", "width", "value"});
    for (const char* required : {"port", "value"}) {
      if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
    }
    IoPortConfig p;
    GetU(e, "port", p.port);
    GetU(e, "width", p.width);
    GetU(e, "value", p.value);
    out.push_back(p);
  }
  return out;
}

void ParseRoot(const Node& root, PlatformConfig& c, const std::filesystem::path& baseDir) {
  root.Fields(
      {"name",           "description",    "smi",        "interface",   "identity",       "flash",
       "regionMap",      "maps",           "secureBoot", "commonFlash", "conditionCheck", "capsule",
       "oemSecureFlash", "factoryRestore", "completion", "pfat",        "extraData",      "ec",
       "unsupported",    "faults",         "timing",     "pci",         "ioPorts"});
  GetString(root, "name", c.name);
  GetString(root, "description", c.description);
  if (root.Has("smi")) ParseSmi(root["smi"], c.smi);
  if (root.Has("interface")) ParseInterface(root["interface"], c.interface);
  if (root.Has("identity")) ParseIdentity(root["identity"], c.identity);
  if (root.Has("flash")) ParseFlash(root["flash"], c.flash, baseDir);
  if (root.Has("regionMap")) ParseRegionMap(root["regionMap"], c.regionMap);
  if (root.Has("maps")) ParseMaps(root["maps"], c.maps);
  if (root.Has("secureBoot")) {
    const Node n = root["secureBoot"];
    n.Fields({"setupMode"});
    GetOptU(n, "setupMode", c.secureBoot.setupMode);
  }
  if (root.Has("commonFlash")) {
    const Node n = root["commonFlash"];
    n.Fields({"status", "messageNumber", "action"});
    CommonFlashConfig f;
    GetU(n, "status", f.status);
    GetU(n, "messageNumber", f.messageNumber);
    GetU(n, "action", f.action);
    c.commonFlash = f;
  }
  if (root.Has("conditionCheck")) {
    const Node n = root["conditionCheck"];
    n.Fields({"result"});
    ConditionCheckConfig f;
    GetU(n, "result", f.result);
    c.conditionCheck = f;
  }
  if (root.Has("capsule")) {
    const Node n = root["capsule"];
    n.Fields({"status", "action", "writeToRom"});
    CapsuleConfig f;
    GetU(n, "status", f.status);
    GetU(n, "action", f.action);
    GetBool(n, "writeToRom", f.writeToRom);
    c.capsule = f;
  }
  if (root.Has("oemSecureFlash")) {
    const Node n = root["oemSecureFlash"];
    n.Fields({"status", "signatureValid", "continueOnFail", "flashDone", "action", "writeToRom"});
    OemSecureFlashConfig f;
    GetU(n, "status", f.status);
    GetBool(n, "signatureValid", f.signatureValid);
    GetBool(n, "continueOnFail", f.continueOnFail);
    GetBool(n, "flashDone", f.flashDone);
    GetU(n, "action", f.action);
    GetBool(n, "writeToRom", f.writeToRom);
    c.oemSecureFlash = f;
  }
  if (root.Has("completion")) {
    const Node n = root["completion"];
    n.Fields({"takesAction"});
    GetBool(n, "takesAction", c.completion.takesAction);
  }
  if (root.Has("factoryRestore")) {
    const Node n = root["factoryRestore"];
    n.Fields({"answer"});
    FactoryRestoreConfig f;
    GetU(n, "answer", f.answer);
    c.factoryRestore = f;
  }
  if (root.Has("pfat")) {
    const Node n = root["pfat"];
    n.Fields({"headerSize", "blockSize", "certificateSize", "dataSizeIndex", "maxPacketSize",
              "baseOffset", "verifyCertificate"});
    if (n.Has("dataSizeIndex") && n.Has("maxPacketSize"))
      n.Fail("give either dataSizeIndex or maxPacketSize");
    PfatConfig f;
    GetU(n, "headerSize", f.headerSize);
    GetU(n, "blockSize", f.blockSize);
    GetU(n, "certificateSize", f.certificateSize);
    GetOptU(n, "dataSizeIndex", f.dataSizeIndex);
    GetU(n, "maxPacketSize", f.maxPacketSize);
    GetOptU(n, "baseOffset", f.baseOffset);
    GetBool(n, "verifyCertificate", f.verifyCertificate);
    c.pfat = f;
  }
  if (root.Has("extraData")) {
    const Node n = root["extraData"];
    n.Fields({"maxSize"});
    ExtraDataConfig f;
    GetU(n, "maxSize", f.maxSize);
    c.extraData = f;
  }
  if (root.Has("ec")) {
    const Node n = root["ec"];
    n.Fields({"sizeIndex", "fill"});
    EcConfig f;
    GetU(n, "sizeIndex", f.sizeIndex);
    GetU(n, "fill", f.fill);
    c.ec = f;
  }
  if (root.Has("unsupported")) c.unsupported = Bytes(root["unsupported"]);
  if (root.Has("faults")) {
    const Node list = root["faults"];
    for (size_t i = 0, count = list.Elements(); i < count; ++i) {
      const Node e = list.At(i);
      e.Fields({"function", "status", "from", "to"});
      for (const char* required : {"function", "status"}) {
        if (!e.Has(required)) vfw::Fail(e.Path() + "." + required, "missing");
      }
      FaultRule rule;
      GetU(e, "function", rule.function);
      GetU(e, "status", rule.status);
      GetU(e, "from", rule.from);
      GetOptU(e, "to", rule.to);
      c.faults.push_back(rule);
    }
  }
  if (root.Has("timing")) ParseTiming(root["timing"], c.timing);
  if (root.Has("pci")) c.pci = PciFunctions(root["pci"]);
  if (root.Has("ioPorts")) c.ioPorts = IoPorts(root["ioPorts"]);
}

// Builds the document and checks it while it is read: a field that an
// object gives twice (the parser would keep the last one silently), a
// number too large for any field, nesting without end. A SAX handler keeps
// the parse linear in the text (the library's parser callback rescans an
// array for every object closed in it).
class CheckingSax {
 public:
  explicit CheckingSax(json& doc) : dom_(doc, false) {}

  bool null() { return Value() && dom_.null(); }
  bool boolean(bool v) { return Value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return Value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return Value() && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return Value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return Value() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!Value() || !Open(false)) return false;
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    Frame& top = frames_.back();
    top.key = k;
    if (!top.keys.insert(k).second) return Stop(Path() + ": given twice");
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!Value() || !Open(true)) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) {
    if (e.id == 406) return Stop(Path() + ": " + token + " is out of range");
    // The library's text: "[json.exception.parse_error.101] parse error at
    // line 3, column 5: syntax error ..."; the prefix means nothing to a user.
    std::string what = e.what();
    const size_t cut = what.find("] ");
    if (cut != std::string::npos) what = what.substr(cut + 2);
    return Stop("platform: not valid JSON: " + what);
  }

  const std::string& Error() const { return error_; }

 private:
  static constexpr size_t kMaxDepth = 32;  // a platform nests 4 levels deep
  struct Frame {
    bool array;
    std::set<std::string> keys;
    std::string key;
    size_t elements = 0;  // array: values begun so far
  };

  // A value begins: in an array it is the next element.
  bool Value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().elements;
    return true;
  }
  bool Open(bool array) {
    if (frames_.size() >= kMaxDepth)
      return Stop(Path() + ": nested deeper than " + std::to_string(kMaxDepth) + " levels");
    frames_.push_back({array, {}, {}, 0});
    return true;
  }
  bool Stop(const std::string& error) {
    if (error_.empty()) error_ = error;
    return false;
  }
  // Path of the value being read.
  std::string Path() const {
    std::string path = "platform";
    for (const Frame& f : frames_) {
      if (f.array) {
        if (f.elements > 0) {
          path += '[';
          path += std::to_string(f.elements - 1);
          path += ']';
        }
      } else if (!f.key.empty()) {
        path += '.';
        path += f.key;
      }
    }
    return path;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;
  std::string error_;
};

bool IsAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
  }
  return true;
}

void CheckRange(const std::string& path, uint32_t offset, uint32_t size, uint32_t romSize) {
  if (size == 0) Fail(path + ".size", "must not be 0");
  if (uint64_t{offset} + size > romSize)
    Fail(path, "[" + Hex(offset) + ", +" + Hex(size) + ") runs past the end of the ROM (" +
                   Hex(romSize) + " bytes)");
}

void CheckRegionList(const std::string& path, const std::vector<RegionEntry>& list) {
  if (list.size() > kMaxRegionMapEntries)
    Fail(path, std::to_string(list.size()) + " entries, at most " +
                   std::to_string(kMaxRegionMapEntries) + " fit the map buffer");
}

}  // namespace

std::vector<BlockRun> EffectiveBlocks(const FlashConfig& flash) {
  if (!flash.blocks.empty()) return flash.blocks;
  if (flash.blockSize == 0) return {};
  return {BlockRun{flash.blockSize, flash.size / flash.blockSize}};
}

std::vector<ReportedMapEntry> ReportedBlockMap(const FlashConfig& flash) {
  if (!flash.reportedBlockMap.empty()) return flash.reportedBlockMap;
  std::vector<ReportedMapEntry> map;
  for (const BlockRun& run : EffectiveBlocks(flash)) {
    const auto units = static_cast<uint16_t>(run.size / 256);
    for (uint32_t left = run.count; left > 0;) {
      ReportedMapEntry* last = map.empty() ? nullptr : &map.back();
      if (last != nullptr && last->units == units && last->count < 0xFFFF) {
        const uint32_t n = std::min<uint32_t>(left, 0xFFFFu - last->count);
        last->count = static_cast<uint16_t>(last->count + n);
        left -= n;
      } else {
        const uint32_t n = std::min<uint32_t>(left, 0xFFFF);
        map.push_back({units, static_cast<uint16_t>(n)});
        left -= n;
      }
    }
  }
  return map;
}

uint8_t ReportedSizeIndex(const FlashConfig& flash) {
  if (flash.sizeIndex) return *flash.sizeIndex;
  for (uint8_t i = 0; i <= 8; ++i) {
    if ((0x10000u << i) == flash.size) return i;
  }
  return 0xFF;
}

uint32_t ReportedSizeSpecified(const FlashConfig& flash) {
  if (flash.sizeSpecified) return *flash.sizeSpecified;
  return ReportedSizeIndex(flash) == 0xFF ? flash.size : 0;
}

void ValidatePlatform(const PlatformConfig& c) {
  if (c.smi.markerOffset > 0x2000 - 7)
    Fail(
        "platform.smi.markerOffset",
        Hex(c.smi.markerOffset) + " leaves no room for the 7-byte marker in the 8 KiB legacy area");

  if (c.interface.commandFilter) {
    const CommandFilterConfig& f = *c.interface.commandFilter;
    const std::string path = "platform.interface.commandFilter";
    if (f.offset < 38)
      Fail(path + ".offset", std::to_string(f.offset) +
                                 ": the block must start at 38 or later, after the status fields");
    if (uint64_t{f.offset} + 12 + f.table.size() > 128)
      Fail(path + ".table", "a block of " + std::to_string(12 + f.table.size()) +
                                " bytes at offset " + std::to_string(f.offset) +
                                " does not fit the 128-byte status buffer");
  }

  if (c.identity.modelName.size() > kMaxModelNameUnits)
    Fail("platform.identity.modelName", "longer than 32 characters");
  if (c.identity.modelVersion.size() > kMaxModelVersionUnits)
    Fail("platform.identity.modelVersion", "longer than 127 characters");

  const FlashConfig& f = c.flash;
  const std::string fp = "platform.flash";
  if (f.size < kMinFlashSize || f.size > kMaxFlashSize || f.size % 0x1000 != 0)
    Fail(fp + ".size", Hex(f.size) + " is not a size of 64 KiB to 64 MiB in whole 4 KiB");
  if (!IsAscii(f.vendor) || f.vendor.size() > 31)
    Fail(fp + ".vendor", "at most 31 ASCII characters");
  if (!IsAscii(f.partType) || f.partType.size() > 32)
    Fail(fp + ".partType", "at most 32 ASCII characters");
  if (f.blocks.empty()) {
    if (f.blockSize == 0 || f.blockSize % 256 != 0 || f.blockSize / 256 > 0xFFFF)
      Fail(fp + ".blockSize", Hex(f.blockSize) + " is not a multiple of 256 below 16 MiB");
    if (f.size % f.blockSize != 0)
      Fail(fp + ".blockSize", Hex(f.blockSize) + " does not divide the size " + Hex(f.size));
  } else {
    uint64_t total = 0;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
      const BlockRun& run = f.blocks[i];
      const std::string path = Indexed(fp + ".blocks", i);
      if (run.size == 0 || run.size % 256 != 0 || run.size / 256 > 0xFFFF)
        Fail(path + ".size", Hex(run.size) + " is not a multiple of 256 below 16 MiB");
      if (run.count == 0) Fail(path + ".count", "must not be 0");
      total += uint64_t{run.size} * run.count;
    }
    if (total != f.size)
      Fail(fp + ".blocks",
           "the blocks add up to " + Hex(total) + " bytes, the part holds " + Hex(f.size));
  }
  if (f.reportedBlockMap.size() > kMaxReportedMapEntries)
    Fail(fp + ".reportedBlockMap",
         "at most " + std::to_string(kMaxReportedMapEntries) + " entries");
  if (ReportedBlockMap(f).size() > kMaxReportedMapEntries)
    Fail(fp + ".blocks", "the block map would need more than " +
                             std::to_string(kMaxReportedMapEntries) + " entries");
  if (!f.image.empty() && f.image.size() != f.size)
    Fail(fp + ".image",
         "the image holds " + Hex(f.image.size()) + " bytes, the part " + Hex(f.size));
  if (f.descriptor) {
    if (!f.image.empty() || !f.imagePath.empty())
      Fail(fp + ".descriptor", "cannot be combined with an image");
    std::set<uint8_t> types;
    for (size_t i = 0; i < f.descriptor->size(); ++i) {
      const RegionEntry& r = (*f.descriptor)[i];
      const std::string path = Indexed(fp + ".descriptor", i);
      if (r.type >= kDescriptorRegions)
        Fail(path + ".type",
             "a descriptor holds the types 0 to 4 (DESC, BIOS, ME, GbE, PLATFORM_DATA)");
      if (!types.insert(r.type).second) Fail(path + ".type", "region given twice");
      if (r.offset % 0x1000 != 0 || r.size % 0x1000 != 0)
        Fail(path, "offset and size must be whole 4 KiB");
      CheckRange(path, r.offset, r.size, f.size);
    }
  }
  for (size_t i = 0; i < f.meLockedRanges.size(); ++i)
    CheckRange(Indexed(fp + ".meLockedRanges", i), f.meLockedRanges[i].offset,
               f.meLockedRanges[i].size, f.size);
  for (size_t i = 0; i < f.writeProtectedRanges.size(); ++i)
    CheckRange(Indexed(fp + ".writeProtectedRanges", i), f.writeProtectedRanges[i].offset,
               f.writeProtectedRanges[i].size, f.size);
  if (!f.failingBlocks.empty()) {
    std::set<uint32_t> starts;
    uint64_t offset = 0;
    for (const BlockRun& run : EffectiveBlocks(f)) {
      for (uint32_t k = 0; k < run.count; ++k, offset += run.size)
        starts.insert(static_cast<uint32_t>(offset));
    }
    for (size_t i = 0; i < f.failingBlocks.size(); ++i) {
      if (starts.count(f.failingBlocks[i]) == 0)
        Fail(Indexed(fp + ".failingBlocks", i),
             Hex(f.failingBlocks[i]) + " is not the start of a block");
    }
  }

  if (f.powerCutAtWrite && *f.powerCutAtWrite == 0)
    Fail(fp + ".powerCutAtWrite", "block writes count from 1");

  if (c.regionMap.current) CheckRegionList("platform.regionMap.current", *c.regionMap.current);
  if (c.regionMap.next) CheckRegionList("platform.regionMap.new", *c.regionMap.next);
  if (c.maps.protection.size() > kMaxProtectEntries)
    Fail("platform.maps.protection",
         "at most " + std::to_string(kMaxProtectEntries) + " entries fit the 1 KiB buffer");
  if (c.maps.privateMap.size() > kMaxPrivateEntries)
    Fail("platform.maps.private",
         "at most " + std::to_string(kMaxPrivateEntries) + " entries fit the 1 KiB buffer");
  if (c.maps.bios.size() > kMaxBiosMapEntries)
    Fail("platform.maps.bios",
         "at most " + std::to_string(kMaxBiosMapEntries) + " entries fit the 4 KiB buffer");

  if (c.pfat) {
    const PfatConfig& p = *c.pfat;
    const std::string pp = "platform.pfat";
    if (p.headerSize == 0) Fail(pp + ".headerSize", "must not be 0");
    if (p.blockSize == 0 || p.blockSize > f.size)
      Fail(pp + ".blockSize", "must be 1 to the ROM size");
    if (p.certificateSize < (p.verifyCertificate ? 4u : 1u))
      Fail(pp + ".certificateSize", "too small to hold the 4-byte check value");
    if (uint64_t{p.headerSize} + p.blockSize + p.certificateSize > 0x1000000)
      Fail(pp, "a packet would be larger than 16 MiB");
    if (!p.dataSizeIndex && p.maxPacketSize == 0) Fail(pp + ".maxPacketSize", "must not be 0");
    if (p.baseOffset && *p.baseOffset >= f.size)
      Fail(pp + ".baseOffset", Hex(*p.baseOffset) + " lies outside the ROM");
  }
  if (c.extraData && c.extraData->maxSize == 0) Fail("platform.extraData.maxSize", "must not be 0");
  if (c.ec && c.ec->sizeIndex > 8)
    Fail("platform.ec.sizeIndex", std::to_string(c.ec->sizeIndex) + " is above 8 (16 MiB)");
  for (size_t i = 0; i < c.faults.size(); ++i) {
    const FaultRule& rule = c.faults[i];
    const std::string path = Indexed("platform.faults", i);
    if (rule.from == 0) Fail(path + ".from", "calls are counted from 1");
    if (rule.to && *rule.to < rule.from) Fail(path + ".to", "lies before from");
  }
  const SpiTiming& t = c.timing.spi;
  if (t.programBytesPerSecond == 0) Fail("platform.timing.programBytesPerSecond", "must not be 0");
  if (t.readBytesPerSecond == 0) Fail("platform.timing.readBytesPerSecond", "must not be 0");
  ValidateBoardIo(c.pci, c.ioPorts);
}

PlatformConfig ParsePlatformJson(const std::string& text, const std::filesystem::path& baseDir) {
  json doc;
  CheckingSax sax(doc);
  const bool parsed = json::sax_parse(text, &sax);
  if (!sax.Error().empty()) throw ConfigError(sax.Error());
  if (!parsed) Fail("platform", "not valid JSON");
  PlatformConfig config;
  ParseRoot(Node(doc, "platform"), config, baseDir);
  ValidatePlatform(config);
  return config;
}

PlatformConfig LoadPlatformFile(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = host::ReadInputFile(path.string(), "the platform file", kMaxPlatformFileSize);
  } catch (const host::FileError& e) {
    Fail("platform", e.what());
  }
  return ParsePlatformJson(std::string(bytes.begin(), bytes.end()), path.parent_path());
}

std::vector<uint8_t> ReadPlatformImage(const std::filesystem::path& file,
                                       const std::string& field) {
  try {
    return host::ReadInputFile(file.string(), "the image file", kMaxFlashSize);
  } catch (const host::FileError& e) {
    Fail(field, e.what());
  }
}

}  // namespace sim::vfw
