#include "sim/vfw/vfw_platform.h"

#include <stdexcept>

#include "sim/uefi/io_trap.h"
#include "sim/uefi/platform_tables.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"

namespace sim::vfw {

VirtualPlatform::VirtualPlatform(PlatformConfig config)
    : firmware_(std::make_shared<Firmware>(std::move(config))),
      board_(std::make_shared<BoardIo>(firmware_->Config().pci, firmware_->Config().ioPorts)) {}

VirtualPlatform VirtualPlatform::FromFile(const std::filesystem::path& path) {
  return VirtualPlatform(LoadPlatformFile(path));
}

VirtualPlatform VirtualPlatform::FromJson(const std::string& text,
                                          const std::filesystem::path& baseDir) {
  return VirtualPlatform(ParsePlatformJson(text, baseDir));
}

void VirtualPlatform::Install(TestBed& bed) {
  const PlatformConfig& c = Config();
  firmware_->Attach(&bed);
  bed.platform().SetSmiCommandPort(c.smi.port);
  if (c.smi.marker) {
    const uint8_t marker[7] = {'$', 'O', 'L', 'M', 'I', 'C', c.smi.command};
    if (!bed.platform().PlaceInLegacyArea(c.smi.markerOffset, marker, sizeof marker))
      bed.ReportError("virtual platform: the \"$OLMIC\" marker does not fit the legacy BIOS area");
  }
  if (c.secureBoot.setupMode) {
    const EFI_GUID global = EFI_GLOBAL_VARIABLE;
    bed.variables().Put(u"SetupMode", global,
                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        {*c.secureBoot.setupMode});
  }
  InstallIoTrap();
  std::shared_ptr<Firmware> firmware = firmware_;
  SetIoHandler([firmware](IoTrapFrame& frame) { firmware->OnIo(frame); });
  BoardIo::Install(board_, bed);
}

std::vector<uint8_t> VirtualPlatform::RomBytes(uint32_t offset, uint32_t length) const {
  const std::vector<uint8_t>& rom = Rom();
  if (offset > rom.size() || length > rom.size() - offset)
    throw std::out_of_range("VirtualPlatform::RomBytes: range outside the ROM");
  return std::vector<uint8_t>(rom.begin() + offset, rom.begin() + offset + length);
}

void VirtualPlatform::WriteRom(uint32_t offset, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t>& rom = firmware_->Flash().MutableBytes();
  if (offset > rom.size() || bytes.size() > rom.size() - offset)
    throw std::out_of_range("VirtualPlatform::WriteRom: range outside the ROM");
  std::copy(bytes.begin(), bytes.end(), rom.begin() + offset);
}

uint64_t VirtualPlatform::EraseCount(uint32_t offset) const {
  const SpiFlash& flash = firmware_->Flash();
  if (offset >= flash.Size())
    throw std::out_of_range("VirtualPlatform::EraseCount: outside the ROM");
  return flash.EraseCount(flash.BlockAt(offset));
}

void VirtualPlatform::InjectFault(uint8_t function, uint8_t status, uint64_t from,
                                  std::optional<uint64_t> to) {
  if (from == 0 || (to && *to < from))
    throw std::invalid_argument(
        "VirtualPlatform::InjectFault: calls are counted from 1, to >= from");
  firmware_->InjectFault(FaultRule{function, status, from, to});
}

}  // namespace sim::vfw
