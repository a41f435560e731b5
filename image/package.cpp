// Package resources; see the header. A package is the running application
// file (or a buffer the front-end hands in) with tagged blocks behind its
// own content. Every block is found by the first occurrence of its
// signature; every offset, size and name read from a block is checked
// against the buffer, and against the block headers read with it, before
// anything is copied or written.
#include "image/package.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/pool.h"
#include "base/signature.h"
#include "base/strings.h"
#include "console/file_access.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "image/multi_image.h"
#include "package_layout.h"
#include "settings/functional_switch.h"

BOOLEAN m_bPackageStatus = FALSE;
CHAR16 m_wcApplicationName[kApplicationNameChars] = {0};
UINTN m_uCmdLineArgumentCount = 0;
CHAR16** m_ppCmdLineArguments = nullptr;
UINT8 m_abyRomPackInfo[kRomPackInfoBytes] = {0};
UINT8 m_abyIniPackInfo[kIniPackInfoBytes] = {0};

namespace {

constexpr UINTN kNameChars = kPackImageNameChars;  // 63 characters and the terminator
constexpr UINTN kAllowedListBytes = 256;
constexpr UINTN kArgumentBytes = 64;
constexpr UINT32 kRomPackDumpBytes = 128;

// One block header read from a buffer: its bytes [Start, End).
struct HEADER_SPAN {
  UINT64 Start;
  UINT64 End;
};

// One BIOS image block: its header, its data and its file name.
struct IMAGE_BLOCK {
  HEADER_SPAN Header;
  UINT64 DataStart;
  UINT32 DataSize;
  CHAR16 Name[kNameChars];
};

BOOLEAN Leave(const CHAR16* Trace, BOOLEAN Result) {
  TraceLeave(Trace);
  return Result;
}

BOOLEAN FindPattern(const UINT8* Data, UINT32 Size, const char* Template, UINT32 Length,
                    CHAR8* Pattern, UINT32* Offset) {
  BuildSignature(Pattern, Template, Length);
  Pattern[Length] = 0;
  return FindSignature(Data, Size, Pattern, Length, Offset);
}

// The file name at At, widened, at most 63 characters. FALSE when the
// buffer ends before its terminator and before 63 characters; *End is the
// first byte behind the name (behind its terminator when it has one).
BOOLEAN ReadBlockName(const UINT8* Data, UINT32 Size, UINT64 At, CHAR16* Name, UINT64* End) {
  UINTN i = 0;
  for (; i < kNameChars - 1; ++i) {
    if (At + i >= Size) return FALSE;
    const UINT8 c = Data[At + i];
    if (c == 0) {
      Name[i] = 0;
      *End = At + i + 1;
      return TRUE;
    }
    Name[i] = c;
  }
  Name[i] = 0;
  *End = At + i;
  return TRUE;
}

// How far a BIOS image block could be read.
enum class BlockRead {
  kCut,      // its header or name runs past the end of the buffer
  kBadData,  // its data lies outside the buffer or over its own header
  kSound,
};

// The block at At; its data lies at its offset from the signature, inside
// the buffer and behind the block's own header for kSound. Data of size 0
// is sound wherever it points: no byte of it is read, and the image handed
// out is an empty copy.
BlockRead ReadImageBlock(const UINT8* Data, UINT32 Size, UINT32 At, BOOLEAN WithName,
                         IMAGE_BLOCK* Block) {
  Block->Header.Start = At;
  Block->Header.End = static_cast<UINT64>(At) + kPackImageHeaderBytes;
  Block->Name[0] = 0;
  if (Block->Header.End > Size) return BlockRead::kCut;
  if (WithName && !ReadBlockName(Data, Size, static_cast<UINT64>(At) + kPackFurtherImageNameField,
                                 Block->Name, &Block->Header.End))
    return BlockRead::kCut;
  Block->DataStart = static_cast<UINT64>(At) + ReadLe32(Data + At + kPackDataOffsetField);
  Block->DataSize = ReadLe32(Data + At + kPackDataSizeField);
  if (Block->DataSize == 0) return BlockRead::kSound;
  if (Block->DataStart < Block->Header.End || Block->DataStart + Block->DataSize > Size)
    return BlockRead::kBadData;
  return BlockRead::kSound;
}

// An empty range overlaps nothing.
BOOLEAN Overlaps(UINT64 Start, UINT64 End, const HEADER_SPAN& Span) {
  return Start < End && Start < Span.End && Span.Start < End ? TRUE : FALSE;
}

// The image's data in a new zeroed pool buffer for the caller.
EFI_STATUS HandOut(const UINT8* Package, const IMAGE_BLOCK& Block, VOID** Image,
                   UINT32* ImageSize) {
  EFI_STATUS status = EFI_SUCCESS;
  // An empty image is still a buffer the caller can free.
  VOID* copy = AllocateZeroedPool(gBS, EfiRuntimeServicesData,
                                  Block.DataSize == 0 ? 1 : Block.DataSize, &status);
  if (copy == nullptr) {
    LogMessage(4, WSTR("LoadPackageFD: no pool for 0x%x bytes - %r\n"), Block.DataSize, status);
    return status;
  }
  if (Block.DataSize != 0) CopyBytes(copy, Package + Block.DataStart, Block.DataSize);
  *Image = copy;
  *ImageSize = Block.DataSize;
  return EFI_SUCCESS;
}

// "$ROM_P", two decimal digits, "_".
void BuildFurtherImageSignature(CHAR8* Pattern, UINT32 Number) {
  CHAR8 template_[kPackSignatureBytes];
  CopyBytes(template_, kFurtherImageTemplate, kPackSignatureBytes);
  template_[6] = static_cast<CHAR8>('0' + Number / 10);
  template_[7] = static_cast<CHAR8>('0' + Number % 10);
  BuildSignature(Pattern, template_, kPackSignatureBytes);
  Pattern[kPackSignatureBytes] = 0;
}

// The text between blanks: " " Text " " into Out of Capacity bytes. FALSE
// when a character is not ASCII or the text does not fit whole.
BOOLEAN Blanked(CHAR8* Out, UINTN Capacity, const CHAR16* Text) {
  const UINTN length = StringLength(Text);
  if (length + 3 > Capacity) return FALSE;
  Out[0] = ' ';
  for (UINTN i = 0; i < length; ++i) {
    if (Text[i] > 0x7F) return FALSE;
    Out[1 + i] = static_cast<CHAR8>(Text[i]);
  }
  Out[1 + length] = ' ';
  Out[2 + length] = 0;
  return TRUE;
}

// The allowed list between blanks. A list longer than the buffer is cut
// behind its last whole word, so a word cut in half is never allowed.
void BlankedList(CHAR8* Out, const CHAR8* Allowed) {
  UINTN length = StringLength(Allowed);
  if (length + 3 > kAllowedListBytes) {
    length = kAllowedListBytes - 3;
    if (Allowed[length] != ' ') {
      while (length > 0 && Allowed[length - 1] != ' ') --length;
    }
  }
  Out[0] = ' ';
  CopyBytes(Out + 1, Allowed, length);
  Out[1 + length] = ' ';
  Out[2 + length] = 0;
}

const CHAR16* ArgumentText(UINTN Index) {
  if (m_ppCmdLineArguments == nullptr || Index >= m_uCmdLineArgumentCount ||
      m_ppCmdLineArguments[Index] == nullptr)
    return WSTR("");
  return m_ppCmdLineArguments[Index];
}

BOOLEAN RefuseArgument(const CHAR16* Argument) {
  Print(WSTR("Error command: %s (Not supports on current package)\n"), Argument);
  return Leave(WSTR("GetArguFilterStatus_Pkg (Not supported)"), FALSE);
}

}  // namespace

EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize) {
  TraceEnter(WSTR("LoadPackageFD"));
  const CHAR16* fdName = FdName != nullptr ? FdName : WSTR("");
  CHAR8 romSign[kPackSignatureBytes + 1];
  CHAR8 extSign[kPackSignatureBytes + 1];
  BuildSignature(romSign, kRomPackTemplate, kPackSignatureBytes);
  romSign[kPackSignatureBytes] = 0;
  BuildSignature(extSign, kExtPackTemplate, kPackSignatureBytes);
  extSign[kPackSignatureBytes] = 0;
  LogMessage(4, WSTR("pwcFDName - %s\n"), fdName);
  LogMessage(4, WSTR("pbyRomSign - %a\n"), romSign);
  LogMessage(4, WSTR("pbyExtSign - %a\n"), extSign);
  if (Image == nullptr || ImageSize == nullptr || (Package == nullptr && PackageSize != 0)) {
    TraceLeave(WSTR("LoadPackageFD (invalid parameter)"));
    return EFI_INVALID_PARAMETER;
  }
  *Image = nullptr;
  *ImageSize = 0;
  // The [MULTI_FD] selection stopped at a matching entry whose file name
  // does not fit: no image of this package is the board's.
  if (g_sFunctionalSwitch.EnableMultiFd != 0 && MultiFdRefusedEntry() != 0) {
    Print(WSTR("LoadPackageFD ([MULTI_FD] FD#%02d names a file over 63 characters)\n"),
          MultiFdRefusedEntry() - 1);
    TraceLeave(WSTR("LoadPackageFD (MULTI_FD selection failed)"));
    return kMultiFdSelectionFailed;
  }

  UINT32 romAt = 0;
  if (!FindSignature(Package, PackageSize, romSign, kPackSignatureBytes, &romAt)) {
    TraceLeave(WSTR("LoadPackageFD (#ROM_PACK NOT found)"));
    return EFI_VOLUME_FULL;
  }
  IMAGE_BLOCK first;
  if (ReadImageBlock(Package, PackageSize, romAt, FALSE, &first) != BlockRead::kSound) {
    LogMessage(4, WSTR("#ROM_PACK block at 0x%x points outside the package\n"), romAt);
    TraceLeave(WSTR("LoadPackageFD (#ROM_PACK bad)"));
    return EFI_VOLUME_CORRUPTED;
  }

  UINT32 extAt = 0;
  if (!FindSignature(Package, PackageSize, extSign, kPackSignatureBytes, &extAt)) {
    const EFI_STATUS status = HandOut(Package, first, Image, ImageSize);
    TraceLeave(status == EFI_SUCCESS ? WSTR("LoadPackageFD (#EXT_PACK NOT found)")
                                     : WSTR("LoadPackageFD (no pool)"));
    return status;
  }
  HEADER_SPAN extHeader = {extAt, static_cast<UINT64>(extAt) + kPackFirstImageNameField};
  CHAR16 firstName[kNameChars];
  if (extHeader.End > PackageSize ||
      !ReadBlockName(Package, PackageSize, extHeader.End, firstName, &extHeader.End)) {
    LogMessage(4, WSTR("#EXT_PACK block at 0x%x is cut short\n"), extAt);
    TraceLeave(WSTR("LoadPackageFD (#EXT_PACK bad)"));
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT32 biosCount = Package[extAt + kPackBiosCountField];
  LogMessage(4, WSTR("PackImage - %s\n"), firstName);
  LogMessage(4, WSTR("BiosCount - %d\n"), biosCount);

  if (StringEqual(fdName, firstName) || fdName[0] == 0 || biosCount == 1) {
    if (Overlaps(first.DataStart, first.DataStart + first.DataSize, extHeader)) {
      LogMessage(4, WSTR("#ROM_PACK data overlaps the #EXT_PACK block\n"));
      TraceLeave(WSTR("LoadPackageFD (#ROM_PACK bad)"));
      return EFI_VOLUME_CORRUPTED;
    }
    const EFI_STATUS status = HandOut(Package, first, Image, ImageSize);
    TraceLeave(status == EFI_SUCCESS ? WSTR("LoadPackageFD (1st)")
                                     : WSTR("LoadPackageFD (no pool)"));
    return status;
  }

  UINT32 lastImage = biosCount == 0 ? 0 : biosCount - 1;
  if (lastImage > kPackMaxFurtherImage) {
    LogMessage(4, WSTR("BiosCount %d: images behind %d cannot be named\n"), biosCount,
               kPackMaxFurtherImage);
    lastImage = kPackMaxFurtherImage;
  }
  for (UINT32 n = 1; n <= lastImage; ++n) {
    CHAR8 sign[kPackSignatureBytes + 1];
    BuildFurtherImageSignature(sign, n);
    LogMessage(4, WSTR("pbyExtRomSign - %a(%d)\n"), sign, kPackSignatureBytes);
    UINT32 at = 0;
    if (!FindSignature(Package, PackageSize, sign, kPackSignatureBytes, &at)) continue;
    IMAGE_BLOCK block;
    const BlockRead read = ReadImageBlock(Package, PackageSize, at, TRUE, &block);
    if (read == BlockRead::kCut) {
      LogMessage(4, WSTR("%a block at 0x%x is cut short\n"), sign, at);
      TraceLeave(WSTR("LoadPackageFD (#ROM_P block bad)"));
      return EFI_VOLUME_CORRUPTED;
    }
    LogMessage(4, WSTR("ExtRomHdr->pcFilename - %s\n"), block.Name);
    if (!StringEqual(block.Name, fdName)) continue;
    const UINT64 dataEnd = block.DataStart + block.DataSize;
    if (read != BlockRead::kSound || Overlaps(block.DataStart, dataEnd, first.Header) ||
        Overlaps(block.DataStart, dataEnd, extHeader)) {
      LogMessage(4, WSTR("%a data points outside the package or over a block\n"), sign);
      TraceLeave(WSTR("LoadPackageFD (#ROM_P block bad)"));
      return EFI_VOLUME_CORRUPTED;
    }
    const EFI_STATUS status = HandOut(Package, block, Image, ImageSize);
    TraceLeave(status == EFI_SUCCESS ? WSTR("LoadPackageFD(NOT 1st)")
                                     : WSTR("LoadPackageFD (no pool)"));
    return status;
  }
  TraceLeave(WSTR("LoadPackageFD (NO match)"));
  Print(WSTR("LoadPackageFD (NO match)\n"));
  return EFI_BAD_BUFFER_SIZE;
}

void SetApplicationName(CHAR16* Name) {
  if (Name == nullptr) return;
  if (StringLengthBounded(Name, kApplicationNameChars) >= kApplicationNameChars) {
    // A cut name would open another file.
    LogMessage(4, WSTR("SetApplicationName: name longer than %d characters ignored\r\n"),
               static_cast<int>(kApplicationNameChars - 1));
    return;
  }
  StringCopy(m_wcApplicationName, kApplicationNameChars, Name);
}

BOOLEAN SetPackageStatus() {
  TraceEnter(WSTR("SetPackageStatus"));
  UINT8* file = nullptr;
  UINT32 size = 0;
  if (m_wcApplicationName[0] == 0 || !LoadFileToBuffer(m_wcApplicationName, &file, &size))
    return Leave(WSTR("SetPackageStatus (read file fail)"), FALSE);

  CHAR8 pattern[kPackSignatureBytes + 1];
  UINT32 at = 0;
  if (FindPattern(file, size, kRomPackTemplate, kPackSignatureBytes, pattern, &at)) {
    LogMessage(4, WSTR("signature #ROM_PACK found. (0x%x)\r\n"), at);
    m_bPackageStatus = TRUE;
    const UINT32 kept = size - at < kRomPackInfoBytes ? size - at : kRomPackInfoBytes;
    ZeroBytes(m_abyRomPackInfo, kRomPackInfoBytes);
    CopyBytes(m_abyRomPackInfo, file + at, kept);
    LogMessage(4, WSTR("===== #ROM_PACK Info ===== \n"));
    LogDump(m_abyRomPackInfo, kRomPackDumpBytes);
    LogMessage(4, WSTR("===== #ROM_PACK Info ===== \n\n"));
  }
  if (FindPattern(file, size, kIniPackTemplate, kPackSignatureBytes, pattern, &at)) {
    LogMessage(4, WSTR("signature #INI_PACK found. (0x%x)\r\n"), at);
    const UINT32 kept = size - at < kIniPackInfoBytes ? size - at : kIniPackInfoBytes;
    ZeroBytes(m_abyIniPackInfo, kIniPackInfoBytes);
    CopyBytes(m_abyIniPackInfo, file + at, kept);
    LogMessage(4, WSTR("===== #INI_PACK Info ===== \n"));
    LogDump(m_abyIniPackInfo, kIniPackInfoBytes);
    LogMessage(4, WSTR("===== #INI_PACK Info ===== \n\n"));
  }
  gBS->FreePool(file);
  return Leave(WSTR("SetPackageStatus"), TRUE);
}

BOOLEAN GetPackageStatus() {
  return m_bPackageStatus;
}

BOOLEAN GetResourceFile(CHAR8* Name) {
  TraceEnter(WSTR("GetResourceFile"));
  if (Name == nullptr || StringLength(Name) >= kNameChars || !IsPlainFileNameA(Name)) {
    // The resource is written to a file of this name in the current
    // directory: it must not reach anywhere else.
    LogMessage(4, WSTR("resource name is not a plain file name. (%a)\r\n"),
               Name != nullptr ? Name : (CHAR8*)"");
    return Leave(WSTR("GetResourceFile (name not plain)"), FALSE);
  }
  UINT8* file = nullptr;
  UINT32 size = 0;
  if (m_wcApplicationName[0] == 0 || !LoadFileToBuffer(m_wcApplicationName, &file, &size))
    return Leave(WSTR("GetResourceFile (read file fail)"), FALSE);

  CHAR8 pattern[kPackResourceSignatureBytes + 1];
  BuildSignature(pattern, kResourceTemplate, kPackResourceSignatureBytes);
  pattern[kPackResourceSignatureBytes] = 0;

  // The blocks are read in file order up to the first valid one of the
  // name: each block read is checked (cut short, name not terminated, data
  // past the end, inside the block before), and one that fails stops the
  // search. Blocks behind the match are not read.
  UINT64 previousEnd = 0;
  BOOLEAN matched = FALSE;
  UINT64 matchStart = 0;
  UINT32 matchSize = 0;
  const CHAR16* failure = nullptr;
  UINT32 index = 0;
  for (UINT32 from = 1; from < size; ++index) {
    UINT32 found = 0;
    if (!FindSignature(file + from, size - from, pattern, kPackResourceSignatureBytes, &found))
      break;
    const UINT32 at = from + found;
    from = at + 1;
    if (static_cast<UINT64>(at) + kPackResourceHeaderBytes > size) {
      LogMessage(4, WSTR("resource block cut short. (%d)\r\n"), index);
      failure = WSTR("GetResourceFile (block cut short)");
      break;
    }
    const UINT8* block = file + at;
    const UINT16 code = ReadLe16(block + kPackResourceCodeField);
    if (code != kPackResourceVerifyCode) {
      LogMessage(4, WSTR("Verify code fail. (0x%x)\r\n"), code);
      continue;
    }
    const CHAR8* name = reinterpret_cast<const CHAR8*>(block + kPackResourceNameField);
    const UINT32 dataSize = ReadLe32(block + kPackResourceSizeField);
    const UINT64 dataEnd = static_cast<UINT64>(at) + kPackResourceHeaderBytes + dataSize;
    if (StringLengthBounded(name, kPackResourceNameBytes) >= kPackResourceNameBytes) {
      LogMessage(4, WSTR("resource name not terminated. (%d)\r\n"), index);
      failure = WSTR("GetResourceFile (name not terminated)");
      break;
    }
    if (dataEnd > size) {
      LogMessage(4, WSTR("resource data past the end of the package. (%d)(%a)\r\n"), index, name);
      failure = WSTR("GetResourceFile (data past end)");
      break;
    }
    if (at < previousEnd) {
      LogMessage(4, WSTR("resource block inside the one before. (%d)(%a)\r\n"), index, name);
      failure = WSTR("GetResourceFile (blocks overlap)");
      break;
    }
    previousEnd = dataEnd;
    if (StringEqualIgnoringCase(name, Name)) {
      matched = TRUE;
      matchStart = static_cast<UINT64>(at) + kPackResourceHeaderBytes;
      matchSize = dataSize;
      break;
    } else {
      LogMessage(4, WSTR("not matched. (%d)(%a/%a)\r\n"), index, name, Name);
    }
  }

  BOOLEAN result = FALSE;
  if (failure != nullptr) {
    TraceLeave(failure);
  } else if (!matched) {
    LogMessage(4, WSTR("resource not found. (%a)\r\n"), Name);
    TraceLeave(WSTR("GetResourceFile"));
  } else {
    CHAR16 nameW[kNameChars];
    UINTN i = 0;
    for (; Name[i] != 0; ++i) nameW[i] = static_cast<UINT8>(Name[i]);
    nameW[i] = 0;
    // An older, longer file of this name would keep its tail behind the
    // resource: it goes first.
    if (!DeleteFileByName(nameW) || !BufferToFile(nameW, file + matchStart, matchSize)) {
      LogMessage(4, WSTR("save resource to file fail. (%s)\r\n"), nameW);
      TraceLeave(WSTR("GetResourceFile (save fail)"));
    } else {
      LogMessage(4, WSTR("resource file saved. (%s)\r\n"), nameW);
      TraceLeave(WSTR("GetResourceFile"));
      result = TRUE;
    }
  }
  gBS->FreePool(file);
  return result;
}

void SetCmdLineArgument(UINTN Count, CHAR16** Arguments) {
  m_uCmdLineArgumentCount = Arguments != nullptr ? Count : 0;
  m_ppCmdLineArguments = Arguments;
}

BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed) {
  TraceEnter(WSTR("GetArguFilterStatus_Pkg"));
  if (Allowed == nullptr || Allowed[0] == 0) {
    // Only the program name (or nothing at all) may be given.
    if (m_uCmdLineArgumentCount <= 1) return Leave(WSTR("GetArguFilterStatus_Pkg"), TRUE);
    return RefuseArgument(ArgumentText(1));
  }
  CHAR8 list[kAllowedListBytes];
  BlankedList(list, Allowed);
  const UINT32 listLength = static_cast<UINT32>(StringLength(list));
  for (UINTN i = 1; i < m_uCmdLineArgumentCount; ++i) {
    const CHAR16* argument = ArgumentText(i);
    CHAR8 word[kArgumentBytes];
    if (argument[0] == 0 || !Blanked(word, kArgumentBytes, argument) ||
        !FindSignature(list, listLength, word, static_cast<UINT32>(StringLength(word)), nullptr))
      return RefuseArgument(argument);
  }
  return Leave(WSTR("GetArguFilterStatus_Pkg"), TRUE);
}

void ResetPackageState() {
  m_bPackageStatus = FALSE;
  ZeroBytes(m_wcApplicationName, sizeof(m_wcApplicationName));
  m_uCmdLineArgumentCount = 0;
  m_ppCmdLineArguments = nullptr;
  ZeroBytes(m_abyRomPackInfo, sizeof(m_abyRomPackInfo));
  ZeroBytes(m_abyIniPackInfo, sizeof(m_abyIniPackInfo));
}
