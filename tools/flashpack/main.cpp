// flashpack: fills the payload containers of a built FlashCore image and puts
// the filled core into a built FlashLauncher; inspects packaged files.
#include <iostream>
#include <string>
#include <vector>

#include "tools/flashpack/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return flashpack::RunCli(args, std::cout, std::cerr);
}
