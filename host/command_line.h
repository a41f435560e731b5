// The command line of every host tool: one parser (getopt_long underneath)
// with --help and --version built in, and errors that name the argument at
// fault and point at --help.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// A command line the tool cannot run; the message names what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionDef {
  const char* name;  // long name without "--"
  char shortName;    // 0: none
  bool takesValue;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // long name -> value
  std::set<std::string> flags;                // long names of the options given without value
  std::vector<std::string> positional;
  bool help = false;     // --help or -h
  bool version = false;  // --version

  bool Has(const std::string& name) const { return flags.count(name) != 0; }
  // The value of an option, or nullptr when it was not given.
  const std::string* Value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Parses args (without the program name). Options may stand anywhere
// between the positional arguments, "--" ends them; long options take
// "--name VALUE" or "--name=VALUE". An unknown option, a missing or empty
// value, a value given to a flag and an option given twice are UsageErrors.
ParsedOptions ParseOptions(const std::vector<std::string>& args,
                           const std::vector<OptionDef>& options);

// The one line a tool prints for a usage error.
std::string UsageErrorLine(const std::string& tool, const std::string& message);

// What --version prints.
std::string VersionLine(const std::string& tool);

}  // namespace host
