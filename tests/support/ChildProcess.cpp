/*
 * Starts a program as a child with posix_spawnp, reading /dev/null and writing its standard output
 * and error into files named after a counter, with exactly the given environment. hasEnded polls
 * without blocking and wait blocks; each stores the decoded status once reaped, so later calls
 * return it without calling waitpid again. The destructor kills and reaps a child not yet reaped,
 * and runProgram waits for the end before reading both files.
 */
#include "tests/support/ChildProcess.hpp"

#include "tests/support/TempDir.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137;
// anything else gives -1, which leaves status_ unreaped.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& outputFolder) {
  // The atomic counter keeps names distinct across children of this process, even from several
  // threads: the third child writes child-2.out and child-2.err.
  static std::atomic<int> counter{0};
  const std::string stem = "child-" + std::to_string(counter++);
  outputFile_ = outputFolder / (stem + ".out");
  errorFile_ = outputFolder / (stem + ".err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);

  // With no arguments, argv[0] falls back to the program's path.
  std::vector<std::string> argumentTexts = arguments;
  if (argumentTexts.empty()) argumentTexts.push_back(program.string());
  std::vector<char*> argv;
  for (auto& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // argv and envp point into these strings, which must outlive the spawn call.
  std::vector<std::string> environmentTexts;
  for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int result =
      posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number rather than setting errno.
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + program.string());
  }
}

ChildProcess::~ChildProcess() {
  // A negative status_ means the child was never reaped.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

bool ChildProcess::hasEnded() {
  if (status_ >= 0) return true;
  int raw = 0;
  const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
  // waitpid returns 0 while the child runs, and -1 on error; both read as not ended.
  if (reaped != pid_) return false;
  status_ = statusOf(raw);
  return true;
}

int ChildProcess::wait() {
  while (status_ < 0) {
    int raw = 0;
    const pid_t reaped = ::waitpid(pid_, &raw, 0);
    if (reaped == pid_) {
      status_ = statusOf(raw);
    } else if (reaped < 0 && errno != EINTR) {
      break;
    }
  }
  return status_;
}

std::string ChildProcess::output() const {
  return readFile(outputFile_);
}

std::string ChildProcess::errorOutput() const {
  return readFile(errorFile_);
}

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment,
                      const std::filesystem::path& outputFolder) {
  ChildProcess child(program, arguments, environment, outputFolder);
  const int status = child.wait();
  return {status, child.output(), child.errorOutput()};
}

}  // namespace testsupport
