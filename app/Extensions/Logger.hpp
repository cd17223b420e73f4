#pragma once
// The application's log. Every message of the application goes through Logger::log: it
// is formatted printf-style (StringFormat.hpp: "%@", "%d", "%.1f" ... independent of the
// locale), handed unchanged to the system log, and appended as the line
//   "[2025-01-02T03:04:05Z] <message>\n"
// (UTC, whole seconds) to the hidden file ".dictello.log" in the home folder. There the
// format's own text is the code's, and every text argument is escaped on its way in
// (platform/base/PrintableText.hpp, printable: controls, line breaks and bidirectional
// controls become escapes, and a backslash is doubled), so that no argument (a dictated
// text, a name from a file) can write a line of its own, nor pass for an escape; the
// message's own control characters are escaped too (printableOnOneLine), so that every
// message is one line. The file is emptied once per
// process, at its first message, so it holds the current run only (lines logged while the
// application shuts down stay with the rest); it is readable and writable by its owner alone. Each
// call opens the file, appends and closes it: a line is on disk when the call returns. A removed
// file is made again, holding that line. The first line of a run that cannot be written (a
// read-only home, a full disk) is reported once, naming the file and the error, on the
// engine's log (standard error); the caller never sees a failure, and the message has
// reached the system log in any case.
// The system log and the clock are the process's once install() has run (the
// application's start does so); before that messages reach only the file, stamped with
// the system's clock. The home folder is $HOME at the first message after install().
// Thread safety: log may be called from any thread; the file step is serialised by one
// process-wide lock, so lines never interleave. install is meant for start-up and tests.

#include "app/Extensions/StringFormat.hpp"
#include "platform/base/PrintableText.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {
class Clock;
class SystemLog;
}  // namespace platform

namespace dictello {

struct Logger {
  template <class... Args>
  static void log(std::string_view format, const Args&... args) {
    writeMessage(StringFormat::format(format, args...),
                 StringFormat::format(format, quoted(args)...));
  }
  // Logs a message that is already formatted, all of it the code's own text (any name it
  // quotes escaped where it was quoted).
  static void logMessage(const std::string& message);

  // Sets the system log and the clock (not owned; both must outlive every later log
  // call; nullptr for none and the system clock). Leaves the file as it is.
  static void install(platform::SystemLog* systemLog, const platform::Clock* clock);

  // Makes this process append to the file as it stands instead of emptying it first: for a
  // start that does not become the running instance, whose run the file holds.
  static void joinCurrentRun();

  // Forgets the file, so the next message finds it again (under the current $HOME) and
  // empties it, as at the start of a process. For tests, each of which is a run.
  static void startNewRunForTesting();

  // The file of the current run ($HOME/.dictello.log), resolved at its first use.
  static std::filesystem::path logFile();

  // "2025-01-02T03:04:05Z" for the given wall time (seconds since 1970, UTC).
  static std::string iso8601(double wallTimeSeconds);

 private:
  // A text argument as the file's line quotes it; any other argument as it is.
  static std::string quoted(std::string_view text) { return platform::printable(text); }
  static std::string quoted(const char* text) { return quoted(std::string_view(text ? text : "")); }
  template <class Argument>
  requires(!std::is_convertible_v<const Argument&, std::string_view>) static const Argument& quoted(
      const Argument& argument) {
    return argument;
  }
  // Hands `message` to the system log and writes `fileMessage`, the same message with its
  // arguments quoted, to the file.
  static void writeMessage(const std::string& message, const std::string& fileMessage);
};

}  // namespace dictello
