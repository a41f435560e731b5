// FlashShell on packages; see the header. Every block is found as the core
// finds it (the first occurrence of its signature; every resource block
// from offset 1 on), and the whole package is checked before it is used:
// each header and name lies inside the file, each data area is not empty,
// lies behind its own header and inside the file, no two blocks overlap,
// and each resource is named by a plain file name. The core checks only
// the blocks it reads, and only when it reads them, which for resources is
// in the middle of the update.
#include "shell/shell_package.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/pool.h"
#include "base/signature.h"
#include "base/strings.h"
#include "console/file_access.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "package_layout.h"
#include "shell/shell_environment.h"

namespace {

typedef VOID(EFIAPI* NAMED_SET_APPLICATION_NAME)(CHAR16* Name);
typedef BOOLEAN(EFIAPI* NAMED_BOOLEAN_QUERY)(VOID);
typedef BOOLEAN(EFIAPI* NAMED_SET_COMMAND_EDT)(CHAR16* Command);

// Headers and data areas of the image and settings blocks: the first,
// kExtPackTemplate, 99 further images and the settings, two spans each.
constexpr UINTN kMaxImageSpans = 2 * (kPackMaxFurtherImage + 3);

constexpr UINTN kEdtCommands = 9;
constexpr UINTN kEdtCommandChars = 128;
constexpr UINTN kPathChars = 512;

struct SPAN {
  UINT64 Begin;
  UINT64 End;
};

template <typename T>
T Entry(FLASH_CORE_PROTOCOL* Core, const char16_t* Name) {
  if (Core == nullptr || Core->GetNamedEntry == nullptr) return nullptr;
  return (T)Core->GetNamedEntry((CHAR16*)Name);
}

// "#ROM_P" nn "_" as a template ('#' kept, for messages) and as the pattern.
void FurtherImageTemplate(char* Out, UINT32 Number) {
  CopyBytes(Out, kFurtherImageTemplate, sizeof(kFurtherImageTemplate));
  Out[6] = (char)('0' + Number / 10);
  Out[7] = (char)('0' + Number % 10);
}

BOOLEAN Find(const UINT8* Data, UINT32 Size, const char* Template, UINT32 Length, UINT32* At) {
  UINT8 pattern[16];
  BuildSignature(pattern, Template, Length);
  return FindSignature(Data, Size, pattern, Length, At);
}

BOOLEAN Damaged(const char* Block, const char* What) {
  Print(WSTR("Error: the package is damaged: %a %a; nothing was flashed\r\n"), (const CHAR8*)Block,
        (const CHAR8*)What);
  return FALSE;
}

// The NUL-terminated name at At, at most 63 characters, widened into Name;
// *End is the first byte behind its terminator. FALSE when the terminator
// is missing within the buffer or the 63 characters.
BOOLEAN ReadName(const UINT8* Data, UINT32 Size, UINT64 At, CHAR16* Name, UINT64* End) {
  for (UINTN i = 0; i < kShellPackageNameChars; ++i) {
    if (At + i >= Size) return FALSE;
    const UINT8 c = Data[At + i];
    if (Name != nullptr) Name[i] = c;
    if (c == 0) {
      *End = At + i + 1;
      return TRUE;
    }
  }
  return FALSE;
}

struct CHECK {
  const UINT8* Data;
  UINT32 Size;
  SPAN Spans[kMaxImageSpans];
  UINTN SpanCount;
  UINT64 NameAt[kPackMaxFurtherImage + 1];  // each image's name, terminated inside Data
};

// Two names terminated inside Data, compared as the core compares them
// (case-sensitive).
BOOLEAN SameName(const UINT8* Data, UINT64 A, UINT64 B) {
  for (UINT64 i = 0;; ++i) {
    if (Data[A + i] != Data[B + i]) return FALSE;
    if (Data[A + i] == 0) return TRUE;
  }
}

void AddSpan(CHECK* c, UINT64 Begin, UINT64 End) {
  if (c->SpanCount < kMaxImageSpans) c->Spans[c->SpanCount++] = {Begin, End};
}

// An image or settings block at At: header (and name), then its data.
BOOLEAN CheckImageBlock(CHECK* c, UINT32 At, BOOLEAN WithName, const char* Block, UINT32* DataAt,
                        UINT32* DataSize) {
  UINT64 headerEnd = (UINT64)At + kPackImageHeaderBytes;
  if (headerEnd > c->Size) return Damaged(Block, "header runs past the end of the file");
  if (WithName && !ReadName(c->Data, c->Size, headerEnd, nullptr, &headerEnd))
    return Damaged(Block, "name is not terminated within 63 characters");
  const UINT64 start = (UINT64)At + ReadLe32(c->Data + At + kPackDataOffsetField);
  const UINT32 size = ReadLe32(c->Data + At + kPackDataSizeField);
  if (size == 0) return Damaged(Block, "holds no data");
  if (start < headerEnd) return Damaged(Block, "data starts inside its own header");
  if (start + size > c->Size) return Damaged(Block, "data runs past the end of the file");
  AddSpan(c, At, headerEnd);
  AddSpan(c, start, start + size);
  if (DataAt != nullptr) *DataAt = (UINT32)start;
  if (DataSize != nullptr) *DataSize = size;
  return TRUE;
}

BOOLEAN Overlaps(const SPAN& A, const SPAN& B) {
  return A.Begin < B.End && B.Begin < A.End ? TRUE : FALSE;
}

// The resource blocks, in file order; with Spans NULL only counted. FALSE
// (reported) for a block cut short, a name not terminated or not plain,
// data past the end or a block inside the one before. Blocks with another
// verify code are skipped, as the core skips them.
BOOLEAN ScanResources(const CHECK* c, SPAN* Spans, UINTN Capacity, UINTN* Count) {
  const char* const block = kResourceTemplate;
  UINTN n = 0;
  for (UINT32 from = 1; from < c->Size;) {
    UINT32 found = 0;
    if (!Find(c->Data + from, c->Size - from, block, kPackResourceSignatureBytes, &found)) break;
    const UINT32 at = from + found;
    from = at + 1;
    if ((UINT64)at + kPackResourceHeaderBytes > c->Size)
      return Damaged(block, "header runs past the end of the file");
    const UINT8* header = c->Data + at;
    if (ReadLe16(header + kPackResourceCodeField) != kPackResourceVerifyCode) continue;
    const CHAR8* name = (const CHAR8*)(header + kPackResourceNameField);
    if (StringLengthBounded(name, kPackResourceNameBytes) >= kPackResourceNameBytes)
      return Damaged(block, "name is not terminated");
    if (!IsPlainFileNameA(name)) return Damaged(block, "name is not a plain file name");
    const SPAN span = {
        at, (UINT64)at + kPackResourceHeaderBytes + ReadLe32(header + kPackResourceSizeField)};
    if (span.End > c->Size) return Damaged(block, "data runs past the end of the file");
    if (Spans != nullptr) {
      if (n > 0 && span.Begin < Spans[n - 1].End)
        return Damaged(block, "lies inside the resource before it");
      // The core saves the first resource of a name (compared without
      // regard to letter case): a later one is never used. Both names are
      // terminated in their fields, checked above.
      for (UINTN k = 0; k < n && k < Capacity; ++k)
        if (StringEqualIgnoringCase(
                name, (const CHAR8*)(c->Data + Spans[k].Begin + kPackResourceNameField)))
          return Damaged(block, "has the name of a resource before it");
      if (n < Capacity) Spans[n] = span;
    }
    ++n;
  }
  *Count = n;
  return TRUE;
}

// Does Span overlap one of the Count resources (ascending, apart)?
BOOLEAN OverlapsResource(const SPAN& Span, const SPAN* Resources, UINTN Count) {
  UINTN low = 0, high = Count;  // the first resource that begins at or behind Span.End
  while (low < high) {
    const UINTN mid = low + (high - low) / 2;
    if (Resources[mid].Begin < Span.End)
      low = mid + 1;
    else
      high = mid;
  }
  return low > 0 && Overlaps(Span, Resources[low - 1]);
}

BOOLEAN CheckPackage(const UINT8* Data, UINT32 Size, SHELL_PACKAGE* Package) {
  CHECK* c = (CHECK*)AllocateZeroedPool(gBS, EfiBootServicesData, sizeof(CHECK));
  if (c == nullptr) {
    Print(WSTR("Error: no memory to check the package\r\n"));
    return FALSE;
  }
  c->Data = Data;
  c->Size = Size;
  BOOLEAN ok = FALSE;
  SPAN* resources = nullptr;
  UINTN resourceCount = 0;
  do {
    UINT32 at = 0;
    if (!Find(Data, Size, kRomPackTemplate, kPackSignatureBytes, &at) ||
        !CheckImageBlock(c, at, FALSE, kRomPackTemplate, nullptr, nullptr))
      break;
    UINT32 biosCount = 1;
    Package->FirstImage[0] = 0;
    UINTN names = 0;  // the image names read, as offsets into Data
    if (Find(Data, Size, kExtPackTemplate, kPackSignatureBytes, &at)) {
      UINT64 end = (UINT64)at + kPackFirstImageNameField;
      if (end > Size || !ReadName(Data, Size, end, Package->FirstImage, &end)) {
        Damaged(kExtPackTemplate, "runs past the end of the file or its name is too long");
        break;
      }
      biosCount = Data[at + kPackBiosCountField];
      // The first image counts; the core names images 01 to 99 only.
      if (biosCount == 0) {
        Damaged(kExtPackTemplate, "gives a BIOS count of 0");
        break;
      }
      if (biosCount > kPackMaxFurtherImage + 1) {
        Damaged(kExtPackTemplate, "gives a BIOS count over 100");
        break;
      }
      if (Package->FirstImage[0] == 0) {
        Damaged(kExtPackTemplate, "names the first image with an empty name");
        break;
      }
      c->NameAt[names++] = at + kPackFirstImageNameField;
      AddSpan(c, at, end);
    } else if (Find(Data, Size, "#ROM_P01_", kPackSignatureBytes, &at)) {
      Damaged("#ROM_P01_", "has no #EXT_PACK: the core would only ever take the first image");
      break;
    }
    BOOLEAN imagesOk = TRUE;
    for (UINT32 n = 1; n < biosCount && imagesOk; ++n) {
      char block[kPackSignatureBytes + 1];
      FurtherImageTemplate(block, n);
      if (!Find(Data, Size, block, kPackSignatureBytes, &at)) {
        imagesOk = Damaged(block, "is missing (the BIOS count names it)");
        break;
      }
      imagesOk = CheckImageBlock(c, at, TRUE, block, nullptr, nullptr);
      if (!imagesOk) break;
      const UINT64 name = (UINT64)at + kPackImageHeaderBytes;
      if (Data[name] == 0) {
        imagesOk = Damaged(block, "has an empty name");
        break;
      }
      for (UINTN k = 0; k < names && imagesOk; ++k)
        if (SameName(Data, c->NameAt[k], name))
          imagesOk = Damaged(block, "has the name of an image before it");
      c->NameAt[names++] = name;
    }
    if (!imagesOk) break;
    Package->IniOffset = 0;
    Package->IniSize = 0;
    if (Find(Data, Size, kIniPackTemplate, kPackSignatureBytes, &at) &&
        !CheckImageBlock(c, at, FALSE, kIniPackTemplate, &Package->IniOffset, &Package->IniSize))
      break;

    // No two image or settings spans overlap: a sweep in file order.
    for (UINTN i = 1; i < c->SpanCount; ++i)
      for (UINTN k = i; k > 0 && c->Spans[k].Begin < c->Spans[k - 1].Begin; --k) {
        const SPAN t = c->Spans[k];
        c->Spans[k] = c->Spans[k - 1];
        c->Spans[k - 1] = t;
      }
    UINT64 reach = 0;
    BOOLEAN apart = TRUE;
    for (UINTN i = 0; i < c->SpanCount && apart; ++i) {
      if (c->Spans[i].Begin < reach) apart = FALSE;
      if (c->Spans[i].End > reach) reach = c->Spans[i].End;
    }
    if (!apart) {
      Damaged("image blocks", "overlap");
      break;
    }

    if (!ScanResources(c, nullptr, 0, &resourceCount)) break;
    if (resourceCount > 0) {
      resources = (SPAN*)AllocateZeroedPool(gBS, EfiBootServicesData, resourceCount * sizeof(SPAN));
      if (resources == nullptr) {
        Print(WSTR("Error: no memory to check the package\r\n"));
        break;
      }
      UINTN again = 0;
      if (!ScanResources(c, resources, resourceCount, &again)) break;
    }
    BOOLEAN clear = TRUE;
    for (UINTN i = 0; i < c->SpanCount && clear; ++i)
      if (OverlapsResource(c->Spans[i], resources, resourceCount)) clear = FALSE;
    if (!clear) {
      Damaged("#EXT_RESRC", "overlaps an image block");
      break;
    }
    ok = TRUE;
  } while (FALSE);
  FreePoolIfSet(gBS, resources);
  gBS->FreePool(c);
  return ok;
}

BOOLEAN HoldsRomPack(const UINT8* Data, UINT32 Size) {
  UINT32 at = 0;
  return Find(Data, Size, kRomPackTemplate, kPackSignatureBytes, &at);
}

// The running application's file name for the core's file services, which
// open names relative to the shell's current directory: Argv[0] without a
// volume ("fs0:"), and without the current directory when it is given
// from the root. FALSE when it lies elsewhere.
BOOLEAN ApplicationFileName(const CHAR16* Argument, CHAR16* Name) {
  const CHAR16* rest = Argument;
  for (const CHAR16* p = Argument; *p != 0; ++p)
    if (*p == ':') rest = p + 1;
  if (*rest == '\\') {
    const CHAR16* directory = GetShellCurrentDirectory(gImageHandle);
    if (directory == nullptr) return FALSE;
    for (const CHAR16* p = directory; *p != 0; ++p)
      if (*p == ':') directory = p + 1;
    UINTN length = StringLength(directory);
    while (length > 0 && directory[length - 1] == '\\') --length;
    for (UINTN i = 0; i < length; ++i) {
      const CHAR16 a = rest[i], b = directory[i];
      const CHAR16 la = a >= 'A' && a <= 'Z' ? (CHAR16)(a + 0x20) : a;
      const CHAR16 lb = b >= 'A' && b <= 'Z' ? (CHAR16)(b + 0x20) : b;
      if (la != lb) return FALSE;
    }
    if (rest[length] != '\\') return FALSE;
    rest += length + 1;
  }
  return *rest != 0 && StringCopy(Name, kPathChars, rest);
}

// Reads Name through the core; NULL when it cannot be read or is empty.
UINT8* ReadFile(FLASH_NAMED_LOAD_FILE_TO_BUFFER Load, CHAR16* Name, UINT32* Size) {
  UINT8* data = nullptr;
  *Size = 0;
  if (Load == nullptr || !Load(Name, &data, Size) || data == nullptr || *Size == 0) {
    FreePoolIfSet(gBS, data);
    *Size = 0;
    return nullptr;
  }
  return data;
}

// Key=value of the [EDT] section of the settings text; the commands in
// key order Command1 to Command9. Comment lines start with ';'.
UINTN ReadEdtCommands(const UINT8* Text, UINT32 Size, CHAR16 (*Commands)[kEdtCommandChars]) {
  for (UINTN i = 0; i < kEdtCommands; ++i) Commands[i][0] = 0;
  BOOLEAN inSection = FALSE;
  UINTN found = 0;
  for (UINT32 line = 0; line < Size;) {
    UINT32 end = line;
    while (end < Size && Text[end] != '\n' && Text[end] != '\r') ++end;
    UINT32 b = line, e = end;
    while (b < e && (Text[b] == ' ' || Text[b] == '\t')) ++b;
    while (e > b && (Text[e - 1] == ' ' || Text[e - 1] == '\t')) --e;
    line = end + 1;
    if (b == e || Text[b] == ';') continue;
    if (Text[b] == '[') {
      const char edt[] = "[EDT]";
      inSection = e - b == 5 ? TRUE : FALSE;
      for (UINT32 i = 0; i < 5 && inSection; ++i) {
        const UINT8 ch =
            Text[b + i] >= 'a' && Text[b + i] <= 'z' ? Text[b + i] - 0x20 : Text[b + i];
        if (ch != (UINT8)edt[i]) inSection = FALSE;
      }
      continue;
    }
    if (!inSection) continue;
    const char key[] = "command";
    UINT32 i = 0;
    for (; i < 7 && b + i < e; ++i) {
      const UINT8 ch = Text[b + i] >= 'A' && Text[b + i] <= 'Z' ? Text[b + i] + 0x20 : Text[b + i];
      if (ch != (UINT8)key[i]) break;
    }
    if (i != 7 || b + 9 > e || Text[b + 7] < '1' || Text[b + 7] > '9') continue;
    UINT32 v = b + 8;
    while (v < e && (Text[v] == ' ' || Text[v] == '\t')) ++v;
    if (v >= e || Text[v] != '=') continue;
    ++v;
    while (v < e && (Text[v] == ' ' || Text[v] == '\t')) ++v;
    CHAR16* out = Commands[Text[b + 7] - '1'];
    UINTN n = 0;
    for (; v < e && n + 1 < kEdtCommandChars; ++v) out[n++] = Text[v];
    out[n] = 0;
    // A command cut by the buffer would send other data: an entry too
    // short to be a command stands in for it, and it is refused.
    if (v < e) {
      out[0] = '-';
      out[1] = 0;
    }
    ++found;
  }
  return found;
}

// Queues the package's EDT commands in the core, which keeps them until
// they are sent; nothing reaches the firmware here. *Queued tells whether
// there was a command.
BOOLEAN QueueEdtCommands(FLASH_CORE_PROTOCOL* Core, const SHELL_PACKAGE* Package, BOOLEAN* Queued) {
  *Queued = FALSE;
  if (Package->IniSize == 0) return TRUE;
  CHAR16(*commands)
  [kEdtCommandChars] = (CHAR16(*)[kEdtCommandChars])AllocateZeroedPool(
      gBS, EfiBootServicesData, kEdtCommands * kEdtCommandChars * sizeof(CHAR16));
  if (commands == nullptr) {
    Print(WSTR("Error: no memory for the EDT commands\r\n"));
    return FALSE;
  }
  BOOLEAN ok = TRUE;
  if (ReadEdtCommands(Package->Data + Package->IniOffset, Package->IniSize, commands) > 0) {
    auto set = Entry<NAMED_SET_COMMAND_EDT>(Core, u"SetCommand_Edt");
    auto enabled = Entry<NAMED_BOOLEAN_QUERY>(Core, u"GetEnableStatus_Edt");
    auto send = Entry<NAMED_BOOLEAN_QUERY>(Core, u"ProcUpdCommand_Edt");
    if (set == nullptr || enabled == nullptr || send == nullptr) {
      Print(WSTR("Error: the flash core cannot send EDT commands; nothing was flashed\r\n"));
      ok = FALSE;
    }
    for (UINTN i = 0; i < kEdtCommands && ok; ++i) {
      if (commands[i][0] == 0) continue;
      if (!set(commands[i])) {
        Print(WSTR("Error: [EDT] Command%d of the package is refused; nothing was flashed\r\n"),
              (int)(i + 1));
        ok = FALSE;
      }
    }
    *Queued = ok;
  }
  gBS->FreePool(commands);
  return ok;
}

}  // namespace

BOOLEAN OpenShellPackage(FLASH_CORE_PROTOCOL* Core, const CHAR16* ApplicationArgument,
                         const CHAR16* FileName, SHELL_PACKAGE* Package, UINT8** Input,
                         UINT32* InputSize) {
  ZeroBytes(Package, sizeof(*Package));
  *Input = nullptr;
  *InputSize = 0;
  auto setName = Entry<NAMED_SET_APPLICATION_NAME>(Core, u"SetApplicationName");
  auto setStatus = Entry<NAMED_BOOLEAN_QUERY>(Core, u"SetPackageStatus");
  auto getStatus = Entry<NAMED_BOOLEAN_QUERY>(Core, u"GetPackageStatus");
  auto load = Entry<FLASH_NAMED_LOAD_FILE_TO_BUFFER>(Core, u"LoadFileToBuffer");
  if (setName == nullptr || setStatus == nullptr || getStatus == nullptr || load == nullptr)
    return TRUE;  // a core without packages: FILE is read as usual

  CHAR16 name[kPathChars];
  BOOLEAN runningPackage = FALSE;
  if (ApplicationArgument != nullptr && ApplicationFileName(ApplicationArgument, name)) {
    setName(name);
    runningPackage = setStatus() && getStatus();
  }
  UINT8* data = nullptr;
  UINT32 size = 0;
  if (FileName != nullptr) {
    data = ReadFile(load, (CHAR16*)FileName, &size);
    if (data == nullptr) return TRUE;
    *Input = data;
    *InputSize = size;
    if (!HoldsRomPack(data, size)) return TRUE;
    // The core's resources come from the package given.
    setName((CHAR16*)FileName);
    setStatus();
  } else {
    if (!runningPackage) return TRUE;
    data = ReadFile(load, name, &size);
    if (data == nullptr) {
      Print(WSTR("Error: cannot read the package %s\r\n"), name);
      return FALSE;
    }
    *Input = data;
    *InputSize = size;
  }
  if (!CheckPackage(data, size, Package)) {
    gBS->FreePool(data);
    *Input = nullptr;
    *InputSize = 0;
    return FALSE;
  }
  Package->Active = TRUE;
  Package->Data = data;
  Package->Size = size;
  return TRUE;
}

BOOLEAN CopyShellPackageSettings(const SHELL_PACKAGE* Package, UINT8** Text, UINT32* Size) {
  if (!Package->Active || Package->IniSize == 0) return FALSE;
  UINT8* copy = (UINT8*)AllocateZeroedPool(gBS, EfiBootServicesData, Package->IniSize);
  if (copy == nullptr) return FALSE;
  CopyBytes(copy, Package->Data + Package->IniOffset, Package->IniSize);
  *Text = copy;
  *Size = Package->IniSize;
  return TRUE;
}

BOOLEAN TakeShellPackageImage(FLASH_CORE_PROTOCOL* Core, SHELL_PACKAGE* Package,
                              const FUNCTIONAL_SWITCH* Switch, UINT8** Data, UINT32* Size) {
  if (!Package->Active) return TRUE;
  const CHAR16* wanted = WSTR("");
  VOID* image = nullptr;
  UINT32 imageSize = 0;
  if (Switch->EnableMultiFd != 0) {
    wanted = Switch->MFDFileBios;
    if (StringLengthBounded(wanted, kShellPackageNameChars) >= kShellPackageNameChars ||
        wanted[0] == 0) {
      // No name: the core hands out the first image, another board's BIOS,
      // unless the selection failed at an entry that matched (the core then
      // names it).
      const EFI_STATUS status = Core->LoadPackageFD(*Data, *Size, WSTR(""), &image, &imageSize);
      FreePoolIfSet(gBS, image);
      if (status == kMultiFdSelectionFailed)
        Print(
            WSTR("Error: the [MULTI_FD] entry that matches this board names a file over 63 "
                 "characters; nothing was flashed\r\n"));
      else
        Print(
            WSTR("Error: no [MULTI_FD] entry of the package matches this board; nothing was "
                 "flashed\r\n"));
      return FALSE;
    }
  }
  const EFI_STATUS status = Core->LoadPackageFD(*Data, *Size, (CHAR16*)wanted, &image, &imageSize);
  if (EFI_ERROR(status) || image == nullptr || imageSize == 0) {
    FreePoolIfSet(gBS, image);
    const CHAR16* name = wanted[0] != 0 ? wanted : Package->FirstImage;
    // The core's answer for a name it does not find reads as a size error.
    if (status == kPackageNoImageOfThatName)
      Print(WSTR("Error: the package holds no image %s; nothing was flashed\r\n"), name);
    else
      Print(WSTR("Error: the package's image %s cannot be taken - %r; nothing was flashed\r\n"),
            name, status);
    return FALSE;
  }
  if (!QueueEdtCommands(Core, Package, &Package->EdtQueued)) {
    gBS->FreePool(image);
    return FALSE;
  }
  Print(WSTR("Package image: %s (%d bytes)\r\n"),
        wanted[0] != 0
            ? wanted
            : (Package->FirstImage[0] != 0 ? Package->FirstImage : WSTR("the first image")),
        imageSize);
  gBS->FreePool(*Data);
  *Data = (UINT8*)image;
  *Size = imageSize;
  Package->Active = FALSE;
  Package->Data = nullptr;
  Package->IniSize = 0;
  return TRUE;
}

BOOLEAN SendShellPackageEdt(FLASH_CORE_PROTOCOL* Core, const SHELL_PACKAGE* Package) {
  if (!Package->EdtQueued) return TRUE;
  auto enabled = Entry<NAMED_BOOLEAN_QUERY>(Core, u"GetEnableStatus_Edt");
  auto send = Entry<NAMED_BOOLEAN_QUERY>(Core, u"ProcUpdCommand_Edt");
  if (enabled == nullptr || send == nullptr) return FALSE;
  if (enabled() && !send()) {
    Print(WSTR("Error: the EDT commands were not accepted; nothing was flashed\r\n"));
    return FALSE;
  }
  return TRUE;
}
