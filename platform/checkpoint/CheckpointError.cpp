/*
 * Builds CheckpointError as a platform::Error in its own domain, with the kind as its code; quote
 * puts file text between quotation marks after making it printable.
 */
#include "platform/checkpoint/CheckpointError.hpp"

#include "platform/base/PrintableText.hpp"

#include <utility>

namespace platform::checkpoint {

CheckpointError::CheckpointError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<std::int64_t>(kind), std::move(description)) {}

std::string quote(std::string_view text) {
  return "\xE2\x80\x9C" + platform::printable(text) + "\xE2\x80\x9D";
}

}  // namespace platform::checkpoint
