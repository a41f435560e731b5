// The command line of flashpack: argument parsing, reading the inputs and
// writing the output so that a failed run leaves no output file behind (the
// result goes to a temporary file next to the output and is renamed over it
// only when complete).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/flashpack/inspect.h"
#include "tools/flashpack/pack.h"

namespace flashpack {

// Inputs larger than this cannot be meant: every container size is 32-bit.
constexpr uint64_t kMaxInputSize = 0x100000000ull;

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
    "  flashpack inspect FILE [--json]\n";

class UsageError : public Error {
 public:
  using Error::Error;
};

inline std::string Quote(const std::string& path) {
  return "'" + path + "'";
}

inline Bytes ReadInput(const std::string& path, const std::string& option) {
  const std::string what = option + " " + Quote(path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw Error("cannot read " + what + ": " + ec.message());
  if (!std::filesystem::is_regular_file(status))
    throw Error("cannot read " + what + ": not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot read " + what + ": " + std::strerror(errno));
  Bytes data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) > kMaxInputSize) {
    ::close(fd);
    throw Error("cannot read " + what + ": larger than 4 GiB");
  }
  uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw Error("cannot read " + what + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > kMaxInputSize) {
      ::close(fd);
      throw Error("cannot read " + what + ": larger than 4 GiB");
    }
  }
  ::close(fd);
  return data;
}

// Refuses an output that is one of the inputs (the same file under any name):
// the input would be destroyed by the rename.
inline void CheckOutputNotInput(const std::string& output,
                                const std::vector<std::pair<std::string, std::string>>& inputs) {
  std::error_code ec;
  if (std::filesystem::is_directory(output, ec))
    throw Error("the output " + Quote(output) + " is a directory");
  if (!std::filesystem::exists(output, ec)) return;
  for (const auto& [option, path] : inputs) {
    if (std::filesystem::equivalent(output, path, ec) && !ec)
      throw Error("the output " + Quote(output) + " is the input " + option + " " + Quote(path));
  }
}

// Writes data to a temporary file in the output's directory and renames it
// to path once it is complete and on disk; on any failure the temporary file
// is removed and path is left as it was.
inline void WriteOutputAtomic(const std::string& path, ByteView data) {
  std::string temp = path + ".tmp.XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw Error("cannot write " + Quote(path) + ": " + std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error("cannot write " + Quote(path) + ": " + std::strerror(err));
  };
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += size_t(n);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw Error("cannot write " + Quote(path) + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw Error("cannot write " + Quote(path) + ": " + std::strerror(err));
  }
}

struct ParsedArgs {
  std::string command;
  std::map<std::string, std::string> values;  // option -> value
  std::set<std::string> flags;
  std::vector<std::string> positional;
};

inline ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  static const std::map<std::string, std::set<std::string>> kValueOptions = {
      {"build", {"--core", "--launcher", "--bios", "--ini", "--ec", "--cert", "--cert2", "-o"}},
      {"fill-core", {"--core", "--bios", "--ini", "--ec", "--cert", "--cert2", "-o"}},
      {"fill-launcher", {"--launcher", "--core", "-o"}},
      {"inspect", {}},
  };
  static const std::map<std::string, std::set<std::string>> kFlags = {
      {"build", {"--allow-no-bvdt"}},
      {"fill-core", {"--allow-no-bvdt"}},
      {"fill-launcher", {}},
      {"inspect", {"--json"}},
  };
  ParsedArgs parsed;
  if (args.empty()) throw UsageError("no command given");
  parsed.command = args[0];
  const auto values = kValueOptions.find(parsed.command);
  if (values == kValueOptions.end()) throw UsageError("unknown command " + Quote(parsed.command));
  const std::set<std::string>& flags = kFlags.at(parsed.command);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name == "--output") name = "-o";
    const size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      if (name == "--output") name = "-o";
    }
    if (name.empty() || name[0] != '-' || name == "-") {
      parsed.positional.push_back(args[i]);
      continue;
    }
    if (flags.count(name) != 0) {
      if (value) throw UsageError("option " + name + " takes no value");
      parsed.flags.insert(name);
      continue;
    }
    if (values->second.count(name) == 0)
      throw UsageError("unknown option " + name + " for " + parsed.command);
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a file name");
      value = args[++i];
    }
    if (value->empty()) throw UsageError("option " + name + " needs a file name");
    if (!parsed.values.emplace(name, *value).second)
      throw UsageError("option " + name + " given twice");
  }
  return parsed;
}

inline const std::string& Required(const ParsedArgs& a, const std::string& option) {
  const auto it = a.values.find(option);
  if (it == a.values.end()) throw UsageError(a.command + " needs " + option);
  return it->second;
}

inline std::optional<Bytes> Optional(const ParsedArgs& a, const std::string& option) {
  const auto it = a.values.find(option);
  if (it == a.values.end()) return std::nullopt;
  return ReadInput(it->second, option);
}

inline CorePayloads ReadPayloads(const ParsedArgs& a) {
  CorePayloads p;
  p.bios = ReadInput(Required(a, "--bios"), "--bios");
  p.ini = ReadInput(Required(a, "--ini"), "--ini");
  p.ec = Optional(a, "--ec");
  p.cert = Optional(a, "--cert");
  p.cert2 = Optional(a, "--cert2");
  return p;
}

inline std::vector<std::pair<std::string, std::string>> Inputs(const ParsedArgs& a) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& [option, path] : a.values)
    if (option != "-o") inputs.emplace_back(option, path);
  return inputs;
}

// Runs one command; returns the exit status (0 done, 1 refused, 2 usage).
// Every refusal is one line on err.
inline int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kUsage;
    return 0;
  }
  try {
    const ParsedArgs a = ParseArgs(args);
    if (a.command == "inspect") {
      if (a.positional.size() != 1) throw UsageError("inspect needs exactly one FILE");
      const std::string& file = a.positional[0];
      const Bytes data = ReadInput(file, "FILE");
      const Level level = Inspect(data);
      out << (a.flags.count("--json") ? InspectJson(file, level) : InspectText(file, level));
      return 0;
    }
    if (!a.positional.empty()) throw UsageError("unexpected argument " + Quote(a.positional[0]));
    static const std::map<std::string, std::vector<std::string>> kRequired = {
        {"build", {"--core", "--launcher", "--bios", "--ini", "-o"}},
        {"fill-core", {"--core", "--bios", "--ini", "-o"}},
        {"fill-launcher", {"--launcher", "--core", "-o"}},
    };
    for (const std::string& option : kRequired.at(a.command)) Required(a, option);
    const std::string& output = Required(a, "-o");
    CheckOutputNotInput(output, Inputs(a));

    FillOptions options;
    options.allowNoBvdt = a.flags.count("--allow-no-bvdt") != 0;
    Warnings warnings;
    Bytes result;
    if (a.command == "fill-launcher") {
      const Bytes launcher = ReadInput(Required(a, "--launcher"), "--launcher");
      const Bytes core = ReadInput(Required(a, "--core"), "--core");
      result = FillLauncher(launcher, core, &warnings);
    } else {
      const Bytes core = ReadInput(Required(a, "--core"), "--core");
      std::optional<Bytes> launcher;
      if (a.command == "build") launcher = ReadInput(Required(a, "--launcher"), "--launcher");
      const CorePayloads payloads = ReadPayloads(a);
      result = FillCore(core, payloads, options, &warnings);
      if (launcher) result = FillLauncher(*launcher, result, &warnings);
    }
    WriteOutputAtomic(output, result);
    for (const std::string& w : warnings) err << "flashpack: warning: " << w << "\n";
    out << "flashpack: wrote " << output << " (" << result.size() << " bytes)\n";
    return 0;
  } catch (const UsageError& e) {
    err << "flashpack: " << e.what() << " (see flashpack --help)\n";
    return 2;
  } catch (const Error& e) {
    err << "flashpack: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << "flashpack: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace flashpack
