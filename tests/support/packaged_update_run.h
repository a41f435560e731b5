// The packaged update run on the virtual platform, shared by the end-to-end
// tests and the benchmark: FlashUpdate.efi built from the built images and
// the sample inputs by the packager's own code, a board that fits the
// samples (tests/platforms/sample-board.json: the sample's model at an older
// version, its ROM the sample image with changed blocks), and one run of the
// real PE file through the test bed's LoadImage and StartImage.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/uefi/console_out.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/test_bytes.h"
#include "host/containers.h"
#include "host/samples.h"

namespace packaged {

using Bytes = std::vector<uint8_t>;

inline const std::string kCorePath = FLASH_BUILD_DIR "/FlashCore.efi";
inline const std::string kLauncherPath = FLASH_BUILD_DIR "/FlashLauncher.efi";
inline const std::string kBoardPath = FLASH_SOURCE_DIR "/tests/platforms/sample-board.json";

constexpr uint32_t kBlock = 0x1000;

// FlashUpdate.efi carrying this BIOS image, Platform.ini and the sample
// certificate. `options` lets a test package an image the packager would
// refuse.
inline Bytes Package(const Bytes& bios, const std::string& ini,
                     const flashpack::FillOptions& options = {}) {
  flashpack::CorePayloads p;
  p.bios = bios;
  p.ini = Bytes(ini.begin(), ini.end());
  p.cert = samples::MakeCertificate();
  return flashpack::FillLauncher(testbytes::ReadFile(kLauncherPath),
                                 flashpack::FillCore(testbytes::ReadFile(kCorePath), p, options));
}

// The sample BIOS image and the sample update built from it, made once.
inline const Bytes& SampleBios() {
  static const Bytes bios = samples::MakeBiosImage();
  return bios;
}
inline const Bytes& SampleLauncher() {
  static const Bytes packaged = Package(SampleBios(), samples::MakePlatformIni());
  return packaged;
}

// The sample image's BIOS region: the only one the sample board's locked
// descriptor lets the BIOS write, and the one the sample Platform.ini
// selects.
constexpr uint32_t kSampleBiosRegion = 0x300000;

// What the board held before the update: the new image with every byte of
// every third block of the BIOS region changed, so that the update has
// blocks to write and blocks to skip as equal. The descriptor and the ME
// region stay, so the current region map is the new one, and the board's
// locked ME region already holds the new ME.
inline Bytes OldRom(const Bytes& image) {
  Bytes old = image;
  for (size_t at = kSampleBiosRegion; at < old.size(); at += kBlock) {
    if ((at / kBlock) % 3 != 1) continue;
    for (size_t i = at; i < at + kBlock; ++i) old[i] = static_cast<uint8_t>(old[i] ^ 0xA5);
  }
  return old;
}

// The sample board with its ROM set to `rom`.
inline sim::vfw::PlatformConfig SampleBoard(const Bytes& rom) {
  sim::vfw::PlatformConfig config = sim::vfw::LoadPlatformFile(kBoardPath);
  config.flash.image = rom;
  return config;
}

struct RunResult {
  bool loaded = false;
  std::string loadError;
  EFI_STATUS status = EFI_SUCCESS;  // StartImage's: the launcher's exit status
  std::string transcript;           // everything written, CRs removed
  // The most pool bytes and pages live during the run, above what was
  // live before it (the test bed's memory stats).
  size_t peakPoolBytes = 0;
  size_t peakPages = 0;
};

// Loads and starts a launcher image in `bed` (a fresh test bed where the
// platform is installed) and returns what it did.
inline RunResult RunLauncher(sim::TestBed& bed, const Bytes& image) {
  RunResult r;
  EFI_BOOT_SERVICES* bs = bed.BootServices();
  const sim::MemoryStats before = bed.memory().Stats();
  EFI_HANDLE handle = nullptr;
  r.status = bs->LoadImage(FALSE, bed.HostImageHandle(), nullptr,
                           const_cast<uint8_t*>(image.data()), image.size(), &handle);
  r.loaded = r.status == EFI_SUCCESS;
  if (!r.loaded) r.loadError = bed.images().LastLoadError();
  if (r.loaded) {
    UINTN exitDataSize = 0;
    CHAR16* exitData = nullptr;
    r.status = bs->StartImage(handle, &exitDataSize, &exitData);
    if (exitData != nullptr) bs->FreePool(exitData);
  }
  const sim::MemoryStats after = bed.memory().Stats();
  r.peakPoolBytes = after.peakPoolBytes - before.livePoolBytes;
  r.peakPages = after.peakPages - before.livePages;
  for (char16_t c : bed.conOut().Transcript())
    if (c != u'\r') r.transcript.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return r;
}

}  // namespace packaged
