// The command line of flashpack: the commands and their options, reading the
// inputs and writing the output through the tools' shared helpers (a failed
// run leaves no output file behind).
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/file_io.h"
#include "tools/flashpack/inspect.h"
#include "host/containers.h"
#include "tools/flashpack/shell_pack.h"

namespace flashpack {

// Nothing ties this text to the tables in Commands(), so an option added there has to be described
// here by hand.
inline const char kUsage[] =
    "usage:\n"
    "  flashpack build --core FlashCore.efi --launcher FlashLauncher.efi --bios BIOS.bin\n"
    "                  --ini Platform.ini [--ec EC.bin] [--cert CER.bin] [--cert2 CR2.bin]\n"
    "                  [--allow-no-bvdt] -o FlashUpdate.efi\n"
    "  flashpack fill-core --core FlashCore.efi --bios BIOS.bin --ini Platform.ini [--ec EC.bin]\n"
    "                  [--cert CER.bin] [--cert2 CR2.bin] [--allow-no-bvdt] -o "
    "FlashCore.packed.efi\n"
    "  flashpack fill-launcher --launcher FlashLauncher.efi --core FlashCore.packed.efi\n"
    "                  -o FlashUpdate.efi\n"
    "  flashpack shell --core FlashCore.efi --shell FlashShellBare.efi [--ini Platform.ini]\n"
    "                  -o FlashShell.efi\n"
    "  flashpack package --shell FlashShell.efi --rom [NAME=]BIOS.bin ... -o PKG.efi\n"
    "  flashpack inspect FILE [--json] [--layout LAYOUT.txt]\n"
    "  flashpack --help | --version\n"
    "\n"
    "build fills the core's payload containers and puts the filled core into the\n"
    "launcher; fill-core and fill-launcher are its two halves. shell puts a core\n"
    "(with --ini in its settings container) into the shell tool FlashShell.efi.\n"
    "inspect lists what a file carries and exits with 1 when it lists problems;\n"
    "--layout writes the descriptor regions and firmware volumes of the carried BIOS\n"
    "image as a flashrom layout file. Options also take the form --core=FILE; --output\n"
    "is -o.\n";

using UsageError = host::UsageError;

inline std::string Quote(const std::string& path) {
  return "'" + path + "'";
}

struct Command {
  std::vector<host::OptionDef> options;
  std::vector<std::string> required;
};

// The options of the commands that fill the core image: the core, the
// launcher when the command packs one too, then what goes into the core.
inline std::vector<host::OptionDef> CoreFillOptions(bool withLauncher) {
  std::vector<host::OptionDef> options = {{"core", 0, true}};
  if (withLauncher) options.push_back({"launcher", 0, true});
  options.insert(options.end(), {{"bios", 0, true},
                                 {"ini", 0, true},
                                 {"ec", 0, true},
                                 {"cert", 0, true},
                                 {"cert2", 0, true},
                                 {"output", 'o', true},
                                 {"allow-no-bvdt", 0, false}});
  return options;
}

// Built on the first call and shared afterwards. package is absent because RunCli hands it off
// before the lookup. A command added here without its own branch in RunCli ends up in RunPackage,
// which dereferences the output option and so needs it in the required list.
inline const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> kCommands = {
      {"build", {CoreFillOptions(true), {"core", "launcher", "bios", "ini", "output"}}},
      {"fill-core", {CoreFillOptions(false), {"core", "bios", "ini", "output"}}},
      {"fill-launcher",
       {{{"launcher", 0, true}, {"core", 0, true}, {"output", 'o', true}},
        {"launcher", "core", "output"}}},
      {"inspect", {{{"json", 0, false}, {"layout", 0, true}}, {}}},
      {"shell", {ShellPackOptions(), {}}},
  };
  return kCommands;
}

// How messages name an option.
inline std::string OptionName(const std::string& name) {
  return name == "output" ? "-o" : "--" + name;
}

inline Bytes ReadInput(const host::ParsedOptions& a, const std::string& name) {
  return host::ReadInputFile(*a.Value(name), OptionName(name));
}

inline std::optional<Bytes> ReadOptional(const host::ParsedOptions& a, const std::string& name) {
  if (a.Value(name) == nullptr) return std::nullopt;
  return ReadInput(a, name);
}

inline int RunInspect(const host::ParsedOptions& a, std::ostream& out) {
  if (a.positional.size() != 1) throw UsageError("inspect needs exactly one FILE");
  const std::string& file = a.positional[0];
  const std::string* layoutPath = a.Value("layout");
  if (layoutPath != nullptr) host::CheckOutputPath(*layoutPath, {{"FILE", file}});
  const Bytes data = host::ReadInputFile(file, "FILE");
  const Level level = Inspect(data);
  if (layoutPath != nullptr) {
    const FlashLayout* layout = CarriedLayout(level);
    if (layout == nullptr || (layout->regions.empty() && layout->volumes.empty()))
      throw Error(Quote(file) + " carries no BIOS image with descriptor regions or firmware " +
                  "volumes: no layout to write");
    const std::string text = LayoutFileText(*layout);
    host::WriteOutputFile(*layoutPath,
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  if (a.Has("json"))
    WriteInspectJson(out, file, level);
  else
    WriteInspectText(out, file, level);
  return HasProblems(level) ? 1 : 0;
}

inline int RunPackage(const std::string& command, const host::ParsedOptions& a, std::ostream& out,
                      std::ostream& err) {
  if (!a.positional.empty()) throw UsageError("unexpected argument " + Quote(a.positional[0]));
  for (const std::string& name : Commands().at(command).required)
    if (a.Value(name) == nullptr) throw UsageError(command + " needs " + OptionName(name));
  const std::string& output = *a.Value("output");
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& [name, path] : a.values)
    if (name != "output") inputs.emplace_back(OptionName(name), path);
  host::CheckOutputPath(output, inputs);

  FillOptions options;
  options.allowNoBvdt = a.Has("allow-no-bvdt");
  Warnings warnings;
  Bytes result;
  if (command == "fill-launcher") {
    const Bytes launcher = ReadInput(a, "launcher");
    const Bytes core = ReadInput(a, "core");
    result = FillLauncher(launcher, core, &warnings);
  } else {
    const Bytes core = ReadInput(a, "core");
    std::optional<Bytes> launcher;
    if (command == "build") launcher = ReadInput(a, "launcher");
    CorePayloads payloads;
    payloads.bios = ReadInput(a, "bios");
    payloads.ini = ReadInput(a, "ini");
    payloads.ec = ReadOptional(a, "ec");
    payloads.cert = ReadOptional(a, "cert");
    payloads.cert2 = ReadOptional(a, "cert2");
    result = FillCore(core, payloads, options, &warnings);
    if (launcher) result = FillLauncher(*launcher, result, &warnings);
  }
  host::WriteOutputFile(output, result);
  for (const std::string& w : warnings) err << "flashpack: warning: " << w << "\n";
  out << "flashpack: wrote " << output << " (" << result.size() << " bytes)\n";
  return 0;
}

// Runs one command; returns the exit status (0 done, 1 refused or problems
// found, 2 usage). Every refusal is one line on err.
inline int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw UsageError("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      out << kUsage;
      return 0;
    }
    if (command == "--version") {
      out << host::VersionLine("flashpack");
      return 0;
    }
    if (command == "package")
      return RunPackageCommand(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    const auto it = Commands().find(command);
    if (it == Commands().end())
      throw UsageError(command.rfind("-", 0) == 0 ? "unknown option " + Quote(command)
                                                  : "unknown command " + Quote(command));
    const host::ParsedOptions a = host::ParseOptions(
        std::vector<std::string>(args.begin() + 1, args.end()), it->second.options);
    if (a.help) {
      out << kUsage;
      return 0;
    }
    if (a.version) {
      out << host::VersionLine("flashpack");
      return 0;
    }
    if (command == "inspect") return RunInspect(a, out);
    if (command == "shell") return RunShellPack(a, out, err);
    return RunPackage(command, a, out, err);
  } catch (const UsageError& e) {
    err << host::UsageErrorLine("flashpack", e.what());
    return 2;
  } catch (const std::exception& e) {  // flashpack::Error, host::FileError, allocation
    err << "flashpack: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace flashpack
