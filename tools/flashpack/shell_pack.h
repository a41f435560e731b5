// flashpack shell: FlashShell.efi as built, with a core in its core
// container (the same "$_PEMBRO_DRV_IMG" container the launcher has), so
// that one file carries the whole tool. --ini fills the core's settings
// container first; the core's other containers stay as the given core has
// them, since the tool flashes the file named on its command line.
#pragma once

#include <ostream>
#include <string>

#include "host/command_line.h"
#include "host/file_io.h"
#include "host/containers.h"

namespace flashpack {

inline const std::vector<host::OptionDef>& ShellPackOptions() {
  static const std::vector<host::OptionDef> kOptions = {
      {"core", 0, true}, {"shell", 0, true}, {"ini", 0, true}, {"output", 'o', true}};
  return kOptions;
}

// The shell tool carrying core; with ini, the core's settings container
// holds it (refused when it does not fit or holds a tag or marker).
inline Bytes FillShell(ByteView shellTemplate, ByteView core, const std::optional<Bytes>& ini,
                       Warnings* warnings = nullptr) {
  Bytes filledCore(core.begin(), core.end());
  if (ini) {
    const std::string what = "the core (--core)";
    const host::PeImage pe = ParseImage(core, what, host::kPeSubsystemEfiBootServiceDriver);
    CheckFlatLayout(pe, what);
    const SignatureHits hits = ScanSignatures(core);
    CheckCoreSignatures(hits, what);
    if (ini->empty()) throw Error("the settings file (--ini) is empty");
    CheckPayloadClean(*ini, "the settings file (--ini)");
    FillContainer(filledCore, LocateContainer(core, pe, hits, kIniImageTag, what), *ini,
                  "the settings file (--ini)");
  }
  Bytes out = FillLauncher(shellTemplate, filledCore, nullptr, "shell tool");
  if (warnings != nullptr) {
    const SignatureHits hits = ScanSignatures(filledCore);
    const Container c = ReadContainer(filledCore, kIniImageTag, hits[kIniImageTag][0]);
    if (c.state == ContainerState::kOk && c.dataSize == 0)
      warnings->push_back(
          "the core carries no Platform.ini: the tool uses the defaults unless the current "
          "directory holds a Platform.ini");
  }
  return out;
}

inline int RunShellPack(const host::ParsedOptions& a, std::ostream& out, std::ostream& err) {
  auto name = [](const std::string& option) { return option == "output" ? "-o" : "--" + option; };
  if (!a.positional.empty())
    throw host::UsageError("unexpected argument '" + a.positional[0] + "'");
  for (const char* option : {"core", "shell", "output"})
    if (a.Value(option) == nullptr) throw host::UsageError("shell needs " + name(option));
  const std::string& output = *a.Value("output");
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& [option, path] : a.values)
    if (option != "output") inputs.emplace_back(name(option), path);
  host::CheckOutputPath(output, inputs);

  const Bytes shell = host::ReadInputFile(*a.Value("shell"), "--shell");
  const Bytes core = host::ReadInputFile(*a.Value("core"), "--core");
  std::optional<Bytes> ini;
  if (const std::string* path = a.Value("ini")) ini = host::ReadInputFile(*path, "--ini");
  Warnings warnings;
  const Bytes result = FillShell(shell, core, ini, &warnings);
  host::WriteOutputFile(output, result);
  for (const std::string& w : warnings) err << "flashpack: warning: " << w << "\n";
  out << "flashpack: wrote " << output << " (" << result.size() << " bytes)\n";
  return 0;
}

}  // namespace flashpack
