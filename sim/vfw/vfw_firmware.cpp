#include "sim/vfw/vfw_firmware.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "build_settings.h"
#include "base/byte_order.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/testbed.h"

#if defined(__SANITIZE_ADDRESS__)
#define VFW_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VFW_WITH_ASAN 1
#endif
#endif

#ifdef VFW_WITH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim::vfw {
namespace {

uint32_t Low32(uint64_t v) {
  return static_cast<uint32_t>(v);
}
uint8_t* Ptr(uint64_t address) {
  return reinterpret_cast<uint8_t*>(address);
}

void SetAh(IoTrapFrame& f, uint8_t v) {
  f.rax = (f.rax & ~uint64_t{0xFF00}) | (uint64_t{v} << 8);
}
void SetCl(IoTrapFrame& f, uint8_t v) {
  f.rcx = (f.rcx & ~uint64_t{0xFF}) | v;
}
void SetCx(IoTrapFrame& f, uint16_t v) {
  f.rcx = (f.rcx & ~uint64_t{0xFFFF}) | v;
}
uint8_t Cl(const IoTrapFrame& f) {
  return static_cast<uint8_t>(f.rcx);
}
uint8_t Ch(const IoTrapFrame& f) {
  return static_cast<uint8_t>(f.rcx >> 8);
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string FunctionName(uint8_t function) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", function);
  return text;
}

uint32_t Sum32(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

bool Implemented(uint8_t function) {
  switch (function) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1E:
    case 0x20:
    case 0x21:
    case 0x41:
    case 0x42:
    case 0x44:
    case 0x45:
    case 0x48:
    case 0x49:
    case 0x4C:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Whether [address, address + length) lies on the calling thread's stack,
// where an image's local records live (in sanitizer builds, also in the
// frames the address sanitizer keeps off the stack).
bool OnCallersStack(uint64_t address, uint64_t length) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  const uint64_t begin = reinterpret_cast<uintptr_t>(base);
  if (known && address >= begin && length <= size && address - begin <= size - length) return true;
#ifdef VFW_WITH_ASAN
  void* fake = __asan_get_current_fake_stack();
  void* frameBegin = nullptr;
  void* frameEnd = nullptr;
  if (fake != nullptr && __asan_addr_is_in_fake_stack(fake, reinterpret_cast<void*>(address),
                                                      &frameBegin, &frameEnd) != nullptr)
    return address + length <= reinterpret_cast<uintptr_t>(frameEnd);
#endif
  return false;
}

// The caller's memory as the firmware may touch it. A buffer named by a
// 32-bit register, and a list entry of 48h and 4Ch, lies below 4 GiB: one
// at or above is recorded (HighAddresses) and refused. A record passed by
// a full 64-bit pointer may lie anywhere: in pool, in pages or on the
// caller's stack.
class Firmware::Guest {
 public:
  Guest(Firmware& firmware, uint8_t function) : firmware_(firmware), function_(function) {}

  // A buffer named by a 32-bit register (EDI, ESI): a register whose upper
  // half is set carries an address at or above 4 GiB, which the firmware
  // would read as another one.
  bool Buffer(uint64_t reg, uint64_t length, const char* what) { return Check(reg, length, what); }
  // A record passed by a full 64-bit pointer (RCX, RSI): the caller's own.
  bool Record(uint64_t reg, uint64_t length, const char* what) {
    if (length != 0 && reg < k4GiB && length <= k4GiB - reg)
      firmware_.highestAddress_ = std::max(firmware_.highestAddress_, reg + length - 1);
    return Reachable(reg, length, what, OnCallersStack(reg, length));
  }
  // A 64-bit address read from a list in memory.
  bool Memory(uint64_t address, uint64_t length, const char* what) {
    return Check(address, length, what);
  }

 private:
  static constexpr uint64_t k4GiB = 0x100000000ull;

  bool Check(uint64_t address, uint64_t length, const char* what) {
    if (length == 0) return true;
    TestBed* bed = firmware_.bed_;
    if (address >= k4GiB || length > k4GiB - address) {
      firmware_.highAddresses_.push_back({function_, what, address, length});
      if (bed != nullptr) {
        bed->ReportError("virtual firmware, function " + FunctionName(function_) + ": " + what +
                         " at " + Hex(address) + " (" + std::to_string(length) +
                         " bytes) does not lie below 4 GiB");
      }
      return false;
    }
    firmware_.highestAddress_ = std::max(firmware_.highestAddress_, address + length - 1);
    return Reachable(address, length, what, false);
  }

  // Memory the test bed handed out, or (onStack) the caller's stack; not
  // poisoned in sanitizer builds.
  bool Reachable(uint64_t address, uint64_t length, const char* what, bool onStack) {
    if (length == 0) return true;
    TestBed* bed = firmware_.bed_;
    bool ok =
        address != 0 && bed != nullptr && (onStack || bed->memory().IsAllocated(address, length));
#ifdef VFW_WITH_ASAN
    // Pool guard zones and freed memory are poisoned.
    ok = ok && __asan_region_is_poisoned(Ptr(address), length) == nullptr;
#endif
    if (!ok && bed != nullptr) {
      bed->ReportError("virtual firmware, function " + FunctionName(function_) + ": " + what +
                       " at " + Hex(address) + " (" + std::to_string(length) +
                       " bytes) is not memory of the test bed");
    }
    return ok;
  }

  Firmware& firmware_;
  uint8_t function_;
};

// Loads the image file and validates, before anything is built from it.
PlatformConfig Firmware::Prepared(PlatformConfig config) {
  FlashConfig& f = config.flash;
  if (f.image.empty() && !f.imagePath.empty())
    f.image = ReadPlatformImage(f.imagePath, "platform.flash.image");
  ValidatePlatform(config);
  return config;
}

Firmware::Firmware(PlatformConfig config)
    : config_(Prepared(std::move(config))),
      flash_(config_.flash.size, EffectiveBlocks(config_.flash), config_.flash.fill) {
  const FlashConfig& f = config_.flash;
  std::vector<uint8_t>& rom = flash_.MutableBytes();
  if (!f.image.empty()) std::copy(f.image.begin(), f.image.end(), rom.begin());
  if (f.descriptor) {
    const std::vector<uint8_t> d = BuildFlashDescriptor(*f.descriptor);
    std::copy(d.begin(), d.end(), rom.begin());
  }
  if (f.descriptorLocked) {
    enforced_ = ParseFlashDescriptor(rom.data(), kDescriptorSize);
    for (const RegionEntry& e : enforced_) {
      if (e.access == 0) writeLocked_.push_back({e.offset, e.size});
      if (e.read == 0) readLocked_.push_back({e.offset, e.size});
    }
  }
  for (uint32_t offset : f.failingBlocks) flash_.SetFailing(flash_.BlockAt(offset), true);
  if (config_.ec) ec_.assign(size_t{0x10000} << config_.ec->sizeIndex, config_.ec->fill);
  for (uint8_t function : config_.unsupported) unsupported_[function] = true;
  faults_ = config_.faults;
  if (f.powerCutAtWrite) flash_.CutPowerAtWrite(*f.powerCutAtWrite);
}

uint64_t Firmware::CallCount(uint8_t function) const {
  auto it = counts_.find(function);
  return it == counts_.end() ? 0 : it->second;
}

void Firmware::ClearCalls() {
  calls_.clear();
  counts_.clear();
  sequence_ = 0;
  ignored_ = 0;
}

void Firmware::SetUnsupported(uint8_t function, bool unsupported) {
  unsupported_[function] = unsupported;
}

bool Firmware::IsSupported(uint8_t function) const {
  auto forced = unsupported_.find(function);
  if (forced != unsupported_.end() && forced->second) return false;
  if (!Implemented(function)) return false;
  switch (function) {
    case 0x20:
    case 0x21:
      return config_.ec.has_value();
    case 0x41:
    case 0x42:
      return config_.pfat.has_value() || config_.extraData.has_value();
    case 0x44:
      return config_.commonFlash.has_value();
    case 0x45:
      return config_.conditionCheck.has_value();
    case 0x48:
      return config_.capsule.has_value();
    case 0x49:
      return config_.factoryRestore.has_value();
    case 0x4C:
      return config_.oemSecureFlash.has_value();
    default:
      return true;
  }
}

TimingEstimate Firmware::Timing() const {
  return Estimate(config_.timing.spi, timedCalls_, flash_.Counters());
}

void Firmware::ResetTiming() {
  timedCalls_ = 0;
  flash_.ResetCounters();
}

void Firmware::OnIo(IoTrapFrame& f) {
  if (WithoutPower()) return;
  if (!f.out || f.port != config_.smi.port) return;
  if ((f.rax & 0xFF) != config_.smi.command || Low32(f.rbx) != kOlmicSignature) {
    ++ignored_;  // not a call of this interface: no register changes
    return;
  }
  const uint8_t function = static_cast<uint8_t>(f.rax >> 8);
  CallRecord rec;
  rec.sequence = ++sequence_;
  rec.function = function;
  rec.callNumber = ++counts_[function];
  rec.rax = f.rax;
  rec.rbx = f.rbx;
  rec.rcx = f.rcx;
  rec.rdx = f.rdx;
  rec.rsi = f.rsi;
  rec.rdi = f.rdi;
  const uint64_t before = Timing().TotalMicroseconds();
  const uint64_t powerLostBefore = flash_.PowerLostAtWrite();

  if (beforeCall_) beforeCall_(rec.sequence, function);
  const CallFault* callFault = CallFaultAt(rec.sequence);
  const FaultRule* fault = nullptr;
  for (const FaultRule& rule : faults_) {
    if (callFault != nullptr) break;
    if (rule.function == function && rec.callNumber >= rule.from &&
        (!rule.to || rec.callNumber <= *rule.to)) {
      fault = &rule;
      break;
    }
  }
  uint8_t status;
  if (callFault != nullptr && callFault->kind == CallFaultKind::kErrorStatus) {
    status = callFault->status;  // and nothing else happens
    rec.injected = true;
  } else if (callFault != nullptr && callFault->kind == CallFaultKind::kNotSupported) {
    status = kStatusNotSupported;
    rec.injected = true;
  } else if (fault != nullptr) {
    status = fault->status;  // and nothing else happens
    rec.injected = true;
  } else if (!IsSupported(function)) {
    status = kStatusNotSupported;
  } else {
    Guest guest(*this, function);
    try {
      if (callFault != nullptr) {
        status = DispatchWithCallFault(*callFault, function, f, guest, rec);
      } else if (!LostWriteAnswer(function, f, guest, status)) {
        status = Dispatch(function, f, guest);
      }
    } catch (const std::exception& e) {
      // Nothing may escape through the signal frame of the trap.
      if (bed_ != nullptr)
        bed_->ReportError("virtual firmware, function " + FunctionName(function) + ": " + e.what());
      status = kStatusInvalidParameter;
    }
  }
  f.rax = (f.rax & ~uint64_t{0xFF}) | status;
  rec.status = status;
  rec.raxOut = f.rax;
  rec.rcxOut = f.rcx;
  calls_.push_back(rec);
  ++timedCalls_;
  if (config_.timing.advanceClock && bed_ != nullptr)
    bed_->clock().AdvanceMicroseconds(Timing().TotalMicroseconds() - before);
  OnPowerLoss(powerLostBefore);
}

bool Firmware::WithoutPower() const {
  return flash_.PowerLost() && powerLossReported_;
}

void Firmware::OnPowerLoss(uint64_t powerLostBefore) {
  const uint64_t at = flash_.PowerLostAtWrite();
  if (at == 0 || at == powerLostBefore) return;
  powerLossReported_ = true;
  if (!GuardPowerLost(at) && bed_ != nullptr)
    bed_->ReportError("virtual firmware: power lost at block write " + std::to_string(at) +
                      " outside a guarded run, so the image goes on; the board answers no "
                      "more calls");
}

void Firmware::LoseWritesOfBlock(uint32_t blockOffset) {
  lostWriteBlock_ = blockOffset;
  lostWriteBytes_.clear();
}

bool Firmware::LostWriteAnswer(uint8_t function, IoTrapFrame& f, Guest& g, uint8_t& status) {
  if (!lostWriteBlock_ || (function != 0x14 && function != 0x15)) return false;
  const uint32_t count = Low32(f.rcx), address = Low32(f.rdi);
  if (!InRom(address, count) || !flash_.IsBlockStart(*lostWriteBlock_)) return false;
  const SpiFlash::Block& block = flash_.Blocks()[flash_.BlockAt(*lostWriteBlock_)];
  if (address - flash_.Base() != block.offset || count != block.size) return false;
  if (function == 0x14 && lostWriteBytes_.empty()) return false;  // nothing lost yet
  if (!g.Buffer(f.rsi, count, function == 0x14 ? "destination buffer" : "source buffer")) {
    status = kStatusBadBuffer;
    return true;
  }
  uint8_t* p = Ptr(Low32(f.rsi));
  if (function == 0x15) {
    lostWriteBytes_.assign(p, p + count);
  } else {
    std::copy(lostWriteBytes_.begin(), lostWriteBytes_.end(), p);
  }
  status = kStatusSuccess;
  return true;
}

void Firmware::ClearFaults() {
  faults_.clear();
  callFaults_.clear();
}

const CallFault* Firmware::CallFaultAt(uint64_t sequence) const {
  for (const CallFault& fault : callFaults_) {
    if (fault.sequence == sequence) return &fault;
  }
  return nullptr;
}

uint8_t Firmware::DispatchWithCallFault(const CallFault& fault, uint8_t function, IoTrapFrame& f,
                                        Guest& g, CallRecord& rec) {
  if (fault.kind == CallFaultKind::kWrongRead && function == 0x14) {
    const uint8_t status = Fn14(f, g);
    const uint32_t count = Low32(f.rcx);
    if ((status == kStatusSuccess || status == kStatusMeLocked) && count != 0) {
      Ptr(Low32(f.rsi))[count - 1] ^= 0xFF;
      rec.wrongData = true;
    }
    return status;
  }
  if (fault.kind == CallFaultKind::kHiddenLostWrite && function == 0x15) {
    const uint32_t count = Low32(f.rcx), address = Low32(f.rdi);
    if (count == 0 || !InRom(address, count)) return Fn15(f, g);
    if (!g.Buffer(f.rsi, count, "source buffer")) return kStatusBadBuffer;
    const uint8_t* src = Ptr(Low32(f.rsi));
    lostWrites_.push_back({address - flash_.Base(), std::vector<uint8_t>(src, src + count)});
    rec.wrongData = true;
    return kStatusSuccess;
  }
  return Dispatch(function, f, g);
}

void Firmware::ShowLostWrites(uint32_t offset, uint8_t* out, uint32_t count) const {
  for (const LostWrite& w : lostWrites_) {
    const uint64_t from = std::max<uint64_t>(offset, w.offset);
    const uint64_t to = std::min<uint64_t>(uint64_t{offset} + count, w.offset + w.data.size());
    if (from < to) std::memcpy(out + (from - offset), w.data.data() + (from - w.offset), to - from);
  }
}

uint8_t Firmware::Dispatch(uint8_t function, IoTrapFrame& f, Guest& g) {
  switch (function) {
    case 0x10:
      return Fn10(f, g);
    case 0x11:
      return Fn11(f, g);
    case 0x12:
      return Fn12(f, g);
    case 0x13:
      return Fn13(f, g);
    case 0x14:
      return Fn14(f, g);
    case 0x15:
      return Fn15(f, g);
    case 0x16:
      return Fn16(f, g);
    case 0x17:
      return Fn17(f, g);
    case 0x19:
      return Fn19(f, g);
    case 0x1A:
      return Fn1A(f);
    case 0x1B:
      return Fn1B(f, g);
    case 0x1C:
      return Fn1C(f);
    case 0x1E:
      return Fn1E(f, g);
    case 0x20:
      return Fn20(f, g);
    case 0x21:
      return Fn21(f);
    case 0x41:
      return Fn41(f, g);
    case 0x42:
      return Fn42(f, g);
    case 0x44:
      return Fn44(f, g);
    case 0x45:
      return Fn45(f, g);
    case 0x48:
      return Fn48(f, g);
    case 0x49:
      return Fn49(f, g);
    case 0x4C:
      return Fn4C(f, g);
    default:
      return kStatusNotSupported;
  }
}

bool Firmware::InRom(uint32_t address, uint32_t length) const {
  return address >= flash_.Base() && uint64_t{address} + length <= 0x100000000ull;
}

bool Firmware::Overlaps(const std::vector<RomRange>& ranges, uint32_t offset, uint32_t length) {
  for (const RomRange& r : ranges) {
    if (offset < uint64_t{r.offset} + r.size && r.offset < uint64_t{offset} + length) return true;
  }
  return false;
}

uint32_t Firmware::EcSize() const {
  return static_cast<uint32_t>(ec_.size());
}

uint32_t Firmware::PfatLimit() const {
  const PfatConfig& p = *config_.pfat;
  if (!p.dataSizeIndex) return p.maxPacketSize;
  return *p.dataSizeIndex <= 8 ? 0x10000u << *p.dataSizeIndex : 0;
}

std::vector<RegionEntry> Firmware::CurrentRegions() const {
  if (config_.regionMap.current) return *config_.regionMap.current;
  return ParseFlashDescriptor(flash_.Bytes().data(), kDescriptorSize);
}

// Interface status: the status fields and the filter block, written from
// EDI (offset 4 of the caller's 128-byte buffer) over 124 bytes.
uint8_t Firmware::Fn10(IoTrapFrame& f, Guest& g) {
  if (!g.Buffer(f.rdi, 124, "status buffer")) return kStatusBadBuffer;
  uint8_t* p = Ptr(Low32(f.rdi));
  std::memcpy(toolInfo_.data(), p, toolInfo_.size());
  const InterfaceConfig& c = config_.interface;
  uint8_t out[124] = {};
  out[0] = c.ac;
  out[1] = c.batteryCharge;
  out[2] = c.bound;
  WriteLe32(out + 3, c.help1);
  WriteLe32(out + 7, c.help2);
  WriteLe16(out + 11, c.vendorId);
  WriteLe32(out + 29, c.structSize);
  out[33] = c.skipCheck;
  if (c.commandFilter) {
    const CommandFilterConfig& filter = *c.commandFilter;
    uint8_t* block = out + (filter.offset - 4);
    std::memcpy(block, "$CMDFILT", 8);
    WriteLe32(block + 8,
              filter.declaredLength.value_or(12 + static_cast<uint32_t>(filter.table.size())));
    std::copy(filter.table.begin(), filter.table.end(), block + 12);
  }
  std::memcpy(p, out, sizeof out);
  SetAh(f, c.permission);
  SetCx(f, static_cast<uint16_t>(c.minorVersion | (c.majorVersion << 8)));
  return kStatusSuccess;
}

// Identity: model name (64 bytes) and version (255 bytes) as UTF-16, the
// policy bits in AH and the extension bits in ECX.
uint8_t Firmware::Fn11(IoTrapFrame& f, Guest& g) {
  if (!g.Buffer(f.rdi, 319, "identity buffer")) return kStatusBadBuffer;
  const IdentityConfig& c = config_.identity;
  uint8_t out[319] = {};
  for (size_t i = 0; i < c.modelName.size(); ++i) WriteLe16(out + 2 * i, c.modelName[i]);
  for (size_t i = 0; i < c.modelVersion.size(); ++i) WriteLe16(out + 64 + 2 * i, c.modelVersion[i]);
  std::memcpy(Ptr(Low32(f.rdi)), out, sizeof out);
  SetAh(f, c.policy);
  f.rcx = c.extension;  // a 32-bit register write clears the upper half
  return kStatusSuccess;
}

// Protection map (9-byte entries, end type FFh) in EDI and private map
// (8-byte entries, end address FFh) in ESI, 1 KiB each.
uint8_t Firmware::Fn12(IoTrapFrame& f, Guest& g) {
  if (!g.Buffer(f.rdi, 1024, "protection map buffer")) return kStatusBadBuffer;
  if (!g.Buffer(f.rsi, 1024, "private map buffer")) return kStatusBadBuffer;
  const uint32_t base = flash_.Base();
  uint8_t protect[1024] = {};
  size_t at = 0;
  for (const ProtectEntry& e : config_.maps.protection) {
    protect[at] = e.type;
    WriteLe32(protect + at + 1, e.where.ToAddress(base));
    WriteLe32(protect + at + 5, e.size);
    at += 9;
  }
  protect[at] = 0xFF;
  uint8_t priv[1024] = {};
  at = 0;
  for (const PrivateEntry& e : config_.maps.privateMap) {
    WriteLe32(priv + at, e.where.ToAddress(base));
    WriteLe32(priv + at + 4, e.size);
    at += 8;
  }
  WriteLe32(priv + at, 0xFF);
  std::memcpy(Ptr(Low32(f.rdi)), protect, sizeof protect);
  std::memcpy(Ptr(Low32(f.rsi)), priv, sizeof priv);
  return kStatusSuccess;
}

// Part information (72 bytes) in EDI, block map in ESI. CL (the core's
// flash device selector) is accepted with any value: there is one part.
uint8_t Firmware::Fn13(IoTrapFrame& f, Guest& g) {
  const FlashConfig& c = config_.flash;
  const std::vector<ReportedMapEntry> map = ReportedBlockMap(c);
  const uint64_t mapBytes = (map.size() + 1) * 4;
  if (!g.Buffer(f.rdi, 72, "part information buffer")) return kStatusBadBuffer;
  if (!g.Buffer(f.rsi, mapBytes, "block map buffer")) return kStatusBadBuffer;
  uint8_t part[72] = {};
  part[0] = ReportedSizeIndex(c);
  std::memcpy(part + 1, c.vendor.data(), std::min<size_t>(c.vendor.size(), 31));
  std::memcpy(part + 32, c.partType.data(), std::min<size_t>(c.partType.size(), 32));
  WriteLe32(part + 64, c.deviceId);
  WriteLe32(part + 68, ReportedSizeSpecified(c));
  std::vector<uint8_t> out(mapBytes, 0);
  for (size_t i = 0; i < map.size(); ++i) {
    WriteLe16(&out[4 * i], map[i].units);
    WriteLe16(&out[4 * i + 2], map[i].count);
  }
  std::memcpy(Ptr(Low32(f.rdi)), part, sizeof part);
  std::memcpy(Ptr(Low32(f.rsi)), out.data(), out.size());
  return kStatusSuccess;
}

namespace {

// Sets to FFh the bytes of the `count` read from ROM offset `offset` into
// `out` that lie in one of the ranges; whether there were any.
bool BlankLockedBytes(const std::vector<RomRange>& ranges, uint32_t offset, uint8_t* out,
                      uint32_t count) {
  bool locked = false;
  for (const RomRange& r : ranges) {
    const uint64_t from = std::max<uint64_t>(offset, r.offset);
    const uint64_t to = std::min<uint64_t>(uint64_t{offset} + count, uint64_t{r.offset} + r.size);
    if (from >= to) continue;
    std::memset(out + (from - offset), 0xFF, to - from);
    locked = true;
  }
  return locked;
}

}  // namespace

// Read ECX bytes of the ROM at physical address EDI into ESI. Bytes of an
// ME-locked range, or of a region the descriptor keeps from the BIOS
// master's reads, read as FFh and the answer is 2Ah.
uint8_t Firmware::Fn14(IoTrapFrame& f, Guest& g) {
  const uint32_t count = Low32(f.rcx), address = Low32(f.rdi);
  if (count == 0) return kStatusSuccess;
  if (!InRom(address, count)) return kStatusInvalidParameter;
  if (!g.Buffer(f.rsi, count, "destination buffer")) return kStatusBadBuffer;
  uint8_t* out = Ptr(Low32(f.rsi));
  const uint32_t offset = address - flash_.Base();
  flash_.Read(offset, out, count);
  if (!lostWrites_.empty()) ShowLostWrites(offset, out, count);
  const bool meLocked = BlankLockedBytes(config_.flash.meLockedRanges, offset, out, count);
  const bool readLocked = BlankLockedBytes(readLocked_, offset, out, count);
  return meLocked || readLocked ? kStatusMeLocked : kStatusSuccess;
}

// Write ECX bytes from ESI to the ROM at physical address EDI: every block
// the range touches is erased and programmed. A range in a region the
// descriptor keeps from the BIOS master's writes is refused with 03h, as
// the chipset refuses the cycles.
uint8_t Firmware::Fn15(IoTrapFrame& f, Guest& g) {
  const uint32_t count = Low32(f.rcx), address = Low32(f.rdi);
  if (count == 0) return kStatusSuccess;
  if (!InRom(address, count)) return kStatusInvalidParameter;
  if (!g.Buffer(f.rsi, count, "source buffer")) return kStatusBadBuffer;
  const uint32_t offset = address - flash_.Base();
  if (Overlaps(config_.flash.meLockedRanges, offset, count)) return kStatusAccessDenied;
  if (Overlaps(writeLocked_, offset, count)) return kStatusAccessDenied;
  if (Overlaps(config_.flash.writeProtectedRanges, offset, count)) return kStatusSkipped;
  const uint8_t* src = Ptr(Low32(f.rsi));
  const std::vector<uint8_t> data(src, src + count);
  flash_.Write(offset, data.data(), count);
  return kStatusSuccess;
}

// Completion: the "$FINISHI" record at RSI, the action in CL (0 none, 1
// shutdown, 2 reboot), clear CMOS in CH. The action is recorded; with
// `completion.takesAction` a shutdown or reboot then ends the run as a
// board's firmware does it, else the call returns in any case.
uint8_t Firmware::Fn16(IoTrapFrame& f, Guest& g) {
  if (!g.Record(f.rsi, 13, "completion record")) return kStatusBadBuffer;
  const uint8_t* p = Ptr(f.rsi);
  if (std::memcmp(p, "$FINISHI", 8) != 0 || ReadLe32(p + 8) != 13) return kStatusInvalidParameter;
  if (Cl(f) > 2 || Ch(f) > 1) return kStatusInvalidParameter;
  completion_ = Completion{Ch(f), Cl(f), p[12]};
  ++completions_;
  // As a board does: the machine goes off or restarts right after the call.
  if (config_.completion.takesAction && (Cl(f) == 1 || Cl(f) == 2) && bed_ != nullptr &&
      bed_->RecordReset(Cl(f) == 1 ? EfiResetShutdown : EfiResetCold, EFI_SUCCESS, true)) {
    if (!sim::GuardFirmwareReset())
      bed_->ReportError("virtual firmware: the completion's " +
                        std::string(Cl(f) == 1 ? "power-off" : "reset") +
                        " came outside a guarded run, so the image goes on");
  }
  return kStatusSuccess;
}

// Region maps: current at EDI + 0, new at EDI + 100h, 10-byte entries
// ending with type FFh; ESI holds the first 4 KiB of the new image.
uint8_t Firmware::Fn17(IoTrapFrame& f, Guest& g) {
  if (Low32(f.rcx) != 0x1000) return kStatusInvalidParameter;
  if (!g.Buffer(f.rdi, 0x1000, "region map buffer")) return kStatusBadBuffer;
  if (!g.Buffer(f.rsi, 0x1000, "new image copy")) return kStatusBadBuffer;
  std::vector<RegionEntry> current;
  if (config_.regionMap.current) {
    current = *config_.regionMap.current;
  } else {
    std::vector<uint8_t> descriptor(kDescriptorSize);
    flash_.Read(0, descriptor.data(), kDescriptorSize);
    current = ParseFlashDescriptor(descriptor.data(), descriptor.size());
  }
  const std::vector<RegionEntry> next = config_.regionMap.next
                                            ? *config_.regionMap.next
                                            : ParseFlashDescriptor(Ptr(Low32(f.rsi)), 0x1000);
  std::vector<uint8_t> out(0x1000, 0);
  auto put = [&](size_t at, const std::vector<RegionEntry>& list) {
    for (const RegionEntry& e : list) {
      out[at] = e.type;
      WriteLe32(&out[at + 1], e.offset);
      WriteLe32(&out[at + 5], e.size);
      out[at + 9] = e.access;
      at += 10;
    }
    out[at] = 0xFF;
  };
  put(0, current);
  put(0x100, next);
  std::memcpy(Ptr(Low32(f.rdi)), out.data(), out.size());
  return kStatusSuccess;
}

// Hook before the confirmation prompt: a 100-byte request at EDI, CL = 1.
uint8_t Firmware::Fn19(IoTrapFrame& f, Guest& g) {
  if (Cl(f) != 1) return kStatusInvalidParameter;
  if (!g.Buffer(f.rdi, 100, "request")) return kStatusBadBuffer;
  const uint8_t* p = Ptr(Low32(f.rdi));
  hooks_.push_back({0x19, Cl(f), Ch(f), std::vector<uint8_t>(p, p + 100)});
  return kStatusSuccess;
}

// OEM hook around the flash: CL phase 1 (before, CH 0) or 2 (after, CH 1
// success or 2 failure).
uint8_t Firmware::Fn1A(IoTrapFrame& f) {
  const uint8_t phase = Cl(f), result = Ch(f);
  if (!((phase == 1 && result == 0) || (phase == 2 && (result == 1 || result == 2))))
    return kStatusInvalidParameter;
  hooks_.push_back({0x1A, phase, result, {}});
  return kStatusSuccess;
}

// One unit of the image handed over before flashing: ECX bytes at ESI for
// ROM address EDI, or for EC offset EDI when EDI lies below the ROM window.
// Units for write-protected ranges are not needed: 28h.
uint8_t Firmware::Fn1B(IoTrapFrame& f, Guest& g) {
  const uint32_t count = Low32(f.rcx), target = Low32(f.rdi);
  if (count == 0 || count > 0x10000) return kStatusInvalidParameter;
  const bool ec = target < flash_.Base();
  if (ec ? (!config_.ec || uint64_t{target} + count > EcSize()) : !InRom(target, count))
    return kStatusInvalidParameter;
  if (!g.Buffer(f.rsi, count, "unit data")) return kStatusBadBuffer;
  const uint8_t* p = Ptr(Low32(f.rsi));
  const uint8_t status =
      !ec && Overlaps(config_.flash.writeProtectedRanges, target - flash_.Base(), count)
          ? kStatusUnitNotNeeded
          : kStatusSuccess;
  units_.push_back({target, ec, std::vector<uint8_t>(p, p + count), status});
  return status;
}

uint8_t Firmware::Fn1C(IoTrapFrame& f) {
  SetCl(f, config_.identity.antiTheft);
  return kStatusSuccess;
}

// Internal BIOS map at EDI: 13-byte entries ending with type FFh.
uint8_t Firmware::Fn1E(IoTrapFrame& f, Guest& g) {
  if (!g.Buffer(f.rdi, 0x1000, "BIOS map buffer")) return kStatusBadBuffer;
  std::vector<uint8_t> out(0x1000, 0);
  size_t at = 0;
  for (const BiosMapEntry& e : config_.maps.bios) {
    out[at] = e.type;
    WriteLe32(&out[at + 1], e.where.ToAddress(flash_.Base()));
    WriteLe32(&out[at + 5], e.size);
    WriteLe32(&out[at + 9], e.attribute);
    at += 13;
  }
  out[at] = 0xFF;
  std::memcpy(Ptr(Low32(f.rdi)), out.data(), out.size());
  return kStatusSuccess;
}

// EC block: EDI bytes at ESI go to EC offset CH x EDI; CL 00h marks the last
// call of an update, EFh any other. Bytes beyond the EC part are dropped; a
// block entirely beyond it is accepted only as the closing call.
uint8_t Firmware::Fn20(IoTrapFrame& f, Guest& g) {
  const uint32_t length = Low32(f.rdi);
  const uint8_t control = Cl(f), block = Ch(f);
  if (control != 0x00 && control != 0xEF) return kStatusInvalidParameter;
  if (length == 0 || length > 0x1000000) return kStatusInvalidParameter;
  if (!g.Buffer(f.rsi, length, "EC block")) return kStatusBadBuffer;
  const uint64_t offset = uint64_t{block} * length;
  if (offset >= EcSize()) {
    if (control != 0x00) return kStatusInvalidParameter;
  } else {
    const uint64_t n = std::min<uint64_t>(length, EcSize() - offset);
    std::memcpy(ec_.data() + offset, Ptr(Low32(f.rsi)), n);
  }
  const uint8_t* data = Ptr(Low32(f.rsi));
  ecWrites_.push_back({block, length, control, std::vector<uint8_t>(data, data + length)});
  if (control == 0x00) ++ecUpdates_;
  return kStatusSuccess;
}

// EC part information: CH holds the index of the image size, CL must be 0;
// the answer in CL is the part's size index.
uint8_t Firmware::Fn21(IoTrapFrame& f) {
  if (Cl(f) != 0) return kStatusInvalidParameter;
  SetCl(f, config_.ec->sizeIndex);
  return kStatusSuccess;
}

// Extra-data and PFAT status block (52 bytes at RCX): "$EDI", length 14,
// type, parameter, data size. Type 58h prepares a PFAT packet, 5Ah asks for
// the result of the last one, 4 to 0Ch prepare an extra-data block.
uint8_t Firmware::Fn41(IoTrapFrame& f, Guest& g) {
  if (!g.Record(f.rcx, 52, "parameter block")) return kStatusBadBuffer;
  uint8_t* p = Ptr(f.rcx);
  if (std::memcmp(p, "$EDI", 4) != 0 || ReadLe32(p + 4) != 14) return kStatusInvalidParameter;
  const uint8_t type = p[8];
  const uint32_t dataSize = ReadLe32(p + 10);
  auto answer = [&](uint8_t sizeIndex, uint32_t physical, uint16_t bits, uint64_t error) {
    std::memset(p + 4, 0, 48);
    WriteLe32(p + 4, 24);
    p[8] = 0xFF;  // no block size code
    p[9] = sizeIndex;
    WriteLe32(p + 10, physical);
    WriteLe16(p + 14, bits);
    WriteLe64(p + 16, error);
  };
  constexpr uint16_t kTypeNotSupported = 0x8000;
  constexpr uint16_t kErrorCodeValid = 0x2000;
  if (type == 0x58 || type == 0x5A) {
    if (!config_.pfat) {
      answer(0xFF, 0, kTypeNotSupported, 0);
      return kStatusNotSupported;
    }
    const PfatConfig& c = *config_.pfat;
    const uint8_t index = c.dataSizeIndex.value_or(0xFF);
    const uint32_t physical = c.dataSizeIndex ? 0 : c.maxPacketSize;
    if (type == 0x58) {
      armed_ = Armed::kPfat;
      armedSize_ = dataSize;
      pfatError_ = kPfatNoPacket;
      answer(index, physical, 0, 0);
    } else {
      answer(index, physical, kErrorCodeValid, pfatError_);
    }
    return kStatusSuccess;
  }
  if (type >= 0x04 && type <= 0x0C) {
    if (!config_.extraData) {
      answer(0xFF, 0, kTypeNotSupported, 0);
      return kStatusNotSupported;
    }
    if (dataSize == 0 || dataSize > config_.extraData->maxSize) return kStatusInvalidParameter;
    armed_ = Armed::kExtraData;
    armedType_ = type;
    armedParameter_ = p[9];
    armedSize_ = dataSize;
    answer(0xFF, config_.extraData->maxSize, 0, 0);
    return kStatusSuccess;
  }
  answer(0xFF, 0, kTypeNotSupported, 0);
  return kStatusNotSupported;
}

// The packet that the last 41h prepared: EDI bytes at ESI, flag in CL (EFh:
// more follow), index in CH. A PFAT packet is header + data + certificate;
// its certificate record starts with the 32-bit byte sum of header and data
// (this platform's stand-in for a signature), and its data goes to the ROM
// at the PFAT base + index x block size.
uint8_t Firmware::Fn42(IoTrapFrame& f, Guest& g) {
  const uint32_t size = Low32(f.rdi);
  const Armed kind = armed_;
  armed_ = Armed::kNone;  // one packet per request
  if (kind == Armed::kNone || size != armedSize_) return kStatusInvalidParameter;
  if (!g.Buffer(f.rsi, size, "packet")) return kStatusBadBuffer;
  const uint8_t* packet = Ptr(Low32(f.rsi));
  if (kind == Armed::kExtraData) {
    extraData_.push_back(
        {armedType_, armedParameter_, Cl(f), Ch(f), std::vector<uint8_t>(packet, packet + size)});
    return kStatusSuccess;
  }
  const PfatConfig& c = *config_.pfat;
  if (uint64_t{c.headerSize} + c.blockSize + c.certificateSize != size || size > PfatLimit())
    return kStatusInvalidParameter;
  const uint8_t* data = packet + c.headerSize;
  const uint8_t* certificate = data + c.blockSize;
  uint64_t base = 0;
  if (c.baseOffset) {
    base = *c.baseOffset;
  } else {
    for (const RegionEntry& r : CurrentRegions()) {
      if (r.type == 1) {
        base = r.offset;
        break;
      }
    }
  }
  const uint64_t offset = base + uint64_t{Ch(f)} * c.blockSize;
  PfatWrite w{Ch(f), Cl(f), static_cast<uint32_t>(offset), kPfatOk};
  if (c.verifyCertificate && ReadLe32(certificate) != Sum32(packet, c.headerSize + c.blockSize)) {
    w.errorCode = kPfatBadSignature;
  } else if (offset + c.blockSize > flash_.Size()) {
    w.errorCode = kPfatOutOfRange;
  } else {
    flash_.Write(static_cast<uint32_t>(offset), data, c.blockSize);
  }
  pfatError_ = w.errorCode;
  pfatWrites_.push_back(w);
  if (w.flag != 0xEF && w.errorCode == kPfatOk) ++pfatCommits_;
  return kStatusSuccess;
}

// Common-flash decision: the item list at ESI (tag, value, FFh for tags 1
// to 7), the switch words at EDI (each ending in 00h, the list in FFh); the
// answer (status, message number, action) goes to EDI.
uint8_t Firmware::Fn44(IoTrapFrame& f, Guest& g) {
  if (!g.Buffer(f.rsi, 0x400, "item list")) return kStatusBadBuffer;
  if (!g.Buffer(f.rdi, 0xC00, "switch data")) return kStatusBadBuffer;
  CommonFlashRequest r;
  const uint8_t* items = Ptr(Low32(f.rsi));
  size_t at = 0;
  while (r.wellFormed && at < 0x400 && items[at] != 0) {
    const uint8_t tag = items[at++];
    if (tag >= 1 && tag <= 3) {
      if (at + 2 > 0x400 || items[at + 1] != 0xFF) {
        r.wellFormed = false;
        break;
      }
      (tag == 1 ? r.acPresent : tag == 2 ? r.batteryPresent : r.batteryLevel) = items[at];
      at += 2;
    } else if (tag >= 4 && tag <= 7) {
      const size_t limit = tag <= 5 ? 100 : 300;
      std::string text;
      while (at < 0x400 && items[at] != 0xFF && text.size() < limit)
        text.push_back(static_cast<char>(items[at++]));
      if (at >= 0x400 || items[at] != 0xFF) {
        r.wellFormed = false;
        break;
      }
      ++at;
      (tag == 4   ? r.currentVersion
       : tag == 5 ? r.newVersion
       : tag == 6 ? r.currentModel
                  : r.newModel) = text;
    } else {
      r.wellFormed = false;
    }
  }
  uint8_t* data = Ptr(Low32(f.rdi));
  std::string word;
  at = 0;
  while (at < 0xC00 && data[at] != 0xFF) {
    if (data[at] == 0) {
      r.switchWords.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[at]));
    }
    ++at;
  }
  if (at >= 0xC00 || !word.empty()) r.wellFormed = false;
  commonFlash_.push_back(r);
  const CommonFlashConfig& c = *config_.commonFlash;
  WriteLe16(data, c.status);
  WriteLe16(data + 2, c.messageNumber);
  WriteLe16(data + 4, c.action);
  return kStatusSuccess;
}

// Condition check: the 128-byte "$CHKCNDI" record at RCX becomes
// "$CHKCNDO" with the verdict in byte 12.
uint8_t Firmware::Fn45(IoTrapFrame& f, Guest& g) {
  if (!g.Record(f.rcx, 128, "condition record")) return kStatusBadBuffer;
  uint8_t* p = Ptr(f.rcx);
  const uint16_t dataLength = ReadLe16(p + 14);
  if (std::memcmp(p, "$CHKCNDI", 8) != 0 || p[13] > 3 || dataLength > 112 ||
      ReadLe32(p + 8) != dataLength + 16u)
    return kStatusInvalidParameter;
  conditions_.push_back({p[12], p[13], std::vector<uint8_t>(p + 16, p + 16 + dataLength)});
  std::memcpy(p, "$CHKCNDO", 8);
  WriteLe32(p + 8, 16);
  p[12] = config_.conditionCheck->result;
  return kStatusSuccess;
}

uint8_t Firmware::ReadImageList(IoTrapFrame& f, Guest& g, ImageHandOver& out) {
  out.imageSize = Low32(f.rcx);
  if (!g.Buffer(f.rsi, 8, "descriptor list")) return kStatusBadBuffer;
  const uint8_t* list = Ptr(Low32(f.rsi));
  const uint32_t count = ReadLe32(list);
  if (count > 255) return kStatusInvalidParameter;  // one page
  if (!g.Buffer(f.rsi, 8 + 16 * uint64_t{count}, "descriptor list")) return kStatusBadBuffer;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t length = ReadLe64(list + 8 + 16 * i), address = ReadLe64(list + 16 + 16 * i);
    if (length > out.imageSize) return kStatusInvalidParameter;
    total += length;
    out.pieces.emplace_back(length, address);
  }
  if (total != out.imageSize) return kStatusInvalidParameter;
  for (const auto& [length, address] : out.pieces) {
    if (!g.Memory(address, length, "image piece")) return kStatusBadBuffer;
  }
  out.image.reserve(out.imageSize);
  for (const auto& [length, address] : out.pieces)
    out.image.insert(out.image.end(), Ptr(address), Ptr(address) + length);
  return kStatusSuccess;
}

// Secure capsule flash: a descriptor list at ESI for an image of ECX bytes;
// the action code in CL. An empty image asks only whether 48h exists.
uint8_t Firmware::Fn48(IoTrapFrame& f, Guest& g) {
  ImageHandOver h;
  h.function = 0x48;
  const uint8_t listStatus = ReadImageList(f, g, h);
  if (listStatus != kStatusSuccess) return listStatus;
  const CapsuleConfig& c = *config_.capsule;
  uint8_t status = kStatusSuccess;
  uint8_t action = 3;  // do nothing
  if (h.imageSize != 0) {
    status = c.status;
    action = c.action;
    if (status == kStatusSuccess && c.writeToRom) {
      if (h.imageSize != flash_.Size()) {
        status = kStatusInvalidParameter;
      } else {
        flash_.Write(0, h.image.data(), h.imageSize);
      }
    }
  }
  SetCl(f, action);
  h.status = status;
  handOvers_.push_back(std::move(h));
  return status;
}

// Factory copy restore: the 16-byte "$RDI" record at RCX; the answer word
// at offset 14 has bit 15 set for a request the firmware does not know.
uint8_t Firmware::Fn49(IoTrapFrame& f, Guest& g) {
  if (!g.Record(f.rcx, 16, "restore record")) return kStatusBadBuffer;
  uint8_t* p = Ptr(f.rcx);
  if (std::memcmp(p, "$RDI", 4) != 0 || ReadLe32(p + 4) != 16) return kStatusInvalidParameter;
  const bool known = p[8] == 0x04 && p[9] == 0xFE;
  const uint16_t answer = known ? config_.factoryRestore->answer : 0x8000;
  WriteLe16(p + 14, answer);
  if ((answer & 0x8000) == 0) ++restores_;
  return kStatusSuccess;
}

// OEM secure flash: a descriptor list at ESI for ECX bytes, EDI 1 to
// validate only or 0 to flash. AH: bit 0 signature valid, bit 1 continue on
// failure, bit 2 flash done; CL the action code; CH 0.
uint8_t Firmware::Fn4C(IoTrapFrame& f, Guest& g) {
  const uint32_t mode = Low32(f.rdi);
  if (mode > 1) return kStatusInvalidParameter;
  ImageHandOver h;
  h.function = 0x4C;
  h.mode = mode;
  const uint8_t listStatus = ReadImageList(f, g, h);
  if (listStatus != kStatusSuccess) return listStatus;
  const OemSecureFlashConfig& c = *config_.oemSecureFlash;
  uint8_t status = c.status;
  uint8_t flags = 0;
  if (h.imageSize != 0) {
    flags = static_cast<uint8_t>((c.signatureValid ? 1 : 0) | (c.continueOnFail ? 2 : 0));
    if (mode == 0 && status == kStatusSuccess && c.signatureValid && c.flashDone) {
      bool done = true;
      if (c.writeToRom) {
        if (h.imageSize != flash_.Size()) {
          status = kStatusInvalidParameter;
          done = false;
        } else {
          flash_.Write(0, h.image.data(), h.imageSize);
        }
      }
      if (done) flags |= 4;
    }
  }
  SetAh(f, flags);
  SetCx(f, c.action);
  h.status = status;
  handOvers_.push_back(std::move(h));
  return status;
}

}  // namespace sim::vfw
