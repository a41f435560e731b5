#include "sim/uefi/image_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/uefi/handle_db.h"
#include "sim/uefi/memory.h"
#include "host/pe_file.h"
#include "sim/uefi/testbed.h"

namespace sim {
namespace {

EFI_GUID LoadedImageGuid() {
  EFI_GUID g = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  return g;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

EFI_STATUS StatusOf(host::PeResult result) {
  return result == host::PeResult::kUnsupported ? EFI_UNSUPPORTED : EFI_LOAD_ERROR;
}

}  // namespace

ImageLoader::ImageLoader(TestBed& bed) : bed_(bed) {}

// Images still loaded are dropped: their pages go with the test bed's memory.
ImageLoader::~ImageLoader() = default;

ImageLoader::Image* ImageLoader::Find(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

EFI_STATUS ImageLoader::Refuse(EFI_STATUS status, const std::string& why) {
  lastLoadError_ = why;
  return status;
}

EFI_HANDLE ImageLoader::CreateHostImage(EFI_HANDLE deviceHandle) {
  hostLoaded_ = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL& li = *hostLoaded_;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.SystemTable = bed_.SystemTable();
  li.DeviceHandle = deviceHandle;
  li.ImageCodeType = EfiLoaderCode;
  li.ImageDataType = EfiLoaderData;
  EFI_HANDLE handle = nullptr;
  const EFI_GUID guid = LoadedImageGuid();
  bed_.handles().InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &li);
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL* ImageLoader::LoadedImage(EFI_HANDLE imageHandle) const {
  Image* image = Find(imageHandle);
  return image ? &image->loaded : nullptr;
}

EFI_STATUS ImageLoader::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH* filePath,
                                  VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  (void)bootPolicy;
  (void)filePath;  // a buffer load keeps no path
  if (sourceBuffer == nullptr) {
    if (imageHandle == nullptr) return EFI_INVALID_PARAMETER;
    bed_.ReportError("LoadImage from a device path is not provided by the test bed");
    return Refuse(EFI_NOT_FOUND, "no source buffer");
  }
  return Load(sourceBuffer, sourceSize, parent, nullptr, imageHandle);
}

EFI_STATUS ImageLoader::Load(const void* data, size_t size, EFI_HANDLE parent,
                             EFI_HANDLE deviceHandle, EFI_HANDLE* imageHandle) {
  lastLoadError_.clear();
  const EFI_GUID loadedGuid = LoadedImageGuid();
  if (imageHandle == nullptr) return Refuse(EFI_INVALID_PARAMETER, "no image handle pointer");
  if (bed_.handles().Find(parent, loadedGuid) == nullptr)
    return Refuse(EFI_INVALID_PARAMETER, "the parent is not an image handle");
  if (data == nullptr) return Refuse(EFI_INVALID_PARAMETER, "no source buffer");

  host::PeImage pe;
  std::string why;
  host::PeResult result = host::ParsePe(static_cast<const uint8_t*>(data), size, &pe, &why);
  if (result != host::PeResult::kOk) return Refuse(StatusOf(result), why);
  result = host::CheckUefiImage(pe, &why);
  if (result != host::PeResult::kOk) return Refuse(StatusOf(result), why);
  EFI_MEMORY_TYPE codeType, dataType;
  switch (pe.subsystem) {
    case host::kPeSubsystemEfiApplication:
      codeType = EfiLoaderCode;
      dataType = EfiLoaderData;
      break;
    case host::kPeSubsystemEfiBootServiceDriver:
      codeType = EfiBootServicesCode;
      dataType = EfiBootServicesData;
      break;
    case host::kPeSubsystemEfiRuntimeDriver:
      codeType = EfiRuntimeServicesCode;
      dataType = EfiRuntimeServicesData;
      break;
    default:  // host::CheckUefiImage admits no other
      return Refuse(EFI_UNSUPPORTED, "subsystem " + std::to_string(pe.subsystem));
  }
  result = host::CheckLoadable(pe, size, &why);
  if (result != host::PeResult::kOk) return Refuse(StatusOf(result), why);

  auto image = std::make_unique<Image>();
  image->pages = (uint64_t(pe.sizeOfImage) + Memory::kPageSize - 1) / Memory::kPageSize;
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = bed_.memory().AllocatePages(AllocateAnyPages, codeType, image->pages, &base);
  if (EFI_ERROR(status)) return Refuse(status, "no memory for the image");
  image->base = base;
  auto* mapped = reinterpret_cast<uint8_t*>(base);
  const auto* file = static_cast<const uint8_t*>(data);
  // Zeros first, as UEFI loaders leave them: what a section's raw data does
  // not cover up to its VirtualSize (zero-initialised data, such as a
  // trailing .bss without file bytes), the gaps between sections and the
  // rest of the last page. Fresh pages hold the test bed's fill byte.
  std::memset(mapped, 0, image->pages * Memory::kPageSize);
  std::memcpy(mapped, file, pe.sizeOfHeaders);
  for (const host::PeSection& s : pe.sections) {
    const uint32_t raw = std::min(s.sizeOfRawData, s.MappedSize());
    if (raw != 0) std::memcpy(mapped + s.virtualAddress, file + s.pointerToRawData, raw);
  }
  result = host::ApplyBaseRelocations(
      mapped, pe.sizeOfImage, pe.Directory(host::kPeDirectoryBaseReloc), base - pe.imageBase, &why);
  if (result != host::PeResult::kOk) {
    bed_.memory().FreePages(base, image->pages);
    return Refuse(StatusOf(result), why);
  }

  image->entryRva = pe.addressOfEntryPoint;
  image->subsystem = pe.subsystem;
  EFI_LOADED_IMAGE_PROTOCOL& li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = bed_.SystemTable();
  li.DeviceHandle = deviceHandle;
  li.ImageBase = mapped;
  li.ImageSize = pe.sizeOfImage;
  li.ImageCodeType = codeType;
  li.ImageDataType = dataType;
  EFI_HANDLE handle = nullptr;
  status = bed_.handles().InstallProtocolInterface(&handle, &loadedGuid, EFI_NATIVE_INTERFACE,
                                                   &image->loaded);
  if (EFI_ERROR(status)) {
    bed_.memory().FreePages(base, image->pages);
    return Refuse(status, "could not install the loaded-image protocol");
  }
  image->handle = handle;
  images_[handle] = std::move(image);
  *imageHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  Image* const image = Find(imageHandle);
  if (image == nullptr || image->started) return EFI_INVALID_PARAMETER;
  image->started = true;
  image->running = true;
  image->exitStatus = EFI_SUCCESS;
  image->exitDataSize = 0;
  image->exitData = nullptr;
  running_.push_back(image);
  RunEntry(image, bed_.SystemTable());
  running_.pop_back();
  image->running = false;

  const EFI_STATUS status = image->exitStatus;
  if (exitDataSize != nullptr && exitData != nullptr) {
    *exitDataSize = image->exitDataSize;
    *exitData = image->exitData;
    image->exitData = nullptr;
  } else {
    DropExitData(image);
  }
  if (image->subsystem == host::kPeSubsystemEfiApplication || EFI_ERROR(status)) Free(image);
  return status;
}

// Exit comes back here through siglongjmp. Everything it hands over is kept in
// *image, and nothing with a destructor lives between sigsetjmp and the entry
// point, so the jump skips only the image's own frames.
__attribute__((noinline)) void ImageLoader::RunEntry(Image* image, EFI_SYSTEM_TABLE* st) {
  const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image->base + image->entryRva);
  if (sigsetjmp(image->exitJump, 0) == 0) image->exitStatus = entry(image->handle, st);
}

EFI_STATUS ImageLoader::Exit(EFI_HANDLE imageHandle, EFI_STATUS status, UINTN exitDataSize,
                             CHAR16* exitData) {
  Image* const image = Find(imageHandle);
  if (image != nullptr && !image->started) {  // loaded, never started: just unload it
    Free(image);
    return EFI_SUCCESS;
  }
  if (image == nullptr || running_.empty() || running_.back() != image) {
    bed_.ReportError("Exit called with a handle that is not the running image");
    return EFI_INVALID_PARAMETER;
  }
  image->exitStatus = status;
  image->exitDataSize = exitData != nullptr ? exitDataSize : 0;
  image->exitData = exitData;
  siglongjmp(image->exitJump, 1);
}

std::optional<ImageLoader::Location> ImageLoader::Locate(uint64_t address) const {
  for (const auto& [handle, image] : images_) {
    if (address >= image->base && address - image->base < image->pages * Memory::kPageSize)
      return Location{handle, image->base, image->subsystem};
  }
  return std::nullopt;
}

void ImageLoader::AbandonRunning() {
  for (Image* image : running_) image->running = false;
  running_.clear();
}

EFI_STATUS ImageLoader::UnloadImage(EFI_HANDLE imageHandle) {
  Image* const image = Find(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (image->running) {
    bed_.ReportError("UnloadImage of an image that is still running");
    return EFI_INVALID_PARAMETER;
  }
  if (image->started) {
    const EFI_IMAGE_UNLOAD unload = image->loaded.Unload;
    if (unload == nullptr) return EFI_UNSUPPORTED;
    image->running = true;  // its code runs again: no unloading from inside
    const EFI_STATUS status = unload(imageHandle);
    image->running = false;
    if (EFI_ERROR(status)) return status;  // the image refused and stays
  }
  Free(image);
  return EFI_SUCCESS;
}

void ImageLoader::DropExitData(Image* image) {
  if (image->exitData == nullptr) return;
  if (bed_.memory().PoolSize(image->exitData)) {
    bed_.memory().FreePool(image->exitData);
  } else {
    bed_.ReportError("Exit data that is not a pool buffer");
  }
  image->exitData = nullptr;
}

void ImageLoader::Free(Image* image) {
  const EFI_HANDLE handle = image->handle;
  const EFI_GUID guid = LoadedImageGuid();
  bed_.handles().UninstallProtocolInterface(handle, &guid, &image->loaded);
  // An interface in the image's memory would point into freed pages.
  const uint64_t end = image->base + image->pages * Memory::kPageSize;
  for (const std::string& left : bed_.handles().RemoveInterfacesIn(image->base, end)) {
    bed_.ReportError("image at " + Hex(image->base) +
                     " unloaded with a protocol interface left in its memory: " + left);
  }
  bed_.memory().FreePages(image->base, image->pages);
  images_.erase(handle);
}

}  // namespace sim
