#pragma once
// A program run as a child process of the test, with an environment of the test's making
// (nothing of the test's own is passed on) and its standard output and error kept in files.
// It is started with posix_spawn, not a fork of the test program: the test may run threads
// (Qt's, the runtime's), and ThreadSanitizer ends a child forked from a threaded program.
// Owns the child: the destructor kills one that is still running and reaps it.
// Thread safety: one owner at a time.

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts program (a name without a slash is looked up on the test's PATH) with these
  // arguments (argv[0] is the program) and exactly this environment; its output goes to
  // files in outputFolder. Throws std::runtime_error when it cannot start.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::filesystem::path& outputFolder);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has ended, without waiting.
  bool hasEnded();
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait();
  // What it wrote so far.
  std::string output() const;
  std::string errorOutput() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // set once reaped
  std::filesystem::path outputFile_;
  std::filesystem::path errorFile_;
};

// Runs the program to its end: {exit status, standard output, standard error}.
struct ProgramRun {
  int status;
  std::string output;
  std::string errorOutput;
};
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment,
                      const std::filesystem::path& outputFolder);

}  // namespace testsupport
