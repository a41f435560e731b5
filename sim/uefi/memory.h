// The test bed's memory, laid out as on a machine with more than 4 GiB:
// pool, and pages allocated without a limit (AllocateAnyPages), come from an
// arena above 4 GiB; pages below a maximum address (AllocateMaxAddress) come
// from the arenas below it, which other requests reach only when the memory
// above 4 GiB has run out (AllocateAddress takes the pages at the address
// given, in any arena). One of those lies
// below 16 MiB, a larger one
// elsewhere below 2 GiB: with AddressSanitizer the application's low memory
// ends at 0x7fff8000, so "below 4 GiB" is below 2 GiB in every build. Code
// that hands a pool address to a 32-bit register shows here as it would on
// such a machine.
//
// Faults are made visible: a pool block has guard zones before and after it
// that AddressSanitizer knows as poisoned; free memory is not accessible at
// all (PROT_NONE), so that also uninstrumented image code that touches it
// faults, and memory that was freed is poisoned as well; allocations are not
// adjacent (a free page lies between two, except for AllocateAddress); fresh
// pool and pages are filled with kFillByte, not zeros. A FreePool or
// FreePages of memory that was not handed out is reported through
// TestBed::ReportError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

struct MemoryStats {
  size_t livePoolBlocks = 0;
  size_t livePoolBytes = 0;
  size_t livePages = 0;        // pages from AllocatePages (images included)
  size_t poolAllocations = 0;  // successful AllocatePool calls so far
  size_t pageAllocations = 0;  // successful AllocatePages calls so far
  size_t peakPoolBytes = 0;    // the most livePoolBytes ever reached
  size_t peakPages = 0;        // the most livePages ever reached
};

// Allocation faults: the Nth AllocatePool or AllocatePages call (counted
// per kind from the last ResetAllocationCalls, whatever the call's
// outcome), or the Nth of either, answers EFI_OUT_OF_RESOURCES and does
// nothing else.
enum class AllocationKind : uint8_t { kPool, kPages, kEither };

struct AllocationCalls {
  uint64_t pool = 0;   // AllocatePool calls
  uint64_t pages = 0;  // AllocatePages calls (LoadImage's included)
};

class Memory {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr uint64_t kLowLimit = 0x01000000;  // 16 MiB
  static constexpr uint64_t kPoolGuard = 64;         // bytes before each pool block
  static constexpr uint8_t kFillByte = 0xAF;         // content of fresh memory

  struct Arena {
    uint64_t base = 0;
    uint64_t size = 0;
  };

  explicit Memory(TestBed& bed);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The boot services, with their UEFI statuses.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

  // Memory of the test bed's own firmware (ACPI tables and the like): below
  // maxAddress, zero-filled, not counted in the statistics, released with
  // the test bed. nullptr when nothing fits.
  void* AllocateFirmware(size_t bytes, uint64_t maxAddress, EFI_MEMORY_TYPE type);

  // Fails the nth (1-based) allocation call of `kind`; 0 clears that fault.
  void FailAllocation(AllocationKind kind, uint64_t nth);
  void ClearAllocationFaults();
  // A planted leak for the checkers' own tests: the block of the nth
  // (1-based, counted as FailAllocation counts) AllocatePool call is never
  // freed; its FreePool answers EFI_SUCCESS and does nothing. 0 clears it.
  void LoseFreeOfPool(uint64_t nth) {
    losePool_ = nth;
    lostPool_ = 0;
  }
  AllocationCalls Calls() const { return calls_; }
  // Counts anew from 0 (a fault armed stays armed, counted anew).
  void ResetAllocationCalls() { calls_ = {}; }
  // Called for every allocation call once it is counted and before an armed
  // fault is checked, with its kind (kPool or kPages) and number: a sweep
  // arms a fault there.
  using BeforeAllocationHook = std::function<void(AllocationKind kind, uint64_t nth)>;
  void SetBeforeAllocationHook(BeforeAllocationHook hook) { beforeAllocation_ = std::move(hook); }

  MemoryStats Stats() const { return stats_; }
  size_t LivePoolBlocks() const { return stats_.livePoolBlocks; }
  size_t LivePages() const { return stats_.livePages; }

  // What the pool knows of a live block (the start AllocatePool returned).
  std::optional<EFI_MEMORY_TYPE> PoolType(const void* buffer) const;
  std::optional<size_t> PoolSize(const void* buffer) const;
  // The memory type of an allocated page (pool, pages or firmware).
  std::optional<EFI_MEMORY_TYPE> PageType(uint64_t address) const;
  // True when every page of [address, address + length) is allocated (pool,
  // pages or firmware).
  bool IsAllocated(uint64_t address, uint64_t length) const;

  const std::vector<Arena>& Arenas() const { return arenas_; }

 private:
  enum class Kind : uint8_t { kFree, kPool, kPages, kFirmware };
  struct ArenaState {
    Arena arena;
    std::vector<Kind> kind;                 // per page
    std::vector<uint32_t> type;             // per page, EFI_MEMORY_TYPE
    std::map<uint64_t, uint64_t> freeRuns;  // first page -> page count
    uint64_t shadowLow = UINT64_MAX;        // range whose poisoning changed
    uint64_t shadowHigh = 0;
  };
  struct PoolBlock {
    uint64_t runStart;  // address of the first page of the block's run
    uint64_t runPages;
    size_t size;
    EFI_MEMORY_TYPE type;
  };
  struct Place {
    ArenaState* arena;
    uint64_t firstPage;  // index within the arena
  };

  static bool ValidType(EFI_MEMORY_TYPE type);
  void MapArenas();
  // A run of `pages` with a free page on either side, ending at or below
  // maxAddress; arenas are tried in order of preference (large first).
  std::optional<Place> FindRun(uint64_t pages, uint64_t maxAddress);
  ArenaState* ArenaOf(uint64_t address, uint64_t length);
  const ArenaState* ArenaOf(uint64_t address, uint64_t length) const;
  void TakeRun(ArenaState& a, uint64_t first, uint64_t pages, Kind kind, uint32_t type);
  void ReleaseRun(ArenaState& a, uint64_t first, uint64_t pages);
  // Poisons (or unpoisons) for the sanitizer and remembers the range.
  void Mark(ArenaState& a, uint64_t address, uint64_t length, bool poison);
  void Report(const std::string& what);
  // Counts the call; true when an armed fault fails it.
  bool AllocationFails(AllocationKind kind);

  TestBed& bed_;
  std::vector<Arena> arenas_;
  std::vector<ArenaState> states_;      // same order as arenas_
  std::map<uint64_t, PoolBlock> pool_;  // by the address handed out
  std::set<uint64_t> freedPool_;        // addresses once handed out, now free
  MemoryStats stats_;
  AllocationCalls calls_;
  uint64_t failPool_ = 0, failPages_ = 0, failEither_ = 0;  // 0: none
  uint64_t losePool_ = 0;                                   // 0: none
  uint64_t lostPool_ = 0;  // the address of that block once handed out
  BeforeAllocationHook beforeAllocation_;
};

}  // namespace sim
