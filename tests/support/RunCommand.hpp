#pragma once
// Runs a shell command line for a test and collects what it wrote (stdout and stderr
// together) and its wait status, for tests of programs and scripts as a user starts them.

#include <cstdio>
#include <string>

namespace testsupport {

struct CommandResult {
  int status = -1;  // as waitpid reports it; -1 when the command could not be started
  std::string output;
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

}  // namespace testsupport
