#include "sim/uefi/platform_tables.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

constexpr uint64_t kBelow4G = 0xFFFFFFFFull;

uint32_t Low32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uint64_t>(p));
}

// A standard table header: signature, length, revision, OEM fields.
void Header(uint8_t* t, const char* signature, uint32_t length, uint8_t revision) {
  std::memcpy(t, signature, 4);
  WriteLe32(t + 4, length);
  t[8] = revision;
  std::memcpy(t + 10, "FLASHT", 6);
  std::memcpy(t + 16, "TESTBED ", 8);
  WriteLe32(t + 24, 1);            // OEM revision
  std::memcpy(t + 28, "SIMB", 4);  // creator
  WriteLe32(t + 32, 1);            // creator revision
}

}  // namespace

PlatformTables::PlatformTables(TestBed& bed) : bed_(bed) {
  void* p = mmap(reinterpret_cast<void*>(kLegacyBase), kLegacySize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != kLegacyBase) {
    const int err = errno;
    if (p != MAP_FAILED) munmap(p, kLegacySize);
    bed_.ReportError("legacy BIOS area: 8 KiB could not be mapped at physical 0xE0000 (" +
                     std::string(p == MAP_FAILED ? std::strerror(err) : "placed elsewhere") + ")");
  } else {
    legacy_ = static_cast<uint8_t*>(p);
  }
  Build();
}

PlatformTables::~PlatformTables() {
  if (legacy_ != nullptr) munmap(legacy_, kLegacySize);
  if (systemTable_ != nullptr) {
    systemTable_->ConfigurationTable = nullptr;
    systemTable_->NumberOfTableEntries = 0;
  }
}

void PlatformTables::Build() {
  Memory& memory = bed_.memory();
  auto* page =
      static_cast<uint8_t*>(memory.AllocateFirmware(4 * 4096, kBelow4G, EfiACPIReclaimMemory));
  if (page == nullptr) {
    bed_.ReportError("platform tables: no firmware memory below 4 GiB for the ACPI tables");
    return;
  }
  rsdp20_ = page;
  rsdp10_ = page + 64;
  rsdt_ = page + 4096;
  xsdt_ = page + 2 * 4096;
  fadt_ = page + 3 * 4096;

  Header(fadt_, "FACP", kFadtLength, 4);
  fadt_[52] = 0xA0;  // ACPI_ENABLE
  fadt_[53] = 0xA1;  // ACPI_DISABLE
  WriteLe32(fadt_ + kFadtSmiCmdOffset, kDefaultSmiCommandPort);
  FixChecksum(fadt_);

  Header(rsdt_, "RSDT", kSdtHeaderSize + 4, 1);
  WriteLe32(rsdt_ + kSdtHeaderSize, Low32(fadt_));
  FixChecksum(rsdt_);

  Header(xsdt_, "XSDT", kSdtHeaderSize + 8, 1);
  WriteLe64(xsdt_ + kSdtHeaderSize, reinterpret_cast<uint64_t>(fadt_));
  FixChecksum(xsdt_);

  // ACPI 2.0 RSDP: checksum over the first 20 bytes, extended checksum over
  // all 36.
  std::memcpy(rsdp20_, "RSD PTR ", 8);
  std::memcpy(rsdp20_ + 9, "FLASHT", 6);
  rsdp20_[15] = 2;
  WriteLe32(rsdp20_ + 16, Low32(rsdt_));
  WriteLe32(rsdp20_ + 20, 36);
  WriteLe64(rsdp20_ + 24, reinterpret_cast<uint64_t>(xsdt_));
  rsdp20_[8] = static_cast<uint8_t>(-Sum(rsdp20_, 20));
  rsdp20_[32] = static_cast<uint8_t>(-Sum(rsdp20_, 36));

  std::memcpy(rsdp10_, "RSD PTR ", 8);
  std::memcpy(rsdp10_ + 9, "FLASHT", 6);
  rsdp10_[15] = 0;
  WriteLe32(rsdp10_ + 16, Low32(rsdt_));
  rsdp10_[8] = static_cast<uint8_t>(-Sum(rsdp10_, 20));

  config_.push_back(EFI_CONFIGURATION_TABLE{ACPI_TABLE_GUID, rsdp10_});
  config_.push_back(EFI_CONFIGURATION_TABLE{ACPI_20_TABLE_GUID, rsdp20_});
}

void PlatformTables::Publish(EFI_SYSTEM_TABLE* systemTable) {
  systemTable_ = systemTable;
  Republish();
}

void PlatformTables::Republish() {
  if (systemTable_ == nullptr) return;
  systemTable_->NumberOfTableEntries = config_.size();
  systemTable_->ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

EFI_STATUS PlatformTables::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < config_.size(); ++i) {
    if (SameGuid(config_[i].VendorGuid, *guid)) {
      if (table == nullptr) {
        config_.erase(config_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        config_[i].VendorTable = table;
      }
      Republish();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  config_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  Republish();
  return EFI_SUCCESS;
}

bool PlatformTables::PlaceInLegacyArea(size_t offset, const void* bytes, size_t length) {
  if (legacy_ == nullptr || offset > kLegacySize || length > kLegacySize - offset) return false;
  if (length != 0) std::memcpy(legacy_ + offset, bytes, length);
  return true;
}

void PlatformTables::SetSmiCommandPort(uint32_t smiCmd) {
  if (fadt_ == nullptr) return;
  WriteLe32(fadt_ + kFadtSmiCmdOffset, smiCmd);
  FixChecksum(fadt_);
}

uint32_t PlatformTables::SmiCommandPort() const {
  return fadt_ ? ReadLe32(fadt_ + kFadtSmiCmdOffset) : 0;
}

bool PlatformTables::SetRsdtEntries(const std::vector<uint32_t>& entries) {
  if (rsdt_ == nullptr || entries.size() > kMaxRsdtEntries) return false;
  for (size_t i = 0; i < entries.size(); ++i) WriteLe32(rsdt_ + kSdtHeaderSize + 4 * i, entries[i]);
  WriteLe32(rsdt_ + 4, static_cast<uint32_t>(kSdtHeaderSize + 4 * entries.size()));
  FixChecksum(rsdt_);
  return true;
}

uint8_t* PlatformTables::AddTable(const char (&signature)[5], uint32_t length) {
  if (length < kSdtHeaderSize) return nullptr;
  auto* t =
      static_cast<uint8_t*>(bed_.memory().AllocateFirmware(length, kBelow4G, EfiACPIReclaimMemory));
  if (t == nullptr) return nullptr;
  Header(t, signature, length, 1);
  FixChecksum(t);
  return t;
}

uint8_t PlatformTables::Sum(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

void PlatformTables::FixChecksum(uint8_t* table) {
  const uint32_t length = ReadLe32(table + 4);
  if (length < 10) return;  // no room for the checksum byte
  table[9] = 0;
  table[9] = static_cast<uint8_t>(-Sum(table, length));
}

}  // namespace sim
