// The launcher executable.
#include <string>
#include <vector>

#include "launcher/program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  return zm::app::Program::Main(args);
}
