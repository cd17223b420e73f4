#pragma once
// The engine's diagnostic log. A component holds an AppLogger that names it (its
// category) and calls one of six level operations; the message is handed to the one
// process-wide writer, LogConsole, which stamps it with the local time of day and writes
// it as one line to standard error:
//   [09:41:05.027] [INFO] [Korvane.ASR] Vocabulary boosting disabled
// AppLogger is an immutable value; LogConsole owns a queue of pending lines and the
// thread that writes them.
// Thread safety: every operation of both types may be called from any thread; callers
// only queue a line and never wait for input or output.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvane {

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The level with this raw value, or nothing for any other integer.
  static std::optional<Level> levelFromRawValue(int rawValue);

  // Uses defaultSubsystem() as the subsystem, read now.
  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(const std::string& message) const;
  void info(const std::string& message) const;
  void notice(const std::string& message) const;
  void warning(const std::string& message) const;
  void error(const std::string& message) const;
  void fault(const std::string& message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // "com.telvora" unless someone sets another; read by AppLogger(category) only.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

 private:
  void log(Level level, const std::string& message) const;

  std::string subsystem_;
  std::string category_;
};

// The single writer of the engine's log lines. Lines are written in the order they were
// queued, each with one write call; a failed write to standard error is reported on
// standard output and logging goes on. Nothing is ever thrown to a caller. Lines below the
// minimum level are dropped: everything by default, or from the level the environment
// variable KORVANE_LOG_LEVEL names when the writer is made ("debug", "info", "notice",
// "warning", "error" or "fault"), so that a program whose output is read by people (the
// benchmark tables) keeps only what needs attention.
class LogConsole {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The descriptors the writer uses in place of standard error and standard output.
  struct Outputs {
    int error = 2;
    int output = 1;
  };

  // Created on first use, never destroyed. The lines still queued when the process ends
  // through exit() (main's return included) are written first, for at most exitDrainBound.
  static LogConsole& shared();

  LogConsole(const LogConsole&) = delete;
  LogConsole& operator=(const LogConsole&) = delete;

  // Queues one line and returns at once; formatting happens on the writer's thread.
  void submit(AppLogger::Level level, std::string category, std::string message) noexcept;

  // Blocks until every line queued before the call has been written.
  void drain();
  // As drain, for at most `bound`: whether every such line was written by then (a standard
  // error that takes nothing, a pipe nobody reads, holds the writer up).
  bool drainFor(std::chrono::milliseconds bound);

  // How long the end of the process waits for the lines still queued: at the return from
  // main or exit() (shared() sets that up), and on the ways out that skip it (a watchdog
  // that ends a quit that hangs, a second stop signal) before they end the process.
  static constexpr std::chrono::milliseconds exitDrainBound{500};

  // Test seams: the descriptors written to and the clock read per line. Each returns the
  // previous setting; an empty clock restores the system clock.
  Outputs outputs() const;
  Outputs setOutputs(Outputs outputs);
  Clock setClock(Clock clock);
  // The least level written; returns the previous one.
  AppLogger::Level setMinimumLevel(AppLogger::Level level);

  // The level of a name as KORVANE_LOG_LEVEL gives it (any letter case; "warn" too), or
  // nothing for any other text.
  static std::optional<AppLogger::Level> levelNamed(const std::string& name);

  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR" or "FAULT".
  static const char* label(AppLogger::Level level);
  // The line as written, newline included; the time is local, "HH:mm:ss.SSS". Control
  // characters of the message other than line breaks and tabs, and bytes that are not UTF-8,
  // are written as \xNN escapes (platform/base/PrintableText.hpp), so no message can send
  // the terminal commands. Names quoted from files are escaped where they are quoted, line
  // breaks included.
  static std::string formatLine(AppLogger::Level level, std::chrono::system_clock::time_point time,
                                const std::string& category, const std::string& message);

 private:
  struct Entry {
    AppLogger::Level level;
    std::string category;
    std::string message;
  };

  LogConsole();
  void run();
  void write(const Entry& entry);

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<Entry> pending_;                                // guarded by mutex_
  std::uint64_t submitted_ = 0;                              // guarded by mutex_
  std::uint64_t finished_ = 0;                               // guarded by mutex_
  Outputs outputs_;                                          // guarded by mutex_
  Clock clock_;                                              // guarded by mutex_
  AppLogger::Level minimumLevel_ = AppLogger::Level::debug;  // guarded by mutex_
};

}  // namespace korvane
