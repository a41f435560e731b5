// Fuzzing of [MULTI_FD] entries (MultiFdCmp) against a fixed virtual board
// with two PCI functions and three I/O port ranges. Each answer is
// compared with a model of the entry syntax written from the format: the
// fields (split at ',', trimmed, empty pieces dropped, at most 100 of the
// first 255 characters), the four entry types, hexadecimal numbers, the
// board's registers and ports (all ones where nothing answers; a read of
// no device, an unaligned register or past port FFFFh fails), and the
// three file names that a match names (each under 64 characters). The
// outputs are guarded on both sides and stay untouched unless it matched.
//
// An input is: the entry in UTF-16LE (up to the first 0 character), then
// nothing else; the model name of the board is "BOARD-X".
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/multi_image.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"
#include "tests/support/wide_text.h"

namespace {

using testfuzz::Rng;

constexpr const char16_t* kModel = u"BOARD-X";

// 00:1F.0 offset 00h holds A3048086h and 08h 00007007h; 02:00.3 offset 2Ch
// 00017007h; port 72h holds 5Ah, ports 80h-81h 0112h, ports 400h-403h
// 100400D3h.
struct Register {
  uint8_t bus, device, function;
  uint16_t offset;
  uint32_t value;
};
const Register kRegisters[] = {
    {0, 0x1F, 0, 0, 0xA3048086}, {0, 0x1F, 0, 8, 0x7007}, {2, 0, 3, 0x2C, 0x17007}};
struct Ports {
  uint16_t port;
  uint8_t width;
  uint32_t value;
};
const Ports kPorts[] = {{0x72, 1, 0x5A}, {0x80, 2, 0x0112}, {0x400, 4, 0x100400D3}};

using Rig = testfuzz::PlatformRig;

Rig& SharedRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    sim::vfw::PlatformConfig c;
    for (const Register& reg : kRegisters) {
      sim::vfw::PciFunctionConfig* f = nullptr;
      for (auto& existing : c.pci)
        if (existing.bus == reg.bus && existing.device == reg.device &&
            existing.function == reg.function)
          f = &existing;
      if (f == nullptr) {
        c.pci.push_back({reg.bus, reg.device, reg.function, {}});
        f = &c.pci.back();
      }
      f->registers.push_back({reg.offset, reg.value});
    }
    for (const Ports& p : kPorts) c.ioPorts.push_back({p.port, p.width, p.value});
    r->Install(std::move(c));
    return r;
  }();
  return *rig;
}

// ---------------------------------------------------------------------------
// The model.

uint8_t ConfigByte(uint8_t bus, uint8_t device, uint8_t function, uint32_t at) {
  for (const Register& r : kRegisters)
    if (r.bus == bus && r.device == device && r.function == function && at / 4 == r.offset / 4u)
      return static_cast<uint8_t>(r.value >> (8 * (at % 4)));
  return 0xFF;
}

uint8_t PortByte(uint32_t port) {
  for (const Ports& p : kPorts)
    if (port >= p.port && port < uint32_t{p.port} + p.width)
      return static_cast<uint8_t>(p.value >> (8 * (port - p.port)));
  return 0xFF;
}

using testtext::HexValue;

std::vector<std::u16string> Split(const std::u16string& text, char16_t separator, bool trim,
                                  size_t max) {
  std::vector<std::u16string> pieces;
  size_t i = 0;
  while (i < text.size() && pieces.size() < max) {
    if (text[i] == separator) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != separator) ++i;
    std::u16string piece = text.substr(start, i - start);
    if (trim) {
      const size_t first = piece.find_first_not_of(u' ');
      piece = first == std::u16string::npos
                  ? u""
                  : piece.substr(first, piece.find_last_not_of(u' ') + 1 - first);
    }
    pieces.push_back(piece);
    if (i < text.size()) ++i;
  }
  return pieces;
}

EFI_STATUS ModelPci(const std::vector<std::u16string>& f) {
  if (f.size() < 7) return kMultiFdPciFields;
  const auto bus = static_cast<uint8_t>(HexValue(f[1])),
             device = static_cast<uint8_t>(HexValue(f[2])),
             function = static_cast<uint8_t>(HexValue(f[3])),
             offset = static_cast<uint8_t>(HexValue(f[4]));
  // No such device or function, or an unaligned dword: the read fails.
  if (device > 31 || function > 7 || offset % 4 != 0) return kMultiFdPciReadFail;
  uint32_t data = 0;
  for (uint32_t i = 0; i < 4; ++i)
    data |= uint32_t{ConfigByte(bus, device, function, offset + i)} << (8 * i);
  return (data & HexValue(f[5])) == HexValue(f[6]) ? kMultiFdMatch : kMultiFdNotMatch;
}

EFI_STATUS ModelIo(const std::vector<std::u16string>& f) {
  if (f.size() < 4) return kMultiFdIoFields;
  const auto width = static_cast<uint8_t>(f[2].size() / 2);
  if (width != 1 && width != 2 && width != 4) return kMultiFdNotMatch;
  const auto port = static_cast<uint16_t>(HexValue(f[1]));
  if (uint32_t{port} + width > 0x10000) return kMultiFdNotMatch;  // past the port space: no read
  uint32_t data = 0;
  for (uint32_t i = 0; i < width; ++i) data |= uint32_t{PortByte(port + i)} << (8 * i);
  return (data & HexValue(f[2])) == HexValue(f[3]) ? kMultiFdMatch : kMultiFdNotMatch;
}

struct Outcome {
  EFI_STATUS status;
  std::u16string files[3];
};

Outcome ModelCmp(const std::u16string& entry) {
  const std::u16string work = entry.substr(0, kMultiFdEntryChars - 1);
  const std::vector<std::u16string> f = Split(work, u',', true, kMultiFdMaxFields);
  if (f.empty()) return {kMultiFdEmptyEntry, {}};
  EFI_STATUS status = kMultiFdNotMatch;
  uint64_t files = 0;
  if (f[0] == u"IO") {
    status = ModelIo(f);
    files = 4;
  } else if (f[0] == u"PCI") {
    status = ModelPci(f);
    files = 7;
  } else if (f[0] == u"MPCIIO") {
    const uint32_t n = f.size() < 2 ? 0 : HexValue(f[1]);
    files = uint64_t{n} + 2;
    if (f.size() < 2 || n == 0 || f.size() < uint64_t{n} + 3) {
      status = kMultiFdMixFields;
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        const std::vector<std::u16string> parts = Split(f[i + 2], u'-', false, kMultiFdMaxParts);
        if (parts.empty()) {
          status = kMultiFdMixFields;
          break;
        }
        if (parts[0] == u"IO")
          status = ModelIo(parts);
        else if (parts[0] == u"PCI")
          status = ModelPci(parts);
        else
          continue;
        if (status == kMultiFdMatch) break;
      }
    }
  } else if (f[0] == u"ID") {
    status = f.size() < 2 ? kMultiFdIdFields : (f[1] == kModel ? kMultiFdMatch : kMultiFdNotMatch);
    files = 2;
  }
  if (status != kMultiFdMatch) return {status, {}};
  Outcome out{kMultiFdMatch, {}};
  for (uint64_t k = 0; k < 3; ++k) {
    const std::u16string name = files + k < f.size() ? f[files + k] : u"";
    if (name.size() >= kMultiFdFileChars) return {kMultiFdNameTooLong, {}};
    out.files[k] = name;
  }
  return out;
}

// ---------------------------------------------------------------------------
// One entry. Returns an empty string or what went wrong.

std::string CheckEntry(std::u16string entry, EFI_STATUS* seen = nullptr) {
  SharedRig();
  entry = entry.substr(0, entry.find(u'\0'));
  std::vector<CHAR16> text(entry.begin(), entry.end());
  text.push_back(0);
  std::vector<CHAR16> model(kModel, kModel + std::char_traits<char16_t>::length(kModel) + 1);
  constexpr CHAR16 kGuard = 0xBEEF;
  CHAR16 outputs[3][kMultiFdFileChars + 2];
  for (auto& o : outputs)
    for (CHAR16& c : o) c = kGuard;
  const EFI_STATUS status =
      MultiFdCmp(text.data(), model.data(), outputs[0] + 1, outputs[1] + 1, outputs[2] + 1);
  if (seen != nullptr) *seen = status;
  SharedRig().platform->ClearCalls();
  SharedRig().platform->Board().ClearReads();
  if (std::u16string(text.begin(), text.end() - 1) != entry) return "the entry changed";
  const Outcome expected = ModelCmp(entry);
  if (status != expected.status)
    return "status " + std::to_string(status & 0xFF) + " where the model gives " +
           std::to_string(expected.status & 0xFF);
  for (int k = 0; k < 3; ++k) {
    const CHAR16* o = outputs[k];
    if (o[0] != kGuard || o[kMultiFdFileChars + 1] != kGuard) return "a file name overran";
    if (status != kMultiFdMatch) {
      for (size_t i = 1; i <= kMultiFdFileChars; ++i)
        if (o[i] != kGuard) return "a file name written without a match";
      continue;
    }
    std::u16string name;
    for (size_t i = 1; i <= kMultiFdFileChars && o[i] != 0; ++i) name += o[i];
    if (name != expected.files[k]) return "a file name differs from the model";
  }
  return "";
}

std::string CheckInput(const uint8_t* data, size_t size) {
  std::u16string entry;
  for (size_t i = 0; i + 1 < size; i += 2)
    entry += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  return CheckEntry(entry);
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("multi fd", CheckInput(data, size));
}

#else

namespace {

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string Number(Rng& rng) {
  static const char* const kNumbers[] = {
      "0",   "1F", "2",        "3",         "8",    "2C",   "72",       "80",
      "400", "FF", "ff",       "FFFF",      "5A",   "0112", "100400D3", "7007",
      "",    "x",  "FFFFFFFF", "123456789", "00FF", " 8 ",  "17007"};
  return kNumbers[rng.Below(std::size(kNumbers))];
}

std::string FileName(Rng& rng) {
  if (rng.OneIn(10)) return std::string(60 + rng.Below(8), 'f');  // around the field's limit
  static const char* const kNames[] = {"bios.fd", "me.bin", "plat.ini", "", " a b ", "x"};
  return kNames[rng.Below(std::size(kNames))];
}

std::string Condition(Rng& rng, char separator) {
  const std::string s(1, separator);
  if (rng.OneIn(2)) return "IO" + s + Number(rng) + s + Number(rng) + s + Number(rng);
  return "PCI" + s + Number(rng) + s + Number(rng) + s + Number(rng) + s + Number(rng) + s +
         Number(rng) + s + Number(rng);
}

std::u16string RandomEntry(Rng& rng) {
  std::string e;
  switch (rng.Below(5)) {
    case 0:
      e = Condition(rng, ',');
      break;
    case 1: {
      const size_t n = rng.Below(4);
      e = "MPCIIO," + (rng.OneIn(5) ? Number(rng) : std::to_string(n));
      for (size_t i = 0; i < n; ++i) e.append(",").append(Condition(rng, '-'));
      break;
    }
    case 2:
      e = std::string("ID,") + (rng.OneIn(2) ? "BOARD-X" : "board-x");
      break;
    case 3:
      e = std::string(rng.Below(6), ',') + Number(rng);
      break;
    default:
      e = std::string(1 + rng.Below(300), rng.OneIn(2) ? ',' : ' ');
      break;
  }
  const size_t names = rng.Below(4);
  for (size_t i = 0; i < names; ++i) e += std::string(rng.Below(2), ' ') + "," + FileName(rng);
  if (rng.OneIn(10)) e += std::string(250, ',');
  return Wide(e);
}

TEST(MultiFdFuzzTest, GeneratedEntriesMatchTheModel) {
  Rng rng(0x5EEDFD00);
  bool matched = false;
  for (int i = 0; i < 6000; ++i) {
    EFI_STATUS status = 0;
    const std::u16string entry = RandomEntry(rng);
    ASSERT_EQ(CheckEntry(entry, &status), "")
        << "case " << i << ": " << std::string(entry.begin(), entry.end());
    matched = matched || status == kMultiFdMatch;
  }
  EXPECT_TRUE(matched) << "the generator never reached a match";
}

TEST(MultiFdFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("multi_fd_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Entries at the edges: each condition kind on the board's real values,
// reads that cross a register or end at port FFFFh, N far beyond the
// fields, a file name of 63 and of 64 characters, an entry past 255.
TEST(MultiFdFuzzTest, EdgeEntriesMatchTheModel) {
  const std::string cases[] = {
      "PCI,0,1F,0,08,FFFFFFFF,7007,a.fd,b.me,c.ini",
      "PCI,0,1F,0,06,FFFF0000,70070000,a",
      "PCI,2,0,3,2C,FFFF,7007",
      "IO,72,FF,5A,a,b,c",
      "IO,80,FFFF,0112,a",
      "IO,400,FFFFFFFF,100400D3",
      "IO,FFFF,FFFF,FFFF",
      "IO,FFFE,FFFFFFFF,FFFFFFFF",
      "IO,72,FFF,5A",
      "MPCIIO,2,X-1,IO-72-FF-5A,fd,me,ini",
      "MPCIIO,FFFFFFFF,IO-72-FF-5A",
      "MPCIIO,1,-,a",
      "ID,BOARD-X," + std::string(63, 'n'),
      "ID,BOARD-X," + std::string(64, 'n'),
      "ID,BOARD-X,," + std::string(300, 'n'),
      std::string(254, ' ') + "ID,BOARD-X",
  };
  for (const std::string& c : cases) EXPECT_EQ(CheckEntry(Wide(c)), "") << c;
}

}  // namespace

#endif
