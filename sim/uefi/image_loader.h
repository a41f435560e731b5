// PE32+ UEFI images in the test bed: LoadImage from a memory buffer maps the
// headers and sections into executable pages below 4 GiB, applies the base
// relocations and installs a loaded-image protocol on a new image handle;
// StartImage calls the entry point with the Microsoft x64 ABI, as firmware
// does; Exit returns from StartImage; UnloadImage runs the image's Unload
// and frees it.
//
// As in UEFI, an application, and any image whose entry point fails, is
// unloaded when StartImage returns; a driver that succeeded stays resident
// until UnloadImage.
#pragma once

#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

class ImageLoader {
 public:
  explicit ImageLoader(TestBed& bed);
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  // The boot services, with their UEFI statuses. LoadImage needs a source
  // buffer: loading from a device path is reported as not provided.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH* filePath,
                       VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  // Does not return when it ends the running image.
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // LoadImage for host callers; deviceHandle becomes the loaded image's
  // DeviceHandle (the volume the image notionally came from).
  EFI_STATUS Load(const void* data, size_t size, EFI_HANDLE parent, EFI_HANDLE deviceHandle,
                  EFI_HANDLE* imageHandle);

  // Creates the handle of the host code under test, with a loaded-image
  // protocol (no image memory; DeviceHandle as given).
  EFI_HANDLE CreateHostImage(EFI_HANDLE deviceHandle);

  // The loaded-image protocol of a loaded PE image, nullptr otherwise.
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE imageHandle) const;
  size_t LoadedCount() const { return images_.size(); }
  // The loaded image whose memory holds address: its handle, base and
  // subsystem; nullopt outside every image.
  struct Location {
    EFI_HANDLE handle = nullptr;
    uint64_t base = 0;
    uint16_t subsystem = 0;
  };
  std::optional<Location> Locate(uint64_t address) const;
  // A run that was left through a jump (a fault, a time limit): the images
  // that were running count as stopped; they stay loaded until the test bed
  // goes.
  void AbandonRunning();
  // Why the last LoadImage was refused (empty after a success).
  const std::string& LastLoadError() const { return lastLoadError_; }

 private:
  struct Image {
    EFI_HANDLE handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    uint64_t base = 0;
    uint64_t pages = 0;
    uint32_t entryRva = 0;
    uint16_t subsystem = 0;
    bool started = false;
    bool running = false;
    // sigsetjmp, not setjmp: gnu-efi's libefi, linked into host programs,
    // brings a setjmp/longjmp pair of its own with another buffer layout.
    sigjmp_buf exitJump;
    EFI_STATUS exitStatus = EFI_SUCCESS;
    UINTN exitDataSize = 0;
    CHAR16* exitData = nullptr;
  };

  Image* Find(EFI_HANDLE handle) const;
  static void RunEntry(Image* image, EFI_SYSTEM_TABLE* st);
  EFI_STATUS Refuse(EFI_STATUS status, const std::string& why);
  void Free(Image* image);
  void DropExitData(Image* image);

  TestBed& bed_;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
  std::vector<Image*> running_;  // innermost last
  std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> hostLoaded_;
  std::string lastLoadError_;
};

}  // namespace sim
