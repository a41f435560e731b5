// Deterministic fuzzing of the shell tool's package check: hostile packages
// (sound ones with offsets, sizes, counts, names and verify codes changed,
// cut anywhere, signatures repeated) given as FILE to OpenShellPackage,
// with the real core behind its named entries. A package the check accepts
// must be one the core reads without finding damage: LoadPackageFD never
// answers EFI_VOLUME_CORRUPTED for it, and TakeShellPackageImage agrees
// with LoadPackageFD on every name. A refused package leaves no buffer.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput,
// which runs the same checks on each input and, for one in sixteen, on a
// generated package seeded by it.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/driver_state_fixture.h"
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "shell/shell_package.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/package_builder.h"
#include "tests/support/fuzz_rig.h"
#include "tests/support/package_damage.h"

namespace {

using test_package::Bytes;
using testfuzz::Rng;

const char16_t* const kNames[] = {u"", u"a.bin", u"b.bin", u"c.bin", u"zz.bin"};

// What went wrong with one package, or "" when the check kept its promise.
std::string CheckPackage(sim::TestBed& bed, const Bytes& package) {
  bed.fs().WriteHostFile("pkg.efi", std::string(package.begin(), package.end()));
  FLASH_CORE_PROTOCOL* core = &g_sFlashCoreProtocol;
  SHELL_PACKAGE shellPackage;
  UINT8* data = reinterpret_cast<UINT8*>(1);
  UINT32 size = 7;
  const BOOLEAN open =
      OpenShellPackage(core, nullptr, (const CHAR16*)u"pkg.efi", &shellPackage, &data, &size);
  if (!open) return data == nullptr && size == 0 ? "" : "a refused package left its buffer";
  if (data == nullptr) return package.empty() ? "" : "a readable FILE was not read";
  std::string fault;
  if (shellPackage.Active) {
    for (const char16_t* name : kNames) {
      VOID* image = nullptr;
      UINT32 imageSize = 0;
      const EFI_STATUS status = core->LoadPackageFD(data, size, (CHAR16*)name, &image, &imageSize);
      if (image != nullptr) gBS->FreePool(image);
      if (status == EFI_VOLUME_CORRUPTED && fault.empty())
        fault = "the core found damage in an accepted package";
      FUNCTIONAL_SWITCH sw = {};
      sw.EnableMultiFd = 1;
      for (size_t i = 0; name[i] != 0 && i < 63; ++i) sw.MFDFileBios[i] = name[i];
      SHELL_PACKAGE copy = shellPackage;
      VOID* buffer = nullptr;
      if (gBS->AllocatePool(EfiBootServicesData, size, &buffer) != EFI_SUCCESS) return "no pool";
      UINT8* copyData = static_cast<UINT8*>(buffer);
      std::memcpy(copyData, data, size);
      copy.Data = copyData;
      UINT32 copySize = size;
      const BOOLEAN taken = TakeShellPackageImage(core, &copy, &sw, &copyData, &copySize);
      const bool expected = name[0] != 0 && status == EFI_SUCCESS;
      if ((taken != FALSE) != expected && fault.empty())
        fault = "TakeShellPackageImage and LoadPackageFD disagree";
      gBS->FreePool(copyData);
    }
  }
  gBS->FreePool(data);
  return fault;
}

uint32_t EdgeValue(Rng& rng, size_t size) {
  const uint32_t values[] = {
      0,          1,          16,        17, uint32_t(size), uint32_t(size - 1), uint32_t(size + 1),
      0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0};
  return rng.OneIn(3) ? uint32_t(rng.Next()) : values[rng.Below(10)];
}

Bytes HostilePackage(Rng& rng) {
  test_package::Package p;
  p.first = {"a.bin", std::string(1 + rng.Below(40), 'A')};
  p.further = {{"b.bin", std::string(1 + rng.Below(40), 'B')},
               {"c.bin", std::string(1 + rng.Below(40), 'C')}};
  if (rng.OneIn(2)) p.ini = "[MULTI_FD]\r\nFlag=1\r\n";
  p.resources = {{"FwUpdLcl.efi", "tool"}, {rng.OneIn(6) ? "../me.bin" : "me.bin", "me"}};
  if (rng.OneIn(8)) p.resources[0].verifyCode = 0x1234;
  if (rng.OneIn(8)) p.withExtPack = false;
  if (rng.OneIn(8)) p.biosCount = int(rng.Below(256));
  test_package::Layout l;
  Bytes b = test_package::Build(p, &l);
  test_package::Damage(rng, p, l, b, EdgeValue);
  return b;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::TestBed* bed = &testfuzz::SharedBed();
  ResetModuleStates();
  const Bytes input(data, data + size);
  if (!CheckPackage(*bed, input).empty()) __builtin_trap();
  if (size >= 9 && (data[0] & 0xF0) == 0xB0) {
    uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof(seed));
    Rng rng(seed);
    ResetModuleStates();
    if (!CheckPackage(*bed, HostilePackage(rng)).empty()) __builtin_trap();
  }
  return 0;
}

#else

namespace {

class ShellPackageFuzzTest : public DriverStateTest {};

TEST_F(ShellPackageFuzzTest, AcceptedPackagesAreOnesTheCoreReadsWithoutDamage) {
  Rng rng(0x5E11);
  size_t accepted = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    SCOPED_TRACE(i);
    ResetModuleStates();
    const Bytes package = HostilePackage(rng);
    EXPECT_EQ(CheckPackage(Bed(), package), "");
    // Whether it was accepted, from the core's flag and a second look.
    SHELL_PACKAGE p;
    UINT8* data = nullptr;
    UINT32 size = 0;
    Bed().fs().WriteHostFile("pkg.efi", std::string(package.begin(), package.end()));
    ResetModuleStates();
    if (OpenShellPackage(&g_sFlashCoreProtocol, nullptr, (const CHAR16*)u"pkg.efi", &p, &data,
                         &size))
      ++accepted;
    else
      ++refused;
    if (data != nullptr) gBS->FreePool(data);
  }
  // The generator reaches both sides of the check.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

}  // namespace

#endif
