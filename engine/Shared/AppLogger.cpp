/*
 * Loggers hand each line to one shared LogConsole, which filters it by the minimum level and
 * queues it. A detached writer thread takes the lines one at a time, stamps them with local time
 * and writes them to the error descriptor. When that write fails, it writes a report to the output
 * descriptor. The submitted_ and finished_ counters let drain() and drainFor() wait for what was
 * queued before the call, and an exit hook drains for a bounded time. Every logging path swallows
 * exceptions.
 */
#include "engine/Shared/AppLogger.hpp"

#include "platform/base/Environment.hpp"
#include "platform/base/PrintableText.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvane {

namespace {

std::mutex& defaultSubsystemMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& defaultSubsystemValue() {
  static std::string value = "com.telvora";
  return value;
}

// Writes all of the bytes, resuming after partial writes and interruptions.
// Returns 0 on success, else the errno value of the failure.
int writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A write to a closed pipe raises SIGPIPE on the writing thread. The writer keeps it
// blocked so the write fails with EPIPE instead, and takes the pending signal away.
void blockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // pthread_sigmask changes only the calling thread, so this must run on the writer's thread,
  // which is why run() calls it first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discardPendingBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  // A zero timeout makes sigtimedwait take a pending SIGPIPE without waiting; it returns -1 once
  // none is left, which ends the loop.
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // Raw values 0 to 5 are debug, info, notice, warning, error and fault, in that order.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

AppLogger::AppLogger(std::string category)
    : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::debug(const std::string& message) const {
  log(Level::debug, message);
}
void AppLogger::info(const std::string& message) const {
  log(Level::info, message);
}
void AppLogger::notice(const std::string& message) const {
  log(Level::notice, message);
}
void AppLogger::warning(const std::string& message) const {
  log(Level::warning, message);
}
void AppLogger::error(const std::string& message) const {
  log(Level::error, message);
}
void AppLogger::fault(const std::string& message) const {
  log(Level::fault, message);
}

void AppLogger::log(Level level, const std::string& message) const {
  try {
    LogConsole::shared().submit(level, category_, message);
  } catch (...) {
    // Out of memory while copying the texts: the message is lost, the caller goes on.
  }
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(defaultSubsystemMutex());
  return defaultSubsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(defaultSubsystemMutex());
  defaultSubsystemValue() = std::move(subsystem);
}

LogConsole& LogConsole::shared() {
  // Leaked on purpose: lines logged during static destruction stay safe.
  static LogConsole* console = [] {
    auto* made = new LogConsole();
    // The writer runs for the rest of the process and is never joined.
    std::thread([made] { made->run(); }).detach();
    // The writer's thread does not outlive the process: what it has not written by the
    // end would be lost, the last lines of a run (why it ended) first among them.
    std::atexit([] { shared().drainFor(exitDrainBound); });
    return made;
  }();
  return *console;
}

LogConsole::LogConsole() {
  if (const auto name = platform::environmentValue("KORVANE_LOG_LEVEL")) {
    // A name that levelNamed does not know lets every level through.
    minimumLevel_ = levelNamed(*name).value_or(AppLogger::Level::debug);
  }
}

std::optional<AppLogger::Level> LogConsole::levelNamed(const std::string& name) {
  std::string lower;
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Both "WARN" and "Warning" end up as "warning".
  if (lower == "warn") lower = "warning";
  static const char* const kNames[] = {"debug", "info", "notice", "warning", "error", "fault"};
  for (int raw = 0; raw < 6; ++raw) {
    if (lower == kNames[raw]) return AppLogger::levelFromRawValue(raw);
  }
  return std::nullopt;
}

AppLogger::Level LogConsole::setMinimumLevel(AppLogger::Level level) {
  std::lock_guard lock(mutex_);
  const AppLogger::Level previous = minimumLevel_;
  minimumLevel_ = level;
  // Returns the previous level so a caller can put it back.
  return previous;
}

void LogConsole::submit(AppLogger::Level level, std::string category,
                        std::string message) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      // Lines below the minimum are dropped before they are counted, so drain never waits for
      // them.
      if (level < minimumLevel_) return;
      pending_.push_back(Entry{level, std::move(category), std::move(message)});
      ++submitted_;
    }
    // Notifying after the lock is released lets the writer take the mutex at once.
    queued_.notify_one();
  } catch (...) {
    // Out of memory: the line is lost; logging never fails its caller.
  }
}

void LogConsole::drain() {
  std::unique_lock lock(mutex_);
  // Only lines submitted before this point are awaited; later ones may still be queued when this
  // returns. finished_ also counts lines whose write failed, so a failing output does not block
  // the wait.
  const std::uint64_t target = submitted_;
  written_.wait(lock, [&] { return finished_ >= target; });
}

bool LogConsole::drainFor(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  // Returns false when the bound passes first.
  return written_.wait_for(lock, bound, [&] { return finished_ >= target; });
}

LogConsole::Outputs LogConsole::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

LogConsole::Outputs LogConsole::setOutputs(Outputs outputs) {
  std::lock_guard lock(mutex_);
  Outputs previous = outputs_;
  outputs_ = outputs;
  return previous;
}

LogConsole::Clock LogConsole::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  Clock previous = std::move(clock_);
  clock_ = std::move(clock);
  return previous;
}

const char* LogConsole::label(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug:
      return "DEBUG";
    case AppLogger::Level::info:
      return "INFO";
    case AppLogger::Level::notice:
      return "NOTICE";
    case AppLogger::Level::warning:
      return "WARN";
    case AppLogger::Level::error:
      return "ERROR";
    case AppLogger::Level::fault:
      return "FAULT";
  }
  return "INFO";
}

std::string LogConsole::formatLine(AppLogger::Level level,
                                   std::chrono::system_clock::time_point time,
                                   const std::string& category, const std::string& message) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
  // duration_cast truncates towards zero: 1.5 s before 1970 gives -1 s and -500 ms, which the
  // correction below turns into -2 s and 500 ms.
  auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
  if (millis < 0) {  // times before 1970 round towards the earlier second
    millis += 1000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  // printf digits are ASCII whatever the locale.
  char stamp[16];
  // The stamp's twelve characters plus the terminator fit the 16-byte buffer.
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));

  // A finished line reads like "[08:05:03.007] [WARN] [Korvane.ModelRegistry] message" followed by
  // a newline; the message passes through printableKeepingLines first.
  std::string line;
  line.reserve(32 + category.size() + message.size());
  line += '[';
  line += stamp;
  line += "] [";
  line += label(level);
  line += "] [Korvane.";
  line += category;
  line += "] ";
  line += platform::printableKeepingLines(message);
  line += '\n';
  return line;
}

void LogConsole::run() {
  blockBrokenPipeSignal();
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      // The thread sleeps here while the queue is empty; it never leaves this loop.
      queued_.wait(lock, [&] { return !pending_.empty(); });
      entry = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      // The write runs without the lock, so submitters are not held up by a slow output.
      write(entry);
    } catch (...) {
      // Out of memory while formatting: the line is lost.
    }
    {
      std::lock_guard lock(mutex_);
      // Counted even when the write threw, so drainers never wait on a lost line.
      ++finished_;
    }
    written_.notify_all();
  }
}

void LogConsole::write(const Entry& entry) {
  Outputs outputs;
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(mutex_);
    // Outputs and clock are copied under the lock, so the setters may change them while the line
    // is being written.
    outputs = outputs_;
    now = clock_ ? clock_() : std::chrono::system_clock::now();
  }
  const std::string line = formatLine(entry.level, now, entry.category, entry.message);
  const int failure = writeAll(outputs.error, line);
  if (failure == 0) return;
  // The failed write's SIGPIPE is blocked on this thread and would stay pending, so it is taken
  // away here.
  if (failure == EPIPE) discardPendingBrokenPipeSignal();
  const std::string report = "Fatal: Failed to write to standard error. Underlying error: " +
                             std::generic_category().message(failure) + "\n";
  if (writeAll(outputs.output, report) == EPIPE) discardPendingBrokenPipeSignal();
}

}  // namespace korvane
