#pragma once
// The error of reading a NeMo checkpoint (a .nemo archive, the torch zip inside it, its
// pickle and its storages). The description is one line that says what is wrong and
// where; text taken from the file is quoted with platform::printable, so it can neither
// break the line nor reach a terminal as a command. A stopped inflation has the code
// platform::Error::kStopped (isStop()). File-system failures (a file that cannot be opened,
// read or written) are platform::fileError values instead.
// An immutable value.

#include "platform/base/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::checkpoint {

class CheckpointError : public platform::Error {
 public:
  enum class Kind : std::int64_t {
    // The bytes break their format or disagree with themselves: cut short, out of range.
    malformed = 1,
    // Well-formed, but outside what is read: a compressed entry, a big-endian storage, an
    // opcode, global or call a state dict does not need.
    unsupported = 2,
    // A member, entry, storage or tensor asked for is not there.
    missing = 3,
    // Past one of the readers' bounds (sizes, counts, nesting).
    tooLarge = 4,
    stopped = platform::Error::kStopped,
  };

  static constexpr const char* kDomain = "Korvane.CheckpointError";

  CheckpointError(Kind kind, std::string description);
  Kind kind() const noexcept { return static_cast<Kind>(code()); }
};

// `text`, which comes from the file, between quotation marks and made printable.
std::string quote(std::string_view text);

}  // namespace platform::checkpoint
