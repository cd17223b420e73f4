#pragma once
// A program the test runs as a process of its own (found on the PATH when the name has no
// slash): started with exactly the environment given, its standard output and error
// together in a file, and ended (SIGTERM, then SIGKILL) when the object goes if it still
// runs. Waits poll its state with bounds of real time that
// only a broken run reaches. Header only.

#include "tests/support/TempDir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class ProcessUnderTest {
 public:
  ProcessUnderTest(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   const std::filesystem::path& outputFile)
      : output_(outputFile) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    for (const auto& [name, value] : environment) envp.push_back(name + "=" + value);
    std::vector<char*> argPointers, envPointers;
    for (auto& a : argv) argPointers.push_back(a.data());
    argPointers.push_back(nullptr);
    for (auto& e : envp) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argPointers.data(),
                     envPointers.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProcessUnderTest() {
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (!waitForExit(10)) {
        ::kill(pid_, SIGKILL);
        waitForExit(10);
      }
    }
  }
  ProcessUnderTest(const ProcessUnderTest&) = delete;
  ProcessUnderTest& operator=(const ProcessUnderTest&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  bool running() {
    reap();
    return started() && !status_;
  }
  // True once the process has ended, within `seconds`.
  bool waitForExit(double seconds) {
    return waitUntil([this] { return !running(); }, seconds);
  }
  // The wait status once it has ended (WIFEXITED, WEXITSTATUS...).
  std::optional<int> status() {
    reap();
    return status_;
  }
  std::optional<int> exitCode() {
    auto s = status();
    if (!s || !WIFEXITED(*s)) return std::nullopt;
    return WEXITSTATUS(*s);
  }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }
  // All it has written to standard output and error so far.
  std::string output() const {
    std::error_code ignored;
    if (!std::filesystem::exists(output_, ignored)) return {};
    return readFile(output_);
  }

  // Polls `done` until it holds or `seconds` have passed.
  template <typename Done>
  static bool waitUntil(Done done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void reap() {
    if (!started() || status_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

}  // namespace testsupport
