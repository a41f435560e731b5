// The platform tables of the test bed: ACPI RSDP (2.0 and 1.0), RSDT, XSDT
// and FADT in firmware memory below 4 GiB, registered in the system
// table's configuration table; and the legacy BIOS area, 8 KiB mapped at
// physical address 0xE0000 and zero-filled for each test bed, where tests
// and the virtual firmware place the bytes the firmware would advertise.
//
// The tables are built valid (signatures, lengths, checksums). Tests that
// need broken or unusual tables edit the bytes through the accessors and
// call FixChecksum when they want the checksum to stay right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

class PlatformTables {
 public:
  static constexpr uint64_t kLegacyBase = 0xE0000;
  static constexpr size_t kLegacySize = 0x2000;
  static constexpr uint32_t kDefaultSmiCommandPort = 0xB2;
  static constexpr size_t kSdtHeaderSize = 36;
  static constexpr size_t kFadtLength = 244;
  static constexpr size_t kFadtSmiCmdOffset = 48;
  // Room of the RSDT and XSDT (one page each).
  static constexpr size_t kMaxRsdtEntries = (4096 - kSdtHeaderSize) / 4;
  static constexpr size_t kMaxXsdtEntries = (4096 - kSdtHeaderSize) / 8;

  explicit PlatformTables(TestBed& bed);
  ~PlatformTables();
  PlatformTables(const PlatformTables&) = delete;
  PlatformTables& operator=(const PlatformTables&) = delete;

  // Points the system table at the configuration table (ACPI 1.0 entry
  // first, then ACPI 2.0) and keeps it current on every change.
  void Publish(EFI_SYSTEM_TABLE* systemTable);
  // The boot service: adds, replaces or (table NULL) removes an entry.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);

  // The legacy BIOS area at kLegacyBase; nullptr when it could not be mapped
  // (reported through TestBed::ReportError).
  uint8_t* LegacyArea() const { return legacy_; }
  // Copies bytes into the area; false (and nothing written) when the range
  // does not lie within it.
  bool PlaceInLegacyArea(size_t offset, const void* bytes, size_t length);

  uint8_t* Rsdp() const { return rsdp20_; }    // revision 2, 36 bytes, RSDT and XSDT
  uint8_t* Rsdp10() const { return rsdp10_; }  // revision 0, 20 bytes, RSDT only
  uint8_t* Rsdt() const { return rsdt_; }
  uint8_t* Xsdt() const { return xsdt_; }
  uint8_t* Fadt() const { return fadt_; }

  // FADT SMI_CMD (all 32 bits of the field), checksum kept right.
  void SetSmiCommandPort(uint32_t smiCmd);
  uint32_t SmiCommandPort() const;
  // Replaces the RSDT's 32-bit entries (Length and checksum follow); false
  // when there are more than kMaxRsdtEntries. The XSDT is left alone.
  bool SetRsdtEntries(const std::vector<uint32_t>& entries);
  // A zero-filled table of `length` bytes below 4 GiB with the signature,
  // length and revision 1 in its header and a right checksum; nullptr when
  // no memory is left or length is shorter than the header.
  uint8_t* AddTable(const char (&signature)[5], uint32_t length);

  // Sets the checksum byte (offset 9) of a table with a standard header so
  // that its Length bytes sum to 0.
  static void FixChecksum(uint8_t* table);
  static uint8_t Sum(const uint8_t* bytes, size_t length);

 private:
  void Build();
  void Republish();

  TestBed& bed_;
  uint8_t* legacy_ = nullptr;
  uint8_t* rsdp20_ = nullptr;
  uint8_t* rsdp10_ = nullptr;
  uint8_t* rsdt_ = nullptr;
  uint8_t* xsdt_ = nullptr;
  uint8_t* fadt_ = nullptr;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  EFI_SYSTEM_TABLE* systemTable_ = nullptr;
};

}  // namespace sim
