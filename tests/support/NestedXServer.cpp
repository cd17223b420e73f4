/*
 * Starts a nested Xephyr server as a child process and learns which display number it chose. The
 * constructor makes a close-on-exec pipe and passes the write end's number with -displayfd. It
 * then blocks in readLine on the read end until the server prints its number plus a newline, or
 * until the deadline passes. On any failure after the spawn, the child is terminated and reaped
 * before the exception leaves. The destructor sends SIGTERM and reaps the child.
 */
#include "tests/support/NestedXServer.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Reads from fd until a newline, up to the deadline; what came before it.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The remaining time is recomputed on every turn, so retries after EINTR never push the
    // deadline past the caller's bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("Xephyr did not start in time");
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("waiting for Xephyr failed");
    }
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe.
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 means end of file: no write end remains open, which happens once the server has
    // exited, since the parent closed its copy.
    if (got <= 0) throw std::runtime_error("Xephyr ended before it took clients");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

NestedXServer::NestedXServer(int width, int height, const std::vector<std::string>& options,
                             double timeoutSeconds) {
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The pid makes the title differ between test processes that run at once.
  windowTitle_ = "dictello-nested-" + std::to_string(getpid());

  // The server writes its display number on the pipe once it takes clients.
  const std::string fd = std::to_string(ready[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> arguments{"Xephyr",    "-displayfd", fd,           "-screen",
                                     screen,      "-title",     windowTitle_, "-no-host-grab",
                                     "-nolisten", "tcp",        "-noreset"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the writing end goes to the server, without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, ready[1], ready[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xephyr", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets readLine see end of file if Xephyr dies, instead of
  // waiting out the timeout.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start Xephyr (is xserver-xephyr installed?)");
  }
  try {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    const std::string number = readLine(ready[0], deadline);
    if (number.empty()) throw std::runtime_error("Xephyr wrote no display number");
    displayName_ = ":" + number;
  } catch (...) {
    close(ready[0]);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  close(ready[0]);
}

NestedXServer::~NestedXServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The wait is retried after EINTR so the child is always reaped.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testsupport
