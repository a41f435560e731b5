#include "host/command_line.h"

#include <getopt.h>

#include <cstring>

namespace host {
namespace {

constexpr const char* kToolsVersion = "1.0.0";

// getopt_long's values for options without a short name start past every
// character.
constexpr int kLongOnly = 0x100;
constexpr int kHelp = kLongOnly - 1;
constexpr int kVersion = kLongOnly - 2;

std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// The option as the user wrote it, without any "=value".
std::string Written(const char* arg) {
  std::string text = arg != nullptr ? arg : "";
  const size_t eq = text.find('=');
  if (text.rfind("--", 0) == 0 && eq != std::string::npos) text.resize(eq);
  return text;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args,
                           const std::vector<OptionDef>& options) {
  // getopt_long works on a mutable argv (it permutes it) and keeps state in
  // globals: each parse works on its own copy and starts from scratch.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("tool");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string shortOptions = ":h";  // ':' first: a missing value is reported as ':'
  std::vector<option> longOptions;
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionDef& o = options[i];
    longOptions.push_back(
        {o.name, o.takesValue ? required_argument : no_argument, nullptr, kLongOnly + int(i)});
    if (o.shortName != 0) {
      shortOptions += o.shortName;
      if (o.takesValue) shortOptions += ':';
    }
  }
  longOptions.push_back({"help", no_argument, nullptr, kHelp});
  longOptions.push_back({"version", no_argument, nullptr, kVersion});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  auto defOf = [&](int code) -> const OptionDef* {
    if (code >= kLongOnly && size_t(code - kLongOnly) < options.size())
      return &options[size_t(code - kLongOnly)];
    for (const OptionDef& o : options)
      if (o.shortName != 0 && o.shortName == code) return &o;
    return nullptr;
  };

  ParsedOptions parsed;
  const int argc = int(argv.size() - 1);
  opterr = 0;
  optind = 0;  // full re-initialisation (GNU)
  while (true) {
    const int previous = optind == 0 ? 1 : optind;
    const int code =
        getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    // The argument being looked at: a long option or a cluster of short ones.
    const char* current = optind - 1 >= 1 && optind - 1 < argc ? argv[optind - 1] : argv[previous];
    if (code == '?') {
      if (optopt != 0) {
        const OptionDef* def = defOf(optopt);
        if (def != nullptr && optopt >= kLongOnly)
          throw UsageError("option --" + std::string(def->name) + " takes no value");
        if (optopt == kHelp || optopt == kVersion)
          throw UsageError("option " + Written(current) + " takes no value");
        throw UsageError("unknown option " + Quote(std::string("-") + char(optopt)));
      }
      throw UsageError("unknown option " + Quote(Written(current)));
    }
    if (code == ':') {
      const OptionDef* def = defOf(optopt);
      const std::string name = def != nullptr && optopt >= kLongOnly ? "--" + std::string(def->name)
                               : def != nullptr ? std::string("-") + def->shortName
                                                : Written(current);
      throw UsageError("option " + name + " needs a value");
    }
    if (code == 'h' || code == kHelp) {
      parsed.help = true;
      continue;
    }
    if (code == kVersion) {
      parsed.version = true;
      continue;
    }
    const OptionDef* def = defOf(code);
    if (def == nullptr) throw UsageError("unknown option " + Quote(Written(current)));
    const std::string name = def->name;
    if (!def->takesValue) {
      if (!parsed.flags.insert(name).second) throw UsageError("option --" + name + " given twice");
      continue;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    if (value.empty()) throw UsageError("option --" + name + " needs a value");
    if (!parsed.values.emplace(name, value).second)
      throw UsageError("option --" + name + " given twice");
  }
  for (int i = optind; i < argc; ++i) parsed.positional.push_back(argv[i]);
  return parsed;
}

std::string UsageErrorLine(const std::string& tool, const std::string& message) {
  return tool + ": " + message + " (see '" + tool + " --help')\n";
}

std::string VersionLine(const std::string& tool) {
  return tool + " " + kToolsVersion + "\n";
}

}  // namespace host
