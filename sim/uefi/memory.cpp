#include "sim/uefi/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/uefi/testbed.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_WITH_ASAN 1
#endif
#endif

#ifdef SIM_WITH_ASAN
#include <sanitizer/asan_interface.h>
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

constexpr uint64_t kLowArenaFirst = 0x00100000;  // above the legacy BIOS area
constexpr uint64_t kLargeArenaSize = 512ull << 20;
constexpr uint64_t kLargeArenaFirst = 0x10000000;
// AddressSanitizer's shadow of low memory starts here; without it the same
// limit keeps the layout identical in both builds.
constexpr uint64_t kAppLowEnd = 0x7fff8000;
// Memory above 4 GiB: AddressSanitizer's high application memory starts at
// 0x10007fff8000 and its allocator lives at 0x600000000000, so the
// candidates lie between; the same ones serve the build without it.
constexpr uint64_t kHighArenaSize = 512ull << 20;
constexpr uint64_t kHighArenaCandidates[] = {0x200000000000ull, 0x300000000000ull,
                                             0x400000000000ull, 0x500000000000ull};
constexpr uint64_t kNoLimit = UINT64_MAX;
constexpr int kUsedProt = PROT_READ | PROT_WRITE | PROT_EXEC;

void Poison(uint64_t address, uint64_t length) {
#ifdef SIM_WITH_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), length);
#else
  (void)address;
  (void)length;
#endif
}

void Unpoison(uint64_t address, uint64_t length) {
#ifdef SIM_WITH_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), length);
#else
  (void)address;
  (void)length;
#endif
}

// Maps exactly [address, address + size) or nothing.
bool MapFixed(uint64_t address, uint64_t size) {
  void* p = mmap(reinterpret_cast<void*>(address), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (reinterpret_cast<uint64_t>(p) != address) {  // an old kernel took it as a hint
    munmap(p, size);
    return false;
  }
  return true;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

Memory::Memory(TestBed& bed) : bed_(bed) {
  MapArenas();
}

Memory::~Memory() {
  for (const ArenaState& s : states_) {
    // The shadow outlives the mapping: clear what this test bed marked.
    if (s.shadowHigh > s.shadowLow) Unpoison(s.shadowLow, s.shadowHigh - s.shadowLow);
    munmap(reinterpret_cast<void*>(s.arena.base), s.arena.size);
  }
}

void Memory::Mark(ArenaState& a, uint64_t address, uint64_t length, bool poison) {
  if (length == 0) return;
  a.shadowLow = std::min(a.shadowLow, address);
  a.shadowHigh = std::max(a.shadowHigh, address + length);
  if (poison) {
    Poison(address, length);
  } else {
    Unpoison(address, length);
  }
}

void Memory::MapArenas() {
  // Below 16 MiB: the largest range that ends at 16 MiB and is still free.
  for (uint64_t base = kLowArenaFirst; base < kLowLimit - 0x100000; base += 0x100000) {
    if (MapFixed(base, kLowLimit - base)) {
      arenas_.push_back({base, kLowLimit - base});
      break;
    }
  }
  if (arenas_.empty()) Report("memory: no arena could be mapped below 16 MiB");

  bool large = false;
  for (uint64_t size = kLargeArenaSize; size >= (64ull << 20) && !large; size /= 2) {
    for (uint64_t base = kLargeArenaFirst; base + size <= kAppLowEnd; base += 0x10000000) {
      if (MapFixed(base, size)) {
        arenas_.push_back({base, size});
        large = true;
        break;
      }
    }
  }
  if (!large) Report("memory: no arena of 64 MiB or more could be mapped below 2 GiB");

  bool high = false;
  for (uint64_t base : kHighArenaCandidates) {
    if (MapFixed(base, kHighArenaSize)) {
      arenas_.push_back({base, kHighArenaSize});
      high = true;
      break;
    }
  }
  if (!high) Report("memory: no arena could be mapped above 4 GiB");

  for (const Arena& a : arenas_) {
    ArenaState s;
    s.arena = a;
    const uint64_t pages = a.size / kPageSize;
    s.kind.assign(pages, Kind::kFree);
    s.type.assign(pages, EfiConventionalMemory);
    s.freeRuns[0] = pages;
    // Never-used memory is not poisoned (that would fill the shadow of the
    // whole arena); being PROT_NONE, it faults all the same.
    states_.push_back(std::move(s));
  }
}

void Memory::Report(const std::string& what) {
  bed_.ReportError(what);
}

bool Memory::ValidType(EFI_MEMORY_TYPE type) {
  const uint32_t t = static_cast<uint32_t>(type);
  if (t >= 0x70000000u) return true;  // OEM and OS loader types
  return t < EfiMaxMemoryType && t != EfiConventionalMemory;
}

std::optional<Memory::Place> Memory::FindRun(uint64_t pages, uint64_t maxAddress) {
  // The highest arena first: memory above 4 GiB serves whoever sets no
  // limit, as on a machine with that much memory, and memory below 4 GiB
  // (and below 16 MiB) stays for those who ask for it.
  for (size_t i = states_.size(); i-- > 0;) {
    ArenaState& a = states_[i];
    for (const auto& [first, count] : a.freeRuns) {
      if (count < pages + 2) continue;
      const uint64_t start = first + 1;  // leave a free page before ...
      const uint64_t lastByte = a.arena.base + (start + pages) * kPageSize - 1;
      if (lastByte > maxAddress) break;  // runs ascend: none further fits
      return Place{&a, start};           // ... and one after
    }
  }
  return std::nullopt;
}

Memory::ArenaState* Memory::ArenaOf(uint64_t address, uint64_t length) {
  for (ArenaState& a : states_) {
    if (address >= a.arena.base && length <= a.arena.size &&
        address - a.arena.base <= a.arena.size - length)
      return &a;
  }
  return nullptr;
}

const Memory::ArenaState* Memory::ArenaOf(uint64_t address, uint64_t length) const {
  return const_cast<Memory*>(this)->ArenaOf(address, length);
}

void Memory::TakeRun(ArenaState& a, uint64_t first, uint64_t pages, Kind kind, uint32_t type) {
  auto it = a.freeRuns.upper_bound(first);
  --it;  // the caller found the pages free, so a run holds them
  const uint64_t runFirst = it->first, runCount = it->second;
  a.freeRuns.erase(it);
  if (first > runFirst) a.freeRuns[runFirst] = first - runFirst;
  if (first + pages < runFirst + runCount)
    a.freeRuns[first + pages] = runFirst + runCount - (first + pages);
  for (uint64_t p = first; p < first + pages; ++p) {
    a.kind[p] = kind;
    a.type[p] = type;
  }
  const uint64_t address = a.arena.base + first * kPageSize, length = pages * kPageSize;
  mprotect(reinterpret_cast<void*>(address), length, kUsedProt);
  Mark(a, address, length, false);
  std::memset(reinterpret_cast<void*>(address), kind == Kind::kFirmware ? 0 : kFillByte, length);
}

void Memory::ReleaseRun(ArenaState& a, uint64_t first, uint64_t pages) {
  const uint64_t address = a.arena.base + first * kPageSize, length = pages * kPageSize;
  Mark(a, address, length, true);
  mprotect(reinterpret_cast<void*>(address), length, PROT_NONE);
  for (uint64_t p = first; p < first + pages; ++p) {
    a.kind[p] = Kind::kFree;
    a.type[p] = EfiConventionalMemory;
  }
  uint64_t newFirst = first, newCount = pages;
  auto next = a.freeRuns.lower_bound(first);
  if (next != a.freeRuns.end() && next->first == first + pages) {
    newCount += next->second;
    next = a.freeRuns.erase(next);
  }
  if (next != a.freeRuns.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == first) {
      newFirst = prev->first;
      newCount += prev->second;
      a.freeRuns.erase(prev);
    }
  }
  a.freeRuns[newFirst] = newCount;
}

void Memory::FailAllocation(AllocationKind kind, uint64_t nth) {
  switch (kind) {
    case AllocationKind::kPool:
      failPool_ = nth;
      break;
    case AllocationKind::kPages:
      failPages_ = nth;
      break;
    case AllocationKind::kEither:
      failEither_ = nth;
      break;
  }
}

void Memory::ClearAllocationFaults() {
  failPool_ = failPages_ = failEither_ = 0;
}

bool Memory::AllocationFails(AllocationKind kind) {
  const uint64_t nth = kind == AllocationKind::kPool ? ++calls_.pool : ++calls_.pages;
  if (beforeAllocation_) beforeAllocation_(kind, nth);
  const uint64_t either = calls_.pool + calls_.pages;
  const uint64_t armed = kind == AllocationKind::kPool ? failPool_ : failPages_;
  return (armed != 0 && nth == armed) || (failEither_ != 0 && either == failEither_);
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (AllocationFails(AllocationKind::kPool)) return EFI_OUT_OF_RESOURCES;
  if (buffer == nullptr || !ValidType(type)) return EFI_INVALID_PARAMETER;
  if (size > (1ull << 30)) return EFI_OUT_OF_RESOURCES;
  const uint64_t pages = (kPoolGuard + size + kPoolGuard + kPageSize - 1) / kPageSize;
  const std::optional<Place> place = FindRun(pages, kNoLimit);
  if (!place) return EFI_OUT_OF_RESOURCES;
  ArenaState& a = *place->arena;
  TakeRun(a, place->firstPage, pages, Kind::kPool, type);
  const uint64_t runStart = a.arena.base + place->firstPage * kPageSize;
  const uint64_t user = runStart + kPoolGuard;
  const uint64_t runEnd = runStart + pages * kPageSize;
  Mark(a, runStart, kPoolGuard, true);
  Mark(a, user + size, runEnd - (user + size), true);
  pool_[user] = PoolBlock{runStart, pages, size, type};
  freedPool_.erase(user);
  ++stats_.livePoolBlocks;
  stats_.livePoolBytes += size;
  stats_.peakPoolBytes = std::max(stats_.peakPoolBytes, stats_.livePoolBytes);
  ++stats_.poolAllocations;
  if (losePool_ != 0 && calls_.pool == losePool_) lostPool_ = user;
  *buffer = reinterpret_cast<VOID*>(user);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID* buffer) {
  const uint64_t address = reinterpret_cast<uint64_t>(buffer);
  if (lostPool_ != 0 && address == lostPool_) return EFI_SUCCESS;
  auto it = pool_.find(address);
  if (it == pool_.end()) {
    std::string why = "was never handed out by AllocatePool";
    if (buffer == nullptr) {
      why = "is NULL";
    } else if (freedPool_.count(address) != 0) {
      why = "was already freed";
    } else {
      auto after = pool_.upper_bound(address);
      if (after != pool_.begin()) {
        const auto& [start, block] = *std::prev(after);
        if (address < start + block.size)
          why = "points " + std::to_string(address - start) + " bytes into the block at " +
                Hex(start);
      }
    }
    Report("FreePool(" + Hex(address) + "): the buffer " + why);
    return EFI_INVALID_PARAMETER;
  }
  const PoolBlock block = it->second;
  pool_.erase(it);
  ArenaState* a = ArenaOf(block.runStart, block.runPages * kPageSize);
  ReleaseRun(*a, (block.runStart - a->arena.base) / kPageSize, block.runPages);
  freedPool_.insert(address);
  --stats_.livePoolBlocks;
  stats_.livePoolBytes -= block.size;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  if (AllocationFails(AllocationKind::kPages)) return EFI_OUT_OF_RESOURCES;
  if (memory == nullptr || !ValidType(type) || pages == 0) return EFI_INVALID_PARAMETER;
  if (how != AllocateAnyPages && how != AllocateMaxAddress && how != AllocateAddress)
    return EFI_INVALID_PARAMETER;
  if (pages > (1ull << 40) / kPageSize) return EFI_OUT_OF_RESOURCES;

  ArenaState* arena = nullptr;
  uint64_t first = 0;
  if (how == AllocateAddress) {
    const uint64_t address = *memory;
    if (address % kPageSize != 0) return EFI_NOT_FOUND;
    arena = ArenaOf(address, pages * kPageSize);
    if (arena == nullptr) return EFI_NOT_FOUND;
    first = (address - arena->arena.base) / kPageSize;
    for (uint64_t p = first; p < first + pages; ++p) {
      if (arena->kind[p] != Kind::kFree) return EFI_NOT_FOUND;
    }
  } else {
    const uint64_t maxAddress = how == AllocateMaxAddress ? *memory : kNoLimit;
    const std::optional<Place> place = FindRun(pages, maxAddress);
    if (!place) return EFI_OUT_OF_RESOURCES;
    arena = place->arena;
    first = place->firstPage;
  }
  TakeRun(*arena, first, pages, Kind::kPages, type);
  stats_.livePages += pages;
  stats_.peakPages = std::max(stats_.peakPages, stats_.livePages);
  ++stats_.pageAllocations;
  *memory = arena->arena.base + first * kPageSize;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  const std::string call = "FreePages(" + Hex(memory) + ", " + std::to_string(pages) + ")";
  if (memory % kPageSize != 0 || pages == 0 || pages > (1ull << 40) / kPageSize) {
    Report(call + ": not a page-aligned address or an invalid page count");
    return EFI_INVALID_PARAMETER;
  }
  ArenaState* a = ArenaOf(memory, pages * kPageSize);
  const uint64_t first = a ? (memory - a->arena.base) / kPageSize : 0;
  bool allocated = a != nullptr;
  for (uint64_t p = first; allocated && p < first + pages; ++p) {
    allocated = a->kind[p] == Kind::kPages;
  }
  if (!allocated) {
    Report(call + ": the pages were not allocated with AllocatePages");
    return EFI_NOT_FOUND;
  }
  ReleaseRun(*a, first, pages);
  stats_.livePages -= pages;
  return EFI_SUCCESS;
}

void* Memory::AllocateFirmware(size_t bytes, uint64_t maxAddress, EFI_MEMORY_TYPE type) {
  const uint64_t pages = bytes == 0 ? 1 : (bytes + kPageSize - 1) / kPageSize;
  const std::optional<Place> place = FindRun(pages, maxAddress);
  if (!place) return nullptr;
  TakeRun(*place->arena, place->firstPage, pages, Kind::kFirmware, type);
  return reinterpret_cast<void*>(place->arena->arena.base + place->firstPage * kPageSize);
}

std::optional<EFI_MEMORY_TYPE> Memory::PoolType(const void* buffer) const {
  auto it = pool_.find(reinterpret_cast<uint64_t>(buffer));
  if (it == pool_.end()) return std::nullopt;
  return it->second.type;
}

std::optional<size_t> Memory::PoolSize(const void* buffer) const {
  auto it = pool_.find(reinterpret_cast<uint64_t>(buffer));
  if (it == pool_.end()) return std::nullopt;
  return it->second.size;
}

std::optional<EFI_MEMORY_TYPE> Memory::PageType(uint64_t address) const {
  const ArenaState* a = ArenaOf(address, 1);
  if (a == nullptr) return std::nullopt;
  const uint64_t page = (address - a->arena.base) / kPageSize;
  if (a->kind[page] == Kind::kFree) return std::nullopt;
  return static_cast<EFI_MEMORY_TYPE>(a->type[page]);
}

bool Memory::IsAllocated(uint64_t address, uint64_t length) const {
  if (length == 0) length = 1;
  const ArenaState* a = ArenaOf(address, length);
  if (a == nullptr) return false;
  const uint64_t first = (address - a->arena.base) / kPageSize;
  const uint64_t last = (address + length - 1 - a->arena.base) / kPageSize;
  for (uint64_t p = first; p <= last; ++p) {
    if (a->kind[p] == Kind::kFree) return false;
  }
  return true;
}

}  // namespace sim
