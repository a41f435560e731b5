// The host tools' shared command line and file handling, and each tool's
// answer to --help, --version, a usage error and an input that is no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "host/command_line.h"
#include "host/file_io.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<host::OptionDef> kOptions = {
    {"core", 0, true}, {"output", 'o', true}, {"json", 0, false}};

TEST(ToolsCommandLine, ParsesOptionsAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string core, output;
    bool json;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"--core", "c", "-o", "o"}, "c", "o", false, {}},
      {{"--core=c", "--output=o", "--json"}, "c", "o", true, {}},
      {{"a", "--json", "b", "-oo"}, "", "o", true, {"a", "b"}},
      {{"--", "--json", "-o"}, "", "", false, {"--json", "-o"}},
      {{"-"}, "", "", false, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    const host::ParsedOptions p = host::ParseOptions(c.args, kOptions);
    EXPECT_EQ(p.Value("core") ? *p.Value("core") : "", c.core);
    EXPECT_EQ(p.Value("output") ? *p.Value("output") : "", c.output);
    EXPECT_EQ(p.Has("json"), c.json);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_FALSE(p.help);
  }
  EXPECT_TRUE(host::ParseOptions({"x", "--help"}, kOptions).help);
  EXPECT_TRUE(host::ParseOptions({"-h"}, kOptions).help);
  EXPECT_TRUE(host::ParseOptions({"--version"}, kOptions).version);
}

// Each usage error names the argument at fault; a parse after a failed one
// starts afresh.
TEST(ToolsCommandLine, UsageErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--core"}, "option --core needs a value"},
      {{"-o"}, "option -o needs a value"},
      {{"--core="}, "option --core needs a value"},
      {{"--json=1"}, "option --json takes no value"},
      {{"--help=1"}, "option --help takes no value"},
      {{"--core", "a", "--core=b"}, "option --core given twice"},
      {{"-o", "a", "--output", "b"}, "option --output given twice"},
      {{"--json", "--json"}, "option --json given twice"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      try {
        host::ParseOptions(c.args, kOptions);
        ADD_FAILURE() << "accepted";
      } catch (const host::UsageError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_EQ(host::UsageErrorLine("t", "bad"), "t: bad (see 't --help')\n");
}

class ToolsFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp.Path(name); }
  void Write(const std::string& name, const std::string& text) const { tmp.Write(name, text); }
  std::string Read(const std::string& name) const { return tmp.Read(name); }
  testfs::TempDir tmp{"tools_common_test"};
  const fs::path& dir = tmp.Path();
};

TEST_F(ToolsFiles, InputsMustBeNonEmptyRegularFiles) {
  Write("data.bin", "abc");
  Write("empty.bin", "");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("data.bin"), Path("link.bin"));
  EXPECT_EQ(host::ReadInputFile(Path("data.bin"), "--x"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(host::ReadInputFile(Path("link.bin"), "--x").size(), 3u) << "a link to a file reads";
  struct Case {
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {Path("missing"), "No such file or directory"},
      {Path("empty.bin"), "the file is empty"},
      {Path("sub"), "it is a directory"},
      {Path("fifo"), "it is a FIFO"},  // and does not wait for a writer
      {"/dev/zero", "it is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      host::ReadInputFile(c.path, "--x");
      ADD_FAILURE() << "accepted";
    } catch (const host::FileError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("cannot read --x '" + c.path + "': ", 0), 0u) << m;
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos);
    }
  }
}

TEST_F(ToolsFiles, OutputsAreReplacedWholeAndOnlyRegularFiles) {
  Write("out.bin", "old");
  host::WriteOutputFile(Path("out.bin"), std::vector<uint8_t>{'n', 'e', 'w'});
  EXPECT_EQ(Read("out.bin"), "new");
  host::WriteOutputFile(Path("fresh.bin"), std::vector<uint8_t>{'1'});
  EXPECT_EQ(Read("fresh.bin"), "1");

  Write("target.bin", "keep");
  fs::create_symlink(Path("target.bin"), Path("link.bin"));
  fs::create_symlink(Path("nowhere"), Path("dangling.bin"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {Path("link.bin"), "the output is a symbolic link"},
      {Path("dangling.bin"), "the output is a symbolic link"},
      {Path("fifo"), "the output is a FIFO"},
      {Path("sub"), "the output is a directory"},
      {"/dev/null", "the output is a device"},
      {Path("nodir/out.bin"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      host::WriteOutputFile(c.path, std::vector<uint8_t>{'x'});
      ADD_FAILURE() << "accepted";
    } catch (const host::FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Read("target.bin"), "keep");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.bin", "fifo", "fresh.bin", "link.bin",
                                             "out.bin", "sub", "target.bin"}))
      << "no temporary file is left";

  // The same file under another name is refused as an output of itself.
  fs::create_hard_link(Path("target.bin"), Path("hard.bin"));
  EXPECT_THROW(host::CheckOutputPath(Path("hard.bin"), {{"--in", Path("target.bin")}}),
               host::FileError);
  EXPECT_NO_THROW(host::CheckOutputPath(Path("out.bin"), {{"--in", Path("target.bin")}}));
}

// Each tool, as a program: --help on stdout with exit 0, --version, a usage
// error as one line on stderr with exit 2, and a directory given as input
// as one line with exit 1.
using testprogram::ProgramResult;
using testprogram::RunProgram;

TEST(ToolPrograms, HelpVersionUsageErrorsAndDirectoryInputs) {
  struct Tool {
    std::string name;
    std::vector<std::string> badUsage;  // after the program
    std::vector<std::string> dirInput;  // empty: no input file
    int dirStatus = 1;                  // the exit status for a directory input
  };
  const std::string dir = fs::temp_directory_path().string();
  const std::vector<Tool> tools = {
      {"flashpack", {"inspect", "--bogus"}, {"inspect", dir}},
      {"flashsim", {"--fs"}, {dir}, 2},  // an image it cannot run: 2
      {"mksamples", {"a", "b"}, {}},
      {"pe_flatten", {"only-one"}, {dir, dir + "/pe_flatten_out.efi"}},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    const std::string path = std::string(FLASH_BUILD_DIR) + "/" + t.name;
    ASSERT_TRUE(fs::exists(path)) << path << " is not built";
    ProgramResult r = RunProgram({path, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    r = RunProgram({path, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(t.name + " ", 0), 0u) << r.out;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), t.badUsage.begin(), t.badUsage.end());
    r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("(see '" + t.name + " --help')"), std::string::npos) << r.err;
    if (t.dirInput.empty()) continue;
    argv = {path};
    argv.insert(argv.end(), t.dirInput.begin(), t.dirInput.end());
    r = RunProgram(argv);
    EXPECT_EQ(r.status, t.dirStatus) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("it is a directory"), std::string::npos) << r.err;
  }
}

}  // namespace
