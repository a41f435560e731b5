// Runs a built program as a child process, for the tests that check a tool
// from the outside: its exit status, the signal that ended it, and what it
// printed on stdout and stderr.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testprogram {

struct ProgramResult {
  int status = -1;       // exit status; -1 when the program did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  std::string out, err;  // err stays empty when stderr goes into out
};

struct RunOptions {
  std::filesystem::path dir;  // the child's working directory; empty: this one
  bool mergeStderr = false;   // stderr into out, interleaved as printed
};

// Reads a capture file whole and removes it.
inline std::string TakeCapture(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return text;
}

// Runs argv[0] with argv; status -1 as well when the capture files cannot be
// made or the program cannot be started.
inline ProgramResult RunProgram(const std::vector<std::string>& argv,
                                const RunOptions& options = {}) {
  ProgramResult r;
  if (argv.empty()) return r;
  char outName[] = "/tmp/program_out.XXXXXX", errName[] = "/tmp/program_err.XXXXXX";
  const int out = ::mkstemp(outName);
  if (out < 0) return r;
  const int err = options.mergeStderr ? out : ::mkstemp(errName);
  if (err < 0) {
    ::close(out);
    ::unlink(outName);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  ::close(out);
  if (!options.mergeStderr) ::close(err);
  r.out = TakeCapture(outName);
  if (!options.mergeStderr) r.err = TakeCapture(errName);
  if (waited && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (waited && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace testprogram
